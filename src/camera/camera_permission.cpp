/*
 * Decides per system whether the camera may be used: on Windows from the consent registry value,
 * on macOS through the AVFoundation request and status, and on Linux with no check at all.
 * Requesting and checking apply the same Windows rule, so every call that reads "Deny" logs it and
 * opens the privacy settings page again.
 */
#include "camera/camera_permission.h"

#include "common/console.h"

namespace tarn {

namespace detail {
#if defined(__APPLE__)
// In camera_permission_mac.mm: AVFoundation's request.
bool request_macos_camera_access();
bool macos_camera_authorized();
#else
// Off Apple builds these hooks simply report access as granted, so the MacOS branch returns true
// there.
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
        case System::Windows: return windows_camera_permission(windows_camera_consent(), open_windows_camera_settings);
        case System::MacOS: return detail::request_macos_camera_access();
        case System::Linux: break;
    }
    return true;
}

bool check_camera_granted(System system) {
    switch (system) {
        case System::Windows: return windows_camera_permission(windows_camera_consent(), open_windows_camera_settings);
        case System::MacOS: return detail::macos_camera_authorized();
        case System::Linux: break;
    }
    return true;
}

}  // namespace tarn
