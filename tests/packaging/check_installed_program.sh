#!/usr/bin/env bash
# Installs the build into a temporary prefix and starts the installed program
# from another working folder with a fresh home: the face models must be
# found in the prefix, and the start-up windows must open. A second start with
# the weights removed from the prefix must name the missing file and the only
# folder searched, which shows that nothing of the build tree is used.
# Usage: check_installed_program.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"

# The windows the start-up flow opens, by title.
STARTUP_WINDOWS=(
  "tarn · Speaker Detection"
  "tarn · Event auswählen"
)

for tool in Xvfb xwininfo; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (make deps installs it)"
    exit 77
  fi
done

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
exe="$prefix/bin/tarn-speaker-detection"

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# The product alone (the program and its stage runner): no developer tool is installed.
installed_programs="$(ls "$prefix/bin" | tr '\n' ' ')"
[ "$installed_programs" = "tarn-speaker-detection tarn-stage " ] || fail "bin/ holds other than the programs: $installed_programs"

# Starts the installed program on an Xvfb screen with a fresh home, from a working
# folder of its own, and waits for the given windows.
start_installed() {
  local name="$1"
  shift
  local home="$scratch/$name-home" work="$scratch/$name-work"
  mkdir -p "$home" "$work"
  (
    cd "$work"
    env -i PATH="$PATH" HOME="$home" LANG=C.UTF-8 QT_QPA_PLATFORM=xcb \
      "$here/run_in_x.sh" "$scratch/$name.log" "$exe" -- "$@"
  ) || fail "$name: see above"
  echo "== $name: the program's output"
  sed 's/^/   | /' "$scratch/$name.log"
  [ -d "$home/.tarn" ] || fail "$name: the per-user folder was not created in the fresh home"
}

start_installed complete "${STARTUP_WINDOWS[@]}"
if grep -q "^  Import error:" "$scratch/complete.log"; then
  fail "complete install: the face models were not found"
fi

rm "$prefix/share/tarn-speaker-detection/models/face_recognition_model.bin"
start_installed without-weights "tarn · Speaker Detection"
expected="  Import error: face-recognition weights face_recognition_model.bin not found (searched: $prefix/share/tarn-speaker-detection/models)"
grep -qxF "$expected" "$scratch/without-weights.log" || fail "without weights: expected the line
$expected"

if [ "$failed" -ne 0 ]; then exit 1; fi
echo "installed program: models found, windows opened: ${STARTUP_WINDOWS[*]}"
