#!/usr/bin/env bash
# Builds every program (tarnoke, tarnok, tarnolog, quorlist and the virtual
# card's plug-ins, all that the package holds) and starts tarnoke in the
# current folder, which should hold vorlencal.dat. Arguments are passed on
# (-man, -rev, -v); --virtual first uses the virtual card even where a
# card records, to try the demo on any machine.
#
# Without a sound card that records (or with --virtual), the programs
# record from the virtual card instead. If the folder has no vorlencal.dat either (a first start),
# a demo folder in the build tree is calibrated with tarnok on the virtual
# probe and tarnoke starts there. With a real card and no vorlencal.dat it
# says how to calibrate and exits 1.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build/plain"

force_virtual=0
if [ "${1:-}" = --virtual ]; then
  force_virtual=1
  shift
fi

bash "$top/scripts/install-deps.sh"
# Configured once; the build runs cmake again when a CMakeLists.txt changed.
[ -f "$build/CMakeCache.txt" ] || cmake -S "$top" -B "$build" -G Ninja >/dev/null
programs=(tarnoke tarnok tarnolog quorlist asound_module_pcm_probe)
[ -f "$top/virtualcard/ctl/CMakeLists.txt" ] && programs+=(asound_module_ctl_vmixer)
cmake --build "$build" -j "$(nproc)" --target "${programs[@]}"

has_capture_card() {
  if command -v arecord >/dev/null; then
    arecord -l 2>/dev/null | grep -q '^card '
  else
    grep -qs '^ *[0-9]' /proc/asound/cards
  fi
}

# The virtual mixer's card, when its plug-in is built.
mixer_conf() {
  [ -f "$build/virtualcard/ctl/libasound_module_ctl_vmixer.so" ] || return 0
  cat <<CONF
ctl_type.vmixer { lib "$build/virtualcard/ctl/libasound_module_ctl_vmixer.so" }
ctl.default {
  type vmixer
  name "Virtual Card"
  controls [
    { name "Master Playback Volume" min 0 max 87 value 60 }
    { name "Master Playback Switch" type boolean value 1 }
    { name "Line Playback Volume" count 2 min 0 max 31 value 0 }
    { name "Line Playback Switch" type boolean count 2 value 0 }
    { name "Capture Volume" count 2 min 0 max 63 value 39 }
    { name "Capture Switch" type boolean count 2 value 1 }
    { name "Input Source" type enumerated items [ "Mic" "Line" "CD" ] value 0 }
  ]
}
CONF
}

# The synthetic probe with a mains voltage of 60 Hz on the left and the
# current given as the right channel's settings.
probe_conf() {
  cat <<CONF
pcm_type.probe { lib "$build/virtualcard/pcm/libasound_module_pcm_probe.so" }
pcm.default {
  type probe
  left { amplitude 12000 frequency 60 noise 15
         harmonics [ { order 3 amplitude 500 phase 0 } ] }
  right { $1 }
}
CONF
  mixer_conf
}

virtual=0
if [ $force_virtual = 1 ] || { [ -z "${ALSA_CONFIG_PATH:-}" ] && ! has_capture_card; }; then
  virtual=1
  # A slightly inductive, slightly non-linear load.
  conf="$build/virtualcard.conf"
  probe_conf "amplitude 5000 frequency 60 phase -25 noise 15
          harmonics [ { order 3 amplitude 900 phase -40 } { order 5 amplitude 400 phase 20 } ]" >"$conf"
  if [ $force_virtual = 1 ]; then
    echo "--virtual: using the virtual card ($conf)" >&2
  else
    echo "No sound card records here: using the virtual card ($conf)" >&2
  fi
fi

# -v and a wrong option end tarnoke before it reads the file.
first_start=0
case "${1:-}" in
  ""|-man|-rev) [ -e vorlencal.dat ] || first_start=1 ;;
esac

if [ $first_start = 1 ]; then
  if [ $virtual = 0 ]; then
    cat >&2 <<TEXT
No vorlencal.dat in $PWD: calibrate first (docs/calibration.md).
Plug a resistive load (a kettle, a heater, an incandescent lamp) into the probe,
measure the mains voltage at the socket with a multimeter, and run here
    $build/tarnok/tarnok --volts 230 --watts 2000
with your voltage and the load's power (or --amps and its current).
TEXT
    exit 1
  fi
  # A resistive calibration load on the virtual probe: its current is the
  # voltage's copy, 230 V and 1000 W by the numbers given to tarnok.
  demo="$build/demo"
  calconf="$build/calibration-load.conf"
  mkdir -p "$demo"
  probe_conf "amplitude 9000 frequency 60 noise 15
          harmonics [ { order 3 amplitude 375 phase 0 } ]" >"$calconf"
  [ -e "$demo/vorlencal.dat" ] || printf '200\n1 1 0\n%s\n' "$demo/demo.dat" >"$demo/vorlencal.dat"
  echo "No vorlencal.dat here: calibrating the demo folder $demo with tarnok" \
       "on the virtual probe's calibration load (230 V, 1000 W)" >&2
  opts=()
  case "${1:-}" in
    -man) opts+=(--man) ;;
    -rev) opts+=(--rev) ;;
  esac
  ALSA_CONFIG_PATH="$calconf" "$build/tarnok/tarnok" --volts 230 --watts 1000 \
    --file "$demo/vorlencal.dat" "${opts[@]}"
  cd "$demo"
  echo "Starting tarnoke in $demo" >&2
fi

[ $virtual = 1 ] && export ALSA_CONFIG_PATH="$conf"
exec "$build/monitor/tarnoke" "$@"
