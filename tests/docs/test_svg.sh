#!/usr/bin/env bash
# Every drawing in the docs folder is an SVG a browser and a renderer take:
# well-formed XML whose root is svg in the SVG namespace, rendering to a
# PNG of some size that is not one flat colour.
#   test_svg.sh DOCSDIR
set -uo pipefail
dir=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fails=0
n=0
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }
for svg in "$dir"/*.svg; do
  [ -e "$svg" ] || break
  n=$((n + 1))
  name=$(basename "$svg" .svg)
  if ! err=$(xmllint --noout "$svg" 2>&1); then fail "$svg is not well-formed XML: $err"; continue; fi
  root=$(xmllint --xpath 'local-name(/*)' "$svg" 2>/dev/null)
  ns=$(xmllint --xpath 'namespace-uri(/*)' "$svg" 2>/dev/null)
  [ "$root" = svg ] || fail "$svg: root element is '$root', not svg"
  [ "$ns" = http://www.w3.org/2000/svg ] || fail "$svg: root namespace is '$ns', not SVG's"
  png=$out/$name.png
  if ! err=$(rsvg-convert "$svg" -o "$png" 2>&1); then fail "$svg does not render: $err"; continue; fi
  # width, height and the spread of grey levels: a blank or a one-colour
  # picture has a spread of 0.
  read -r w h sd < <(identify -format '%w %h %[fx:standard_deviation]\n' "$png" 2>/dev/null)
  if [ -z "${w:-}" ]; then fail "$svg: the rendered PNG can't be read"; continue; fi
  [ "$w" -ge 300 ] && [ "$h" -ge 150 ] || fail "$svg renders only ${w}x${h}"
  awk -v s="$sd" 'BEGIN { exit !(s > 0.05) }' || fail "$svg renders nearly blank (spread $sd)"
  echo "$name.svg: rendered ${w}x${h}, grey spread $sd"
done
[ $n -ge 1 ] || { echo "FAIL: no SVG in $dir"; exit 1; }

# What the probe's drawings must show, by their labels: the protection and
# the contacts the guide's safety rules and circuit rest on.
while IFS='|' read -r file label; do
  [ -e "$dir/$file" ] || { fail "$file is missing"; continue; }
  texts=$(xmllint --xpath '//*[local-name()="text"]/text()' "$dir/$file" 2>/dev/null)
  grep -qF -- "$label" <<<"$texts" || fail "$file has no label '$label'"
done <<'EOF'
probe-schematic.svg|bidirectional
probe-schematic.svg|J2 (ring free)
probe-schematic.svg|P1
probe-schematic.svg|S1
probe-schematic.svg|strain relief
probe-plug.svg|RING: not connected
probe-plug.svg|TIP: one end
probe-overview.svg|its arrow towards the load
EOF
echo "$n drawings checked, $fails failures"
exit $((fails > 0))
