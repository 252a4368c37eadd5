#!/usr/bin/env bash
# Seconds from process start to the main window being mapped, once per run,
# then the median: scripts/startup_time.sh [RUNS] [BINARY]. Needs a display
# (xvfb-run -a scripts/startup_time.sh) and xwininfo (x11-utils).
set -euo pipefail
runs=${1:-5}
bin=${2:-build/bin/tarn-speaker-detection}
times=()
for _ in $(seq "$runs"); do
  home=$(mktemp -d)
  mkdir -p "$home/.tarn"
  t0=$(date +%s.%N)
  HOME=$home "$bin" >/dev/null 2>&1 &
  pid=$!
  # The main window is the 1200x760 one (Qt also maps a 1x1 leader window).
  until id=$(xwininfo -root -tree 2>/dev/null | awk '/1200x760/ {print $1; exit}') && [ -n "$id" ] &&
        xwininfo -id "$id" 2>/dev/null | grep -q IsViewable; do
    sleep 0.002
  done
  t1=$(date +%s.%N)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  rm -rf "$home"
  t=$(echo "$t1 - $t0" | bc)
  echo "$t"
  times+=("$t")
done
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print "median", a[int((NR+1)/2)]}'
