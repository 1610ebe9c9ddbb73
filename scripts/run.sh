#!/usr/bin/env bash
# Builds tarnoke and starts it in the current folder, which must hold
# vorlencal.dat. Arguments are passed on (-man, -rev, -v).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"

bash "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build/plain" -G Ninja >/dev/null
cmake --build "$top/build/plain" -j "$(nproc)" --target tarnoke

exec "$top/build/plain/monitor/tarnoke" "$@"
