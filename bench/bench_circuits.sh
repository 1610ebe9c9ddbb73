#!/usr/bin/env bash
# tarnolog --circuits on the virtual probe: the CPU share of a core at 1 s
# rows with harmonics and MQTT to a local broker, its resident memory, and
# apart from it the probe's own synthesis (arecord from the same probe for
# as long), which a real card's driver does outside the process.
# Usage: bash bench/bench_circuits.sh [BUILD_DIR] [SECONDS]
# The probe offers as many channels as its configuration below has (two
# here: the voltage and one CT, the grid, summed into the mains row).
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

cat > "$dir/probe.conf" <<EOC
pcm_type.probe { lib "$lib" }
pcm.default {
  type probe
  left  { amplitude 12000 frequency 50 }
  right { amplitude 5000 frequency 50 phase -25 noise 15
          harmonics [ { order 3 amplitude 900 phase -40 } ] }
}
EOC
cat > "$dir/house.toml" <<EOC
[[voltage]]
name = "L1"
channel = 1
factor = 888.0
[[circuit]]
name = "grid"
channel = 2
voltage = "L1"
factor = 16.4
phase = 0.9
mains = true
EOC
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
arecord -q -D default -f S16_LE -c 2 -r 44100 -t raw > /dev/null & p=$!; pids+=($p)
share $p
kill -TERM $p; wait $p 2>/dev/null || true
