#!/usr/bin/env bash
# The class 0.5S table's figures on the virtual probe as a real card (-90 dB
# of noise on every input, -70 dB of the voltage advanced 2 degrees on the
# current input), with and without tarnok --zero: the stereo probe's meter
# and a circuit of a circuits file, a 100 A CT as Imax, 10 A as In, 230 V.
# tests/tarnolog/test_zero.cpp holds the meter to the limits after the zero
# step; this prints the errors of both, side by side.
# Usage: bash bench/zero_table.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}
log=$PWD/$build/tarnolog/tarnolog
cal=$PWD/$build/tarnok/tarnok
lib=$PWD/$build/virtualcard/pcm/libasound_module_pcm_probe.so
[ -x "$log" ] && [ -x "$cal" ] && [ -f "$lib" ] || { echo "build tarnolog, tarnok and the probe in $build first"; exit 1; }
dir=$(mktemp -d /tmp/zero-table-XXXXXX)
trap 'rm -rf "$dir"' EXIT
cd "$dir"

V=23000
read -r vf if <<<"$(python3 -c 'import math; print(230*math.sqrt(2)/23000, 100*math.sqrt(2)/(0.7*32768))')"
printf '200\n%.7g %.7g 0\nrun.dat\n' "$vf" "$if" >vorlencal.dat
printf '[[voltage]]\nname = "L1"\nchannel = 1\nfactor = %.9g\n[[circuit]]\nname = "load"\nchannel = 2\nvoltage = "L1"\nfactor = %.9g\nrating = 100\n' \
    "$(python3 -c "print($vf*32768)")" "$(python3 -c "print($if*32768)")" >plain.toml

card() {   # kind current-fields
    local left="amplitude $V frequency 50 noise 1" right="$2 noise 1 crosstalk { from 1 db -70 phase 2 }"
    {
        printf 'pcm_type.probe { lib "%s" }\npcm.default {\n  type probe\n  speed 100\n' "$lib"
        if [ "$1" = stereo ]; then
            printf '  left { %s }\n  right { %s }\n}\n' "$left" "$right"
        else
            printf '  rates [ 48000 ]\n  inputs [ { %s } { %s } ]\n}\n' "$left" "$right"
        fi
    } >probe.conf
}

power() {   # kind toml: the mean power of 20 s of rows
    rm -f run.csv load.csv
    if [ "$1" = stereo ]; then
        ALSA_CONFIG_PATH=probe.conf "$log" --man --quiet --duration 20 --interval 5
        f=run.csv
    else
        ALSA_CONFIG_PATH=probe.conf "$log" --circuits "$2" --data . --quiet --duration 20 --interval 5
        f=load.csv
    fi
    python3 -c "import csv; r=list(csv.DictReader(open('$f'))); print(sum(float(x['power_w']) for x in r)/len(r))"
}

for kind in stereo circuit; do
    card "$kind" ""
    rm -f vorlenzero.dat
    cp plain.toml zero.toml
    if [ "$kind" = stereo ]; then
        ALSA_CONFIG_PATH=probe.conf "$cal" --zero --man >/dev/null
        mv vorlenzero.dat zero.dat
    else
        ALSA_CONFIG_PATH=probe.conf "$cal" --zero --circuits zero.toml >/dev/null
    fi
    printf '%s meter        error without the zero step   with it   limit\n' "$kind"
    for pt in "1 2" "1 5" "1 10" "1 100" "1 1000" "0.5 5" "0.5 10" "0.5 20" "0.5 100" "0.5 1000" \
              "-0.8 5" "-0.8 10" "-0.8 20" "-0.8 100" "-0.8 1000"; do
        set -- $pt
        read -r amp ph want lim <<<"$(python3 -c "
import math
pf, pct = $1, $2
i = 10 * pct / 100
deg = math.degrees(math.acos(abs(pf)))
lim = (1.0 if pct < 5 else 0.5) if pf == 1 else (1.0 if pct < 10 else 0.6)
print(i * math.sqrt(2) / $if, -deg if pf > 0 else deg, 230 * i * abs(pf), lim)")"
        card "$kind" "amplitude $amp frequency 50 phase $ph"
        rm -f vorlenzero.dat
        p0=$(power "$kind" plain.toml)
        [ "$kind" = stereo ] && cp zero.dat vorlenzero.dat
        p1=$(power "$kind" zero.toml)
        python3 -c "
pf, pct, want = $1, $2, $want
name = 'PF 1' if pf == 1 else 'PF 0.5 lag' if pf > 0 else 'PF 0.8 lead'
print('  %-11s %5g %% of In   %+9.3f %%   %+9.3f %%   %.1f %%' % (name, pct, 100 * ($p0 - want) / want, 100 * ($p1 - want) / want, $lim))"
    done
done
