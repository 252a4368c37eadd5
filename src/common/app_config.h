#pragma once
#include "common/result.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

// The defaults, in file order. Keys outside this list enter the record the
// first time they are set or read from the file.
extern const nlohmann::ordered_json DEFAULT_CONFIG;

// The configuration in memory: an insertion-ordered key/value map mirrored in
// "config.json". Values are kept as they stand; the typed getters fall back
// to the given default when a value is absent or of another type.
class AppConfig {
public:
    using Value = nlohmann::ordered_json;

    AppConfig();  // a copy of DEFAULT_CONFIG

    bool contains(const std::string& key) const;
    // The value, or null when absent.
    Value get(const std::string& key) const;
    // Overwrites the key in place, or appends it.
    void set(const std::string& key, Value value);

    std::string get_string(const std::string& key, const std::string& fallback = {}) const;
    double get_double(const std::string& key, double fallback) const;
    long long get_int(const std::string& key, long long fallback) const;
    bool get_bool(const std::string& key, bool fallback) const;

    const Value& values() const { return values_; }

private:
    Value values_;
};

struct HistoryEntry {
    std::string id;
    std::string name;
    bool operator==(const HistoryEntry& o) const { return id == o.id && name == o.name; }
};

inline constexpr std::size_t HISTORY_MAX = 5;

// The byte-exact file text of a JSON value: two-space indentation, ASCII only,
// shortest round-trip numbers, no trailing line break.
std::string format_json(const nlohmann::ordered_json& value);

// The record of a "config.json" text, and the entries of an
// "event_history.json" text; the reason for a text that is not such a file.
Result<AppConfig> parse_config_text(const std::string& text);
Result<std::vector<HistoryEntry>> parse_history_text(const std::string& text);

AppConfig load_config();
// When the file cannot be written, the old file is left as it was.
Result<void> save_config(const AppConfig& config);

std::vector<HistoryEntry> load_history();
// The file text of the history: its first HISTORY_MAX entries.
std::string format_history(const std::vector<HistoryEntry>& entries);
Result<void> save_history(const std::vector<HistoryEntry>& entries);
Result<void> add_to_history(const std::string& event_id, const std::string& event_name);

}  // namespace tarn
