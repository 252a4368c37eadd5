#pragma once
#include <nlohmann/json.hpp>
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

}  // namespace tarn
