#pragma once

namespace tarn {

// The program's version, defined here only.
inline constexpr const char* APP_VERSION = "1.7.0";

}  // namespace tarn
