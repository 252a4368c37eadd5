#!/usr/bin/env bash
# Starts a program on a private Xvfb screen with its output in LOG, waits
# until every window title given exists in the X window list (or the program
# ends, or TIMEOUT seconds pass), then ends the program and the screen.
# Usage: run_in_x.sh LOG PROGRAM -- TITLE...
# Exit: 0 when every window appeared, 1 otherwise (the missing ones and the
# window list are printed).
set -uo pipefail
log="$1"
program="$2"
shift 3
timeout_s="${TIMEOUT:-60}"

# Xvfb picks a free display itself and writes its number once it accepts
# clients: no race for a display number, no waiting on a guess.
display_file="$(mktemp)"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
xvfb=$!
cleanup() {
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  rm -f "$display_file"
}
trap cleanup EXIT
deadline=$((SECONDS + 20))
while [ ! -s "$display_file" ] && [ "$SECONDS" -lt "$deadline" ] && kill -0 "$xvfb" 2>/dev/null; do sleep 0.1; done
if [ ! -s "$display_file" ]; then
  echo "Xvfb did not start"
  exit 1
fi
export DISPLAY=":$(head -n1 "$display_file")"

"$program" >"$log" 2>&1 &
pid=$!

window_list() { LC_ALL=C.UTF-8 xwininfo -root -tree 2>/dev/null; }
missing_titles() {
  local list
  list="$(window_list)"
  for title in "$@"; do
    grep -qF "\"$title\":" <<<"$list" || echo "$title"
  done
}

deadline=$((SECONDS + timeout_s))
missing="$(missing_titles "$@")"
while [ -n "$missing" ] && [ "$SECONDS" -lt "$deadline" ] && kill -0 "$pid" 2>/dev/null; do
  sleep 0.2
  missing="$(missing_titles "$@")"
done

if kill -0 "$pid" 2>/dev/null; then
  kill "$pid"
  wait "$pid" 2>/dev/null
else
  wait "$pid"
  echo "the program ended by itself with exit code $?"
fi
if [ -n "$missing" ]; then
  echo "windows that did not appear within ${timeout_s} s:"
  sed 's/^/  /' <<<"$missing"
  echo "window list:"
  window_list | grep -F '"' | sed 's/^/  /'
  exit 1
fi
exit 0
