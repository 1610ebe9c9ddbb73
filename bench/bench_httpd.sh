#!/usr/bin/env bash
# tarnolog's web server, the real binary on the virtual probe with a day
# of one-second rows in its CSV (histgen):
#   /metrics: time per answer over 1000 requests on one connection
#     (target: 1 ms);
#   the page's first render with the 86,400 points of the day, in
#     headless Chromium, timed by the page itself (target: 300 ms);
#   the page's graph against Chart.js on the same day (page_draw.html);
#   20 clients on /events: the logger's CPU share with them less without
#     them, over CPU_SECONDS each (target: 0.5 % of a core).
# Usage: bash bench/bench_httpd.sh [BUILD_DIR] [CPU_SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}
cpusecs=${2:-60}
bin=$PWD/$build/tarnolog/tarnolog
gen=$PWD/$build/tests/tarnolog/histgen
lib=$PWD/$build/virtualcard/pcm/libasound_module_pcm_probe.so
[ -x "$bin" ] && [ -x "$gen" ] && [ -f "$lib" ] ||
    { echo "build tarnolog, histgen and asound_module_pcm_probe in $build first"; exit 1; }
chrome_flags=(--headless --no-sandbox --disable-gpu --disable-quic --no-first-run
              --disable-background-networking --disable-component-update --disable-sync)

dir=$(mktemp -d /tmp/bench-httpd-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT

cat > "$dir/probe.conf" <<EOC
pcm_type.probe { lib "$lib" }
pcm.default {
  type probe
  left  { amplitude 12000 frequency 60 }
  right { amplitude 5000 frequency 60 phase -25
          harmonics [ { order 3 amplitude 900 phase -40 } ] }
}
EOC
printf '200\n0.0271 0.0005 0\n%s/run.dat\n' "$dir" > "$dir/vorlencal.dat"
"$gen" "$dir/run.csv" 86400 1
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$dir" && ALSA_CONFIG_PATH=$dir/probe.conf exec "$bin" --interval 1 --man --quiet \
    --http "$port" > "$dir/out.txt" 2> "$dir/err.txt") & lpid=$!
pids+=($lpid)
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/metrics" && break; sleep 0.1; done
sleep 2
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

echo "== /metrics, 1000 requests on one connection"
python3 - "$port" <<'EOP'
import http.client, sys, time
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]))
ms = []
for _ in range(1000):
    a = time.perf_counter()
    c.request('GET', '/metrics')
    r = c.getresponse()
    r.read()
    ms.append((time.perf_counter() - a) * 1000)
    if r.getheader('Connection', '') == 'close':
        c.close()
ms.sort()
print('median %.3f ms, 99th percentile %.3f ms, max %.3f ms (Python client, keep-alive)' %
      (ms[500], ms[990], ms[-1]))
EOP

echo "== the page's first render, 24 hours of 1 s rows"
python3 bench/page_cdp.py "http://127.0.0.1:$port/#24h" 5

echo "== one draw of 86,400 points: the page's canvas and Chart.js"
mkdir -p "$dir/profile"
timeout 60 chromium "${chrome_flags[@]}" --user-data-dir="$dir/profile" \
    --allow-file-access-from-files --dump-dom "file://$PWD/bench/page_draw.html" 2>/dev/null |
    python3 -c 'import html, re, sys
m = re.search(r"<pre id=\"out\">(.*?)</pre>", sys.stdin.read(), re.S)
print(html.unescape(m.group(1)) if m and m.group(1).strip() else "page_draw.html printed nothing")'

echo "== 20 clients on /events (a row a second), ${cpusecs} s each"
hz=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$lpid/stat"; }
share() {
    local a b
    a=$(ticks); sleep "$cpusecs"; b=$(ticks)
    awk -v a="$a" -v b="$b" -v hz="$hz" -v s="$cpusecs" 'BEGIN {printf "%.3f", (b - a) / hz / s * 100}'
}
without=$(share)
cl=()
for _ in $(seq 20); do curl -sN "http://127.0.0.1:$port/events" > /dev/null & cl+=($!); pids+=($!); done
sleep 2
with=$(share)
for p in "${cl[@]}"; do kill "$p" 2>/dev/null || true; done
echo "logger without clients ${without} % of a core, with 20: ${with} %"
awk -v a="$without" -v b="$with" 'BEGIN {printf "the 20 clients: %.3f %% of a core\n", b - a}'
