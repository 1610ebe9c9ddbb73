#!/usr/bin/env bash
# Renders every man page of a folder with man -l: no warning from the
# formatter, and the sections a page needs.
#   test_manpages.sh DIR
set -uo pipefail
fails=0
n=0
err=$(mktemp)
trap 'rm -f "$err"' EXIT
for page in "$1"/*.1; do
  n=$((n + 1))
  name=$(basename "$page" .1)
  text=$(MANWIDTH=80 man --warnings=all -l "$page" 2>"$err")
  if [ -s "$err" ]; then echo "FAIL: $page: $(cat "$err")"; fails=$((fails + 1)); fi
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" "SEE ALSO"; do
    grep -qx "$section" <<<"$text" || { echo "FAIL: $page has no $section"; fails=$((fails + 1)); }
  done
  grep -q "^     $name " <<<"$text" || { echo "FAIL: $page: NAME does not name $name"; fails=$((fails + 1)); }
done
[ $n -ge 2 ] || { echo "FAIL: only $n pages in $1"; exit 1; }
echo "$n pages rendered, $fails failures"
exit $((fails > 0))
