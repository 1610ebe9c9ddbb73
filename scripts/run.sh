#!/usr/bin/env bash
# Builds tarnoke and starts it in the current folder, which must hold
# vorlencal.dat. Arguments are passed on (-man, -rev, -v).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"

bash "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build/plain" -G Ninja >/dev/null
cmake --build "$top/build/plain" -j "$(nproc)" --target tarnoke

# Without a sound card that records, the program records from the virtual
# card instead: the synthetic probe (a 60 Hz mains voltage and the current
# of a slightly inductive, slightly non-linear load) and, when it is built,
# the virtual mixer. An ALSA_CONFIG_PATH of the user's own wins.
has_capture_card() {
  if command -v arecord >/dev/null; then
    arecord -l 2>/dev/null | grep -q '^card '
  else
    grep -qs '^ *[0-9]' /proc/asound/cards
  fi
}
if [ -z "${ALSA_CONFIG_PATH:-}" ] && ! has_capture_card; then
  plugins="$top/build/plain/virtualcard"
  conf="$top/build/plain/virtualcard.conf"
  targets=(asound_module_pcm_probe)
  [ -f "$top/virtualcard/ctl/CMakeLists.txt" ] && targets+=(asound_module_ctl_vmixer)
  cmake --build "$top/build/plain" -j "$(nproc)" --target "${targets[@]}"
  cat >"$conf" <<EOF
pcm_type.probe { lib "$plugins/pcm/libasound_module_pcm_probe.so" }
pcm.default {
  type probe
  left { amplitude 12000 frequency 60 noise 15
         harmonics [ { order 3 amplitude 500 phase 0 } ] }
  right { amplitude 5000 frequency 60 phase -25 noise 15
          harmonics [ { order 3 amplitude 900 phase -40 } { order 5 amplitude 400 phase 20 } ] }
}
EOF
  if [ -f "$plugins/ctl/libasound_module_ctl_vmixer.so" ]; then
    cat >>"$conf" <<EOF
ctl_type.vmixer { lib "$plugins/ctl/libasound_module_ctl_vmixer.so" }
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
EOF
  fi
  echo "No sound card records here: using the virtual card ($conf)" >&2
  export ALSA_CONFIG_PATH="$conf"
fi

exec "$top/build/plain/monitor/tarnoke" "$@"
