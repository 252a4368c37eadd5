#pragma once
#include <QString>

namespace tarn {

// The system as the platform reports it, for log lines and exports.
struct SystemInfo {
    QString system;   // "Linux", "Darwin" or "Windows"
    QString version;  // the kernel's version string
    QString machine;  // the processor architecture, e.g. "x86_64"
};
SystemInfo system_info();

}  // namespace tarn
