#!/usr/bin/env bash
# Writes an OBS Studio configuration into $1 (used as XDG_CONFIG_HOME): no
# first-run wizard, a profile of 640x360, a scene "Bühne" with the text
# source "Sprecher" and the image source "Foto", and obs-websocket on port $2 with password $3 (OBS 29's
# obs-websocket 5.1 reads global.ini; later ones their own config.json).
set -euo pipefail
dir="$1"; port="$2"; password="$3"
obs="$dir/obs-studio"
mkdir -p "$obs/basic/profiles/Tarn" "$obs/basic/scenes" "$obs/plugin_config/obs-websocket"
cat > "$obs/global.ini" <<INI
[General]
FirstRun=true
LastVersion=486539264
EnableAutoUpdates=false
ConfirmOnExit=false
[Basic]
Profile=Tarn
ProfileDir=Tarn
SceneCollection=Tarn
SceneCollectionFile=Tarn
ConfigOnNewProfile=false
[BasicWindow]
SysTrayEnabled=false
WarnBeforeStartingStream=false
[OBSWebSocket]
FirstLoad=false
ServerEnabled=true
ServerPort=$port
AlertsEnabled=false
AuthRequired=true
ServerPassword=$password
INI
cat > "$obs/basic/profiles/Tarn/basic.ini" <<INI
[General]
Name=Tarn
[Video]
BaseCX=640
BaseCY=360
OutputCX=640
OutputCY=360
FPSType=0
FPSCommon=30
[Audio]
SampleRate=48000
ChannelSetup=Mono
INI
cat > "$obs/basic/scenes/Tarn.json" <<'JSON'
{
  "name": "Tarn",
  "current_scene": "Bühne",
  "current_program_scene": "Bühne",
  "scene_order": [{"name": "Bühne"}],
  "sources": [
    {"id": "scene", "versioned_id": "scene", "name": "Bühne",
     "settings": {"id_counter": 2, "items": [{"name": "Sprecher", "id": 1, "visible": true},
                                            {"name": "Foto", "id": 2, "visible": true}]}},
    {"id": "text_ft2_source", "versioned_id": "text_ft2_source_v2", "name": "Sprecher",
     "settings": {"text": "-"}},
    {"id": "image_source", "versioned_id": "image_source", "name": "Foto", "settings": {}}
  ]
}
JSON
cat > "$obs/plugin_config/obs-websocket/config.json" <<JSON
{"alerts_enabled": false, "auth_required": true, "first_load": false, "server_enabled": true,
 "server_password": "$password", "server_port": $port}
JSON
