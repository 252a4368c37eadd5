#!/usr/bin/env bash
# Installs every build, test and run-time dependency. Safe to run again: it only
# installs what is missing and re-downloads the model files only when their
# checksums do not match.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake pkg-config git ca-certificates openssl
  qt6-base-dev qt6-svg-dev libqt6svg6 libgl-dev
  # the outputs: OBS's WebSocket; 'oscdump' receives the OSC output in its test
  qt6-websockets-dev liblo-tools
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev libopencv-videoio-dev
  libdlib-dev libdlib-data libopenblas0-pthread
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libzip-dev libcpp-httplib-dev
  # the Ed25519 signature of every release; signing one (scripts/sign_release.sh)
  libsodium-dev unzip
  libgtest-dev googletest
  # the photo fuzz target counts a JPEG's scans with libjpeg itself
  libjpeg-dev
  fonts-manrope xvfb xauth x11-utils
  # packaging and its checks; the MinGW-w64 compiler checks the Windows sources
  librsvg2-bin dpkg-dev lintian desktop-file-utils appstream
  # the stage runner's checks: its metrics (promtool) and its unit (systemd-analyze)
  prometheus systemd
  g++-mingw-w64-x86-64-posix
  # 'make fuzz': clang and its run-time libraries (libFuzzer, the sanitizers)
  clang-14 libclang-rt-14-dev
  # 'make format-check': the house style
  clang-format
)
# The weights come through npm; a machine that already has a Node.js of its own
# keeps it (Debian's npm conflicts with other Node.js packages).
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

"$here/fetch_models.sh"
