/*
 * Holds the platform functions that need no Windows headers: the system is fixed at compile time,
 * its name is reported as the kernel calls itself, commands can be started detached, and three
 * parsers turn command output into camera names keyed 0, 1, ... in the order their lines are
 * accepted. Outside Windows the two Windows calls return nothing.
 */
#include "camera/platform.h"

#include <QProcess>
#include <QStringList>

#include <sstream>

namespace tarn {

System current_system() {
#if defined(_WIN32)
    return System::Windows;
#elif defined(__APPLE__)
    return System::MacOS;
#else
    return System::Linux;
#endif
}

std::string system_name(System system) {
    switch (system) {
        case System::Windows: return "Windows";
        case System::MacOS: return "Darwin";
        // Linux leaves the switch, so the final return also covers any value outside the enum.
        case System::Linux: break;
    }
    return "Linux";
}

namespace {

QStringList to_qt(const std::vector<std::string>& args) {
    QStringList list;
    for (const auto& a : args) list << QString::fromStdString(a);
    return list;
}

}  // namespace

bool start_detached(const std::string& program, const std::vector<std::string>& args) {
    QProcess process;
    process.setProgram(QString::fromStdString(program));
    process.setArguments(to_qt(args));
    // Both output streams go to the null device, so the child's output is discarded.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached();
}

std::map<int, std::string> parse_system_profiler(const std::string& output) {
    std::map<int, std::string> names;
    for (const auto& raw : lines_of(output)) {
        const std::string line = trim(raw);
        // Skips blank lines, the heading that starts with "Camera", every line holding a colon
        // (property lines such as "Model ID: ...") and lines of two characters or fewer.
        if (line.empty() || line.rfind("Camera", 0) == 0 || line.find(':') != std::string::npos || line.size() <= 2) {
            continue;
        }
        // Keying by the map's current size numbers the accepted lines densely from 0.
        names[static_cast<int>(names.size())] = line;
    }
    return names;
}

std::map<int, std::string> parse_powershell_names(const std::string& output) {
    std::map<int, std::string> names;
    for (const auto& raw : lines_of(output)) {
        const std::string line = trim(raw);
        if (!line.empty()) names[static_cast<int>(names.size())] = line;
    }
    return names;
}

std::map<int, std::string> parse_ffmpeg_dshow(const std::string& stderr_text) {
    std::map<int, std::string> names;
    bool in_video = false;
    for (const auto& line : lines_of(stderr_text)) {
        if (!in_video) {
            // Nothing is read until the video heading, and the heading line itself gives no name.
            in_video = line.find("DirectShow video devices") != std::string::npos;
            continue;
        }
        // The audio heading ends the video section.
        if (line.find("DirectShow audio devices") != std::string::npos) break;
        const auto first = line.find('"');
        if (first == std::string::npos) continue;
        const auto second = line.find('"', first + 1);
        // The text between the first two quotes, or to the line's end when no second quote
        // follows.
        const std::string name =
            line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        // Alternative-name lines are skipped, so each device takes exactly one index.
        if (name.empty() || line.find("Alternative name") != std::string::npos) continue;
        names[static_cast<int>(names.size())] = name;
    }
    return names;
}

const char* const POWERSHELL_CAMERA_QUERY =
    "Get-CimInstance Win32_PnPEntity | Where-Object { $_.PNPClass -eq 'Camera' -or $_.PNPClass -eq 'Image' -or "
    "($_.PNPClass -eq 'Media' -and $_.Name -match "
    "'capture|cam|video|hdmi|sdi|blackmagic|magewell|elgato|avmatrix|aja') } | Select-Object -ExpandProperty Name";

#if !defined(_WIN32)
std::vector<std::string> directshow_video_devices() { return {}; }
std::optional<std::string> windows_camera_consent() { return std::nullopt; }
#endif

}  // namespace tarn
