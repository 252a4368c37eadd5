#pragma once
// The settings of config.json that the program reads: each key once, with its
// type, its default and the range a stored value is held to. Everything that
// needs a setting reads it through here, so that a default is written once.
#include "common/app_config.h"

#include <algorithm>

namespace tarn {

template <typename T>
struct Setting {
    const char* key;
    T fallback;  // when the key is absent or of another type
    T min;
    T max;
};

namespace settings {

inline constexpr Setting<double> confidence_threshold{"confidence_threshold", 0.55, 0.0, 2.0};
inline constexpr Setting<double> cooldown_seconds{"cooldown_seconds", 2.0, 0.0, 3600.0};
inline constexpr Setting<long long> detection_interval_ms{"detection_interval_ms", 800, 0, 3600000};
// Below a second the service would be asked in a busy loop.
inline constexpr Setting<long long> program_poll_interval_ms{"program_poll_interval_ms", 10000, 1000, 86400000};
inline constexpr Setting<bool> lip_detection{"lip_detection", false, false, true};
inline constexpr Setting<double> lip_threshold{"lip_threshold", 25.0, 0.0, 255.0};
inline constexpr Setting<long long> camera_max_index{"camera_max_index", 4, 0, 1000};
// The feed for live graphics on 127.0.0.1; 0: off.
inline constexpr Setting<long long> graphics_feed_port{"graphics_feed_port", 0, 0, 65535};
// A text file that holds the current speaker's name; "": none.
inline constexpr Setting<const char*> graphics_feed_file{"graphics_feed_file", "", "", ""};

}  // namespace settings

// The stored value, or the default; held to the setting's range.
inline double setting(const AppConfig& config, const Setting<double>& s) {
    return std::clamp(config.get_double(s.key, s.fallback), s.min, s.max);
}
inline long long setting(const AppConfig& config, const Setting<long long>& s) {
    return std::clamp(config.get_int(s.key, s.fallback), s.min, s.max);
}
inline bool setting(const AppConfig& config, const Setting<bool>& s) { return config.get_bool(s.key, s.fallback); }
inline std::string setting(const AppConfig& config, const Setting<const char*>& s) {
    return config.get_string(s.key, s.fallback);
}

}  // namespace tarn
