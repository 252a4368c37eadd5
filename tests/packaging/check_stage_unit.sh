#!/usr/bin/env bash
# The stage runner's systemd unit as the package installs it, checked by
# systemd itself: systemd-analyze verify finds no fault in the installed
# tree (the program, its manual page), and the hardening leaves an exposure
# of at most MAX_EXPOSURE (systemd's scale of 0 to 10; "OK" is below 4).
# Usage: check_stage_unit.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
MAX_EXPOSURE=2.5

for tool in systemd-analyze man; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (make deps installs systemd)"
    exit 77
  fi
done

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
root="$scratch/root"
units="$root/usr/lib/systemd/system"
# The units the template depends on (sysinit.target, network-online.target)
# come from this machine's systemd.
mkdir -p "$units"
cp -a /lib/systemd/system/. "$units/"
cmake --install "$build" --prefix "$root/usr" >/dev/null

failed=0
verify="$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" tarn-stage@hauptbuehne.service 2>&1)" ||
  failed=1
if [ -n "$verify" ]; then
  echo "$verify"
  failed=1
fi
echo "== exposure"
systemd-analyze security --offline=true --root="$root" tarn-stage@hauptbuehne.service 2>&1 | tail -1
threshold="$(awk -v m="$MAX_EXPOSURE" 'BEGIN { printf "%d", m * 10 }')"
systemd-analyze security --offline=true --root="$root" --threshold="$threshold" tarn-stage@hauptbuehne.service \
  >/dev/null 2>&1 || { echo "FAIL: exposure above $MAX_EXPOSURE"; failed=1; }
exit "$failed"
