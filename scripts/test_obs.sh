#!/usr/bin/env bash
# OBS Studio for real: installs Debian's obs-studio when missing, starts it
# under Xvfb with a prepared configuration (scene "Bühne", text source
# "Sprecher", obs-websocket on a free port with a fresh password), runs the
# OBS tests of build/tests/test_obs against it (or the command given after
# the build folder, with TARN_OBS_PORT and TARN_OBS_PASSWORD set), and ends it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${1:-$root/build}"
shift || true

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
for p in obs-studio xvfb xauth; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends obs-studio xvfb xauth
    break
  fi
done

work="$(mktemp -d)"
port=""
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 40000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
password="$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
"$root/tests/outputs/obs/make_profile.sh" "$work/config" "$port" "$password"

# Its own process group, so that OBS ends with xvfb-run.
HOME="$work" XDG_CONFIG_HOME="$work/config" LIBGL_ALWAYS_SOFTWARE=1 \
  setsid xvfb-run -a -s "-screen 0 1280x800x24" obs --multi --disable-missing-files-check \
  >"$work/obs.log" 2>&1 &
obs_group=$!
cleanup() {
  kill -- "-$obs_group" 2>/dev/null || true
  wait "$obs_group" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

up=""
for _ in $(seq 1 120); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then up=1; break; fi
  if ! kill -0 "$obs_group" 2>/dev/null; then break; fi
  sleep 0.5
done
if [ -z "$up" ]; then
  echo "OBS did not open obs-websocket on port $port; its log:" >&2
  tail -40 "$work/obs.log" >&2
  exit 1
fi
echo "OBS $(obs --version 2>/dev/null | head -1) listens on $port"
export TARN_OBS_PORT="$port" TARN_OBS_PASSWORD="$password"
if [ "$#" -gt 0 ]; then "$@"; else "$build/tests/test_obs"; fi
