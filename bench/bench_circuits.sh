#!/usr/bin/env bash
# tarnolog --circuits on the virtual probe: the CPU share of a core at 1 s
# rows with harmonics and MQTT to a local broker, its resident memory, and
# apart from it the probe's own synthesis (arecord from the same probe for
# as long), which a real card's driver does outside the process.
# Usage: bash bench/bench_circuits.sh [BUILD_DIR] [SECONDS]
# The probe is an 8-input card at 48 kHz in S32_LE, in real time: one
# voltage and seven circuits, the grid and the solar inverter summed into
# the mains row (eight rows a second).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}
secs=${2:-30}
bin=$PWD/$build/tarnolog/tarnolog
lib=$PWD/$build/virtualcard/pcm/libasound_module_pcm_probe.so
[ -x "$bin" ] && [ -f "$lib" ] || { echo "build tarnolog and asound_module_pcm_probe in $build first"; exit 1; }

dir=$(mktemp -d /tmp/bench-circuits-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT

{
    printf 'pcm_type.probe { lib "%s" }\n' "$lib"
    printf 'pcm.default {\n  type probe\n  formats [ S32_LE ]\n  rates [ 48000 ]\n  inputs [\n'
    printf '    { amplitude 20000 frequency 50 noise 5 }\n'
    for c in 2 3 4 5 6 7 8; do
        printf '    { amplitude %d frequency 50 phase -%d noise 5 harmonics [ { order 3 amplitude 900 phase 0 } ] }\n' $((c * 1500)) $((c * 5))
    done
    printf '  ]\n}\n'
} > "$dir/probe.conf"
{
    printf '[[voltage]]\nname = "L1"\nchannel = 1\nfactor = 532.5\n'
    names=(x x grid solar fridge kettle pump rectifier heatpump)
    for c in 2 3 4 5 6 7 8; do
        printf '[[circuit]]\nname = "%s"\nchannel = %d\nvoltage = "L1"\nfactor = 30.0\nphase = 0.9\n' "${names[$c]}" $c
        [ $c -le 3 ] && printf 'mains = true\n'
    done
} > "$dir/house.toml"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" > "$dir/mosquitto.conf"
mosquitto -c "$dir/mosquitto.conf" 2>"$dir/broker.log" & pids+=($!)
sleep 1
export ALSA_CONFIG_PATH=$dir/probe.conf
hz=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
share() {
    local p=$1 t0 t1 s0 s1
    sleep 3
    t0=$(ticks "$p"); s0=$(date +%s.%N)
    sleep "$secs"
    t1=$(ticks "$p"); s1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s0="$s0" -v s1="$s1" \
        'BEGIN { cpu = (b - a) / hz; wall = s1 - s0;
                 printf "cpu %.2f s over %.1f s: %.2f %% of a core\n", cpu, wall, 100 * cpu / wall }'
}

echo "== tarnolog --circuits, rows at 1 s, harmonics, MQTT, for $secs s"
(cd "$dir" && exec "$bin" --quiet --circuits house.toml --data data --interval 1 \
    --mqtt "127.0.0.1:$port" --node-id bench) & p=$!; pids+=($p)
share $p
echo "resident memory: $(awk '/^VmRSS/ {print $2}' /proc/$p/status) kB" \
     "(peak $(awk '/^VmHWM/ {print $2}' /proc/$p/status) kB)"
kill -TERM $p; wait $p || true

echo "== the probe's synthesis alone (arecord, same probe, same time)"
arecord -q -D default -f S32_LE -c 8 -r 48000 -t raw > /dev/null & p=$!; pids+=($p)
share $p
kill -TERM $p; wait $p 2>/dev/null || true
