#pragma once
#include "camera/platform.h"

#include <optional>
#include <string>

namespace tarn {

// Asks for camera access where the system keeps such a permission; never
// blocks. True: granted or not checkable; false: pending or denied.
bool request_camera_permission(System system = current_system());
bool check_camera_granted(System system = current_system());

// The Windows consent rule on the registry value ("Deny" or another value,
// nothing when it cannot be read): false only for "Deny", which also opens
// the privacy settings page through open_settings.
bool windows_camera_permission(const std::optional<std::string>& consent_value, void (*open_settings)());
void open_windows_camera_settings();

}  // namespace tarn
