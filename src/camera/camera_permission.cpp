#include "camera_permission.h"

#include "console.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tarn {

namespace {

#if defined(_WIN32)
std::optional<std::string> read_windows_consent() {
    HKEY key;
    const char* path = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\webcam";
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    char value[64];
    DWORD size = sizeof(value);
    DWORD type = 0;
    const LONG status = RegQueryValueExA(key, "Value", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    return std::string(value, strnlen(value, size));
}
#else
std::optional<std::string> read_windows_consent() { return std::nullopt; }
#endif

}  // namespace

namespace detail {
#if defined(__APPLE__)
// In camera_permission_mac.mm: AVFoundation's request.
bool request_macos_camera_access();
bool macos_camera_authorized();
#else
bool request_macos_camera_access() { return true; }
bool macos_camera_authorized() { return true; }
#endif
}  // namespace detail

bool windows_camera_permission(const std::optional<std::string>& consent_value, void (*open_settings)()) {
    if (consent_value && *consent_value == "Deny") {
        console_line("  Windows camera access is denied in privacy settings.");
        open_settings();
        return false;
    }
    return true;
}

void open_windows_camera_settings() {
    if (start_detached("explorer", {"ms-settings:privacy-webcam"})) {
        console_line("  Opened Windows camera privacy settings.");
    }
}

bool request_camera_permission(System system) {
    switch (system) {
        case System::Windows: return windows_camera_permission(read_windows_consent(), open_windows_camera_settings);
        case System::MacOS: return detail::request_macos_camera_access();
        case System::Linux: break;
    }
    return true;
}

bool check_camera_granted(System system) {
    switch (system) {
        case System::Windows: return windows_camera_permission(read_windows_consent(), open_windows_camera_settings);
        case System::MacOS: return detail::macos_camera_authorized();
        case System::Linux: break;
    }
    return true;
}

}  // namespace tarn
