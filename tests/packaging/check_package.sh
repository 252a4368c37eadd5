#!/usr/bin/env bash
# Builds the Debian package from the built tree (as 'make package' does from
# its own build) and checks it: lintian reports no error, the desktop entry
# and the AppStream data validate, the library dependencies were computed, and
# no developer tool is in it. Prints the package's size and lintian's tags.
# Usage: check_package.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"

for tool in lintian desktop-file-validate appstreamcli dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (make deps installs it)"
    exit 77
  fi
done

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1 || {
  cat "$scratch/cpack.log"
  exit 1
}
deb="$(ls "$scratch"/*.deb)"
version="$(dpkg-deb -f "$deb" Version)"

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

[ "$(basename "$deb")" = "tarn-speaker-detection_${version}_amd64.deb" ] || fail "package file name: $(basename "$deb")"

# Listed once: a grep that stops at its first match would cut dpkg-deb's
# output short, and pipefail counts that as a failure.
contents="$(dpkg-deb -c "$deb")"
programs="$(awk '{print $6}' <<<"$contents" | grep '^\./usr/bin/.' || true)"
[ "$(tr '\n' ' ' <<<"$programs")" = "./usr/bin/tarn-speaker-detection ./usr/bin/tarn-stage " ] || fail "programs in the package: $programs"
grep -q ' \./usr/lib/systemd/system/tarn-stage@\.service$' <<<"$contents" || fail "the stage runner's unit is not in the package"

depends="$(dpkg-deb -f "$deb" Depends)"
for needed in libdlib-data qt6-qpa-plugins libqt6widgets6 libdlib19; do
  grep -q "$needed" <<<"$depends" || fail "Depends lacks $needed: $depends"
done

dpkg-deb -x "$deb" "$scratch/root"
desktop-file-validate "$scratch/root/usr/share/applications/tarn-speaker-detection.desktop" || fail "desktop entry"
appstreamcli validate-tree --no-net "$scratch/root/usr" || fail "AppStream data"

echo "== lintian"
lintian --display-info --fail-on error "$deb" 2>&1 | grep -v "running with root privileges" | tee "$scratch/lintian.log" || true
grep -q "^E: " "$scratch/lintian.log" && fail "lintian reports errors"

echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
echo "Depends: $depends"
exit "$failed"
