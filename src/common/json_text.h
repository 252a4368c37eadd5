#pragma once
#include <nlohmann/json.hpp>

#include <string>

namespace tarn {

// How many objects and arrays a value may sit inside: more than any file or
// answer this program reads. nlohmann copies, compares and writes values by
// recursion, so a text nested without bound (some hundred kilobytes of "[")
// would overflow a thread's stack.
inline constexpr int MAX_JSON_DEPTH = 64;

// A JSON text from outside the program (a file, an answer): discarded when
// it is not JSON or nests deeper than MAX_JSON_DEPTH, which *too_deep tells.
template <class JsonType>
JsonType parse_outside_json(const std::string& text, bool* too_deep = nullptr) {
    bool deep = false;
    JsonType value = JsonType::parse(
        text,
        [&deep](int depth, typename JsonType::parse_event_t, JsonType&) {
            if (depth > MAX_JSON_DEPTH) deep = true;
            return !deep;  // nothing deeper is built
        },
        false);
    if (too_deep) *too_deep = deep;
    return deep ? JsonType(JsonType::value_t::discarded) : value;
}

}  // namespace tarn
