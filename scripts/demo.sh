#!/usr/bin/env bash
# Starts the stand-in data service with the demo event and the application
# with a throw-away per-user folder whose camera is a demo video of the
# speakers taking turns on stage. Runs under Xvfb when there is no display.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$root/build/bin"
demo="$root/build/demo"
port="${DEMO_PORT:-8780}"

mkdir -p "$demo/home/.tarn"
[ -f "$demo/stage.avi" ] || "$bin/tarn-standin" --write-demo-video "$demo/stage.avi"

"$bin/tarn-standin" --port "$port" &
standin=$!
trap 'kill "$standin" 2>/dev/null || true' EXIT

cat > "$demo/home/.tarn/config.json" <<JSON
{
  "proxy_url": "http://127.0.0.1:$port/prod",
  "event_id": "demo-event",
  "event_name": "tarn Demo-Konferenz 2026",
  "stage_id": "stage-main",
  "stage_name": "Hauptb\u00fchne",
  "confidence_threshold": 0.55,
  "cooldown_seconds": 2.0,
  "detection_interval_ms": 800,
  "program_poll_interval_ms": 10000,
  "camera_sources": [
    {
      "name": "Demo-B\u00fchne",
      "url": "$demo/stage.avi"
    }
  ]
}
JSON

echo "Starting tarn Speaker Detection (per-user folder: $demo/home/.tarn)"
export HOME="$demo/home"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: running under Xvfb (screen :99 unless taken)."
  exec_cmd=(xvfb-run -a -s "-screen 0 1280x800x24" "$bin/tarn-speaker-detection")
else
  exec_cmd=("$bin/tarn-speaker-detection")
fi
"${exec_cmd[@]}"
