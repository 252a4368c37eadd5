#pragma once
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

namespace tarn::standin {

// The built-in demo event "demo-event": two stages, programme items and
// speakers whose photo URLs point back at the stand-in.
nlohmann::ordered_json demo_fixture();

// The demo speakers' portraits, one face each, cut from the sample photos in
// samples_dir and encoded as JPEG, by photo name. Empty with *error set when a
// sample is missing.
std::map<std::string, std::string> demo_photos(const std::string& samples_dir, std::string* error);

// A Debian package (ar archive of "debian-binary", "control.tar" and an
// empty "data.tar", uncompressed) that dpkg-deb reads: it holds a control
// file with these fields and installs no file.
std::string make_debian_package(const std::string& package, const std::string& version, const std::string& arch);

// The release host's demo release: version 1.8.0 with German notes, one
// package each for macOS and Windows (a few MB of filler, installable
// nowhere) and a Debian package each for amd64 and arm64 (real, but holding
// no file), every asset with its SHA-256 digest.
struct DemoRelease {
    nlohmann::json record;
    std::map<std::string, std::string> assets;  // name to bytes
};
DemoRelease demo_release();

// Writes a looping stage video: the keynote's speakers take turns on stage,
// a few seconds each. False when the video cannot be written.
bool write_demo_video(const std::string& path, const std::string& samples_dir, std::string* error);

// Who is on stage when in that video: a list of {"start_s", "end_s", "uid"}.
nlohmann::json demo_video_schedule();

}  // namespace tarn::standin
