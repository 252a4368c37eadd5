#!/usr/bin/env bash
# Runs inside xvfb-run: starts a program with its output in LOG, waits until
# every window title given exists in the X window list (or the program ends,
# or TIMEOUT seconds pass), then ends the program.
# Usage: run_in_x.sh LOG PROGRAM -- TITLE...
# Exit: 0 when every window appeared, 1 otherwise (the missing ones and the
# window list are printed).
set -uo pipefail
log="$1"
program="$2"
shift 3
timeout_s="${TIMEOUT:-60}"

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
