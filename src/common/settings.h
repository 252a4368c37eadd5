#pragma once
// The settings of config.json that the program reads: each key once, with its
// type, its default and the range a stored value is held to. Everything that
// needs a setting reads and writes it through here, so that a key and its
// default are written once.
#include "common/app_config.h"

#include <algorithm>
#include <array>
#include <variant>

namespace tarn {

// A number or a switch.
template <typename T>
struct Setting {
    const char* key;
    T fallback;  // when the key is absent or of another type
    T min;
    T max;
};

// A text.
struct TextSetting {
    const char* key;
    const char* fallback;  // when the key is absent or not text
};

// A number that must be one of a few; anything else stored is the default,
// said on the console.
struct ChoiceSetting {
    const char* key;
    double fallback;
    std::array<double, 3> allowed;
};

// A list whose entries its reader checks one by one.
struct ListSetting {
    const char* key;
};

namespace settings {

// The data service; the default host is a build setting.
extern const TextSetting proxy_url;
// Sent to the data service; never printed.
inline constexpr TextSetting api_key{"api_key", ""};
// The event and stage the operator chose last.
inline constexpr TextSetting event_id{"event_id", ""};
inline constexpr TextSetting event_name{"event_name", ""};
inline constexpr TextSetting stage_id{"stage_id", ""};
inline constexpr TextSetting stage_name{"stage_name", ""};

inline constexpr Setting<double> confidence_threshold{"confidence_threshold", 0.55, 0.0, 2.0};
inline constexpr Setting<double> cooldown_seconds{"cooldown_seconds", 2.0, 0.0, 3600.0};
inline constexpr Setting<long long> detection_interval_ms{"detection_interval_ms", 800, 0, 3600000};
// Below a second the service would be asked in a busy loop.
inline constexpr Setting<long long> program_poll_interval_ms{"program_poll_interval_ms", 10000, 1000, 86400000};
inline constexpr Setting<bool> lip_detection{"lip_detection", false, false, true};
inline constexpr Setting<double> lip_threshold{"lip_threshold", 25.0, 0.0, 255.0};
// The frame is searched at this fraction of its size; larger finds smaller
// faces at a higher cost.
inline constexpr ChoiceSetting detection_scale{"detection_scale", 0.5, {0.5, 0.75, 1.0}};

// Capture indices probed; discovery stores the highest found plus two. Fewer
// than four would miss a camera plugged in after the first start.
inline constexpr Setting<long long> camera_max_index{"camera_max_index", 4, 4, 1000};
// Video streams and files used as cameras: objects with "url", "name" and
// "listen".
inline constexpr ListSetting camera_sources{"camera_sources"};

// The feed for live graphics on 127.0.0.1; 0: off.
inline constexpr Setting<long long> graphics_feed_port{"graphics_feed_port", 0, 0, 65535};
// A text file that holds the current speaker's name; "": none.
inline constexpr TextSetting graphics_feed_file{"graphics_feed_file", ""};
// Further page origins allowed to read the feed (texts).
inline constexpr ListSetting graphics_feed_origins{"graphics_feed_origins"};
// The production's tools that follow the stage (objects with "type", "name"
// and the type's keys; see src/outputs); none by default. Their passwords and
// secrets are kept here like api_key: in the private file, never printed.
inline constexpr ListSetting outputs{"outputs"};

// The stage runners the overview supervises: objects with "address"
// (http(s)://host:port of the control), "token", "fingerprint" (the SHA-256
// of the control's certificate, hex, for one no authority signed) and "name".
inline constexpr ListSetting stage_runners{"stage_runners"};

}  // namespace settings

// The stored value, or the default; held to the setting's range.
inline double setting(const AppConfig& config, const Setting<double>& s) {
    return std::clamp(config.get_double(s.key, s.fallback), s.min, s.max);
}
inline long long setting(const AppConfig& config, const Setting<long long>& s) {
    return std::clamp(config.get_int(s.key, s.fallback), s.min, s.max);
}
inline bool setting(const AppConfig& config, const Setting<bool>& s) { return config.get_bool(s.key, s.fallback); }
inline std::string setting(const AppConfig& config, const TextSetting& s) {
    return config.get_string(s.key, s.fallback);
}
double setting(const AppConfig& config, const ChoiceSetting& s);
inline void set_setting(AppConfig& config, const TextSetting& s, const std::string& value) { config.set(s.key, value); }
template <typename T>
void set_setting(AppConfig& config, const Setting<T>& s, T value) {
    config.set(s.key, value);
}
// The stored list; empty when absent or not a list.
AppConfig::Value setting(const AppConfig& config, const ListSetting& s);

// A numeric setting of the table whatever its type, for code that handles
// several alike (the settings dialog's levels).
using NumberSetting = std::variant<const Setting<double>*, const Setting<long long>*>;
inline const char* setting_key(const NumberSetting& s) {
    return std::visit([](const auto* entry) { return entry->key; }, s);
}
inline AppConfig::Value setting_fallback(const NumberSetting& s) {
    return std::visit([](const auto* entry) { return AppConfig::Value(entry->fallback); }, s);
}

}  // namespace tarn
