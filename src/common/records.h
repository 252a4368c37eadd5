#pragma once
#include <nlohmann/json.hpp>
#include <cstdint>
#include <string>

namespace tarn {

// The data service's records stay the key/value objects it returns, members
// in the service's order (some callers pick "the first member that ...").
using Json = nlohmann::ordered_json;
using SpeakerRecord = Json;

// A record's text field, or "" when it is absent or not text.
inline std::string text_field(const Json& record, const char* key) {
    if (!record.is_object()) return {};
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// A record's id: its text, or the decimal text of a whole number (some
// records carry numeric ids); "" for anything else.
inline std::string id_field(const Json& record, const char* key) {
    if (!record.is_object()) return {};
    auto it = record.find(key);
    if (it == record.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    return {};
}

}  // namespace tarn
