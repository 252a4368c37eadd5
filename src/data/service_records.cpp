/*
 * Turns the bodies of the service's answers into records. Each body is parsed with a nesting limit
 * and must be a JSON object; then the one member a caller needs is checked and picked out.
 * Identifiers the service may send as integers become text through one helper. A missing or null
 * member counts as empty, a member of the wrong type throws std::runtime_error, and list entries
 * of the wrong kind are skipped.
 */
#include "data/service_records.h"

#include "common/json_text.h"

#include <stdexcept>

namespace tarn {

namespace {

// An identifier as text: the service may give numbers where text is meant.
std::optional<std::string> id_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    // An integer such as 42 becomes "42"; floats, booleans, null and objects give nothing.
    if (value.is_number_integer()) return value.dump();
    return std::nullopt;
}

Json expect_object(Json value) {
    if (!value.is_object()) throw std::runtime_error("expected a JSON object, got " + std::string(value.type_name()));
    return value;
}

Json parse_json(const std::string& body) {
    bool too_deep = false;
    Json value = parse_outside_json<Json>(body, &too_deep);
    // Checked before the discard test, so a body flagged as too deep reports that reason rather
    // than the generic one.
    if (too_deep)
        throw std::runtime_error("response is nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
    if (value.is_discarded()) throw std::runtime_error("response is not JSON");
    return value;
}

}  // namespace

Json parse_event_body(const std::string& body) { return expect_object(parse_json(body)); }

std::vector<Json> parse_stages_body(const std::string& body) {
    const Json record = expect_object(parse_json(body));
    auto it = record.find("stages");
    if (it == record.end() || it->is_null()) return {};
    if (!it->is_array()) throw std::runtime_error("\"stages\" is not a list");
    std::vector<Json> stages;
    // Entries that are not objects are dropped silently: [{…}, 3, null] yields one stage.
    for (const auto& stage : *it) {
        if (stage.is_object()) stages.push_back(stage);
    }
    return stages;
}

std::optional<std::string> parse_program_id_body(const std::string& body) {
    const Json record = expect_object(parse_json(body));
    auto it = record.find("program_id");
    if (it == record.end() || it->is_null()) return std::nullopt;
    auto id = id_text(*it);
    if (!id) throw std::runtime_error("\"program_id\" is not text");
    // An empty id counts as no running item, the same as a missing or null one.
    if (id->empty()) return std::nullopt;
    return id;
}

Json parse_program_body(const std::string& body) { return expect_object(parse_json(body)); }

std::vector<std::string> program_speaker_uids(const Json& program) {
    auto it = program.find("Speakers");
    if (it == program.end() || it->is_null()) return {};
    if (!it->is_array()) throw std::runtime_error("\"Speakers\" is not a list");
    std::vector<std::string> uids;
    for (const auto& value : *it) {
        if (auto uid = id_text(value)) uids.push_back(*uid);
    }
    return uids;
}

SpeakerRecord parse_speaker_body(const std::string& body) {
    Json record = expect_object(parse_json(body));
    // Everything downstream is keyed by the uid; a record without one is useless.
    auto it = record.find("uid");
    if (it == record.end() || !id_text(*it)) throw std::runtime_error("record without \"uid\"");
    // Rewrites an integer uid in place, e.g. 17 becomes "17", so the returned record always holds
    // text.
    if (!it->is_string()) *it = *id_text(*it);
    return record;
}

}  // namespace tarn
