#!/usr/bin/env bash
# Builds the Debian package from a build tree with cpack, checks its files
# and dependencies, unpacks it into a scratch folder and runs the unpacked
# programs with the unpacked virtual mixer plug-in.
#   test_package.sh BUILD_DIR QUORLIST_BIN VMIXER_LIB
set -uo pipefail

build=$1 built_quorlist=$2 built_vmixer=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
debs=("$tmp"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: want one .deb, got: ${debs[*]}"; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb")"

# Every file the package holds is one of these; the first group must be there.
required=(
  ./usr/bin/tarnoke
  ./usr/bin/quorlist
  ./usr/lib/tarnoke/libasound_module_pcm_probe.so
  ./usr/lib/tarnoke/libasound_module_ctl_vmixer.so
  ./usr/share/man/man1/tarnoke.1
  ./usr/share/man/man1/quorlist.1
  ./usr/share/applications/tarnoke.desktop
  ./usr/share/icons/hicolor/scalable/apps/tarnoke.svg
  ./usr/bin/tarnok
  ./usr/bin/tarnolog
  ./usr/share/man/man1/tarnok.1
  ./usr/share/man/man1/tarnolog.1
  ./usr/lib/systemd/system/tarnolog.service
)
optional=()
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$tmp/files"
for f in "${required[@]}"; do
  grep -qxF "$f" "$tmp/files" || fail "missing from the package: $f"
done
while read -r f; do
  ok=0
  for g in "${required[@]}" "${optional[@]}"; do [ "$f" = "$g" ] && ok=1; done
  [ $ok = 1 ] || fail "not expected in the package: $f"
done <"$tmp/files"

# Dependencies come from the libraries the binaries link: ALSA, Allegro,
# Qt, the C and C++ runtimes, and nothing of a build-only kind.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
for lib in libasound2 liballegro4.4 libqt6widgets6 libqt6gui6 libqt6core6 libc6 libstdc++6; do
  grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib"
done
for lib in libasan libubsan libgtest libbenchmark; do
  [[ $depends == *$lib* ]] && fail "Depends holds $lib"
done
[ "$(dpkg-deb -f "$deb" Package)" = tarnoke ] || fail "package name"

dpkg-deb -x "$deb" "$tmp/root"
bin=$tmp/root/usr/bin

# No run path back into the build tree.
for f in "$bin/tarnoke" "$bin/quorlist"; do
  if readelf -d "$f" | grep -qE 'RPATH|RUNPATH'; then fail "$f has a run path: $(readelf -d "$f" | grep -E 'RPATH|RUNPATH')"; fi
done

# The unpacked programs, from a folder outside the build tree.
cd "$tmp"
out=$("$bin/tarnoke" -v 2>"$tmp/err"); st=$?
[ "$out" = "tarnoke.exe version 1.0" ] || fail "tarnoke -v printed: $out"
[ $st = 0 ] || fail "tarnoke -v exited $st"
[ -s "$tmp/err" ] && fail "tarnoke -v wrote on stderr: $(cat "$tmp/err")"

# quorlist on a virtual card made by the unpacked plug-in reports exactly
# what the built one does with the built plug-in, and without a card it
# fails as it should.
conf() {
  cat <<CONF
ctl_type.vmixer { lib "$1" }
ctl.default {
  type vmixer
  name "Virtual Card"
  controls [
    { name "Master Playback Volume" count 2 min 0 max 31 value 20 }
    { name "Master Playback Switch" type boolean value 1 }
    { name "Capture Volume" count 2 min 0 max 15 value 0 }
    { name "Input Source" type enumerated items [ "Mic" "Line" "CD" ] value 0 }
  ]
}
CONF
}
conf "$tmp/root/usr/lib/tarnoke/libasound_module_ctl_vmixer.so" >"$tmp/unpacked.conf"
conf "$built_vmixer" >"$tmp/built.conf"
got=$(ALSA_CONFIG_PATH=$tmp/unpacked.conf "$bin/quorlist" 2>"$tmp/err"); st=$?
want=$(ALSA_CONFIG_PATH=$tmp/built.conf "$built_quorlist")
[ $st = 0 ] || fail "quorlist exited $st"
[ -s "$tmp/err" ] && fail "quorlist wrote on stderr: $(cat "$tmp/err")"
[ "$(head -n1 <<<"$got")" = "Mixer Device 0 is Virtual Card, # dest. lines is 2" ] ||
  fail "quorlist's first line: $(head -n1 <<<"$got")"
[ "$got" = "$want" ] || fail "quorlist from the package differs from the built one:
$(diff <(echo "$want") <(echo "$got"))"
grep -q "name = Recording Source" <<<"$got" || fail "quorlist lists no recording source"

echo "pcm.!default { type null }" >"$tmp/nocard.conf"
got=$(ALSA_CONFIG_PATH=$tmp/nocard.conf "$bin/quorlist" 2>&1); st=$?
[ $st = 1 ] || fail "quorlist without a card exited $st"
[ "$(head -n1 <<<"$got")" = "ERROR: Can't open Mixer Device! -- 00000002" ] &&
  [[ $(sed -n 2p <<<"$got") == "ALSA: "?* ]] && [ "$(wc -l <<<"$got")" = 2 ] ||
  fail "quorlist without a card printed: $got"

# The man pages in the package render.
for page in "$tmp"/root/usr/share/man/man1/*.1; do
  text=$(MANWIDTH=80 man --warnings=all -l "$page" 2>"$tmp/err")
  [ -s "$tmp/err" ] && fail "$page: $(cat "$tmp/err")"
  grep -q "^NAME" <<<"$text" || fail "$page renders without NAME"
done

[ $fails = 0 ] && echo "package test passed"
exit $((fails > 0))
