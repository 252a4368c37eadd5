#pragma once
#include "common/process.h"
// What differs between operating systems, as plain functions of the system
// so that every branch can be tested on any machine.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

enum class System { Linux, MacOS, Windows };

System current_system();
// The kernel name as the platform reports it: "Linux", "Darwin", "Windows".
std::string system_name(System system);

// Starts a command detached, its output discarded; false when it cannot start.
bool start_detached(const std::string& program, const std::vector<std::string>& args);

// Name sources: each turns a command's output into names for indices 0, 1, ...
std::map<int, std::string> parse_system_profiler(const std::string& output);
std::map<int, std::string> parse_powershell_names(const std::string& output);
std::map<int, std::string> parse_ffmpeg_dshow(const std::string& stderr_text);

extern const char* const POWERSHELL_CAMERA_QUERY;

// Windows calls, in platform_win.cpp; elsewhere they give nothing.
// DirectShow's video input devices' friendly names, in the order of its
// enumeration, which the DirectShow capture indices follow ("" for a device
// without a name).
std::vector<std::string> directshow_video_devices();
// The camera consent value in the registry; nothing when it cannot be read.
std::optional<std::string> windows_camera_consent();

}  // namespace tarn
