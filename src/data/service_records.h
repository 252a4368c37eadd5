#pragma once
#include "common/records.h"

#include <optional>
#include <string>
#include <vector>

namespace tarn {

// The steps from an answer's body to a result, apart from the network so
// that tests and the fuzzer reach them. Each throws std::runtime_error with
// the failure text for a body it cannot use.
Json parse_event_body(const std::string& body);
std::vector<Json> parse_stages_body(const std::string& body);
// Nothing when no programme item runs.
std::optional<std::string> parse_program_id_body(const std::string& body);
Json parse_program_body(const std::string& body);
// The speaker uids a programme item lists, as text.
std::vector<std::string> program_speaker_uids(const Json& program);
// A speaker record whose "uid" is text.
SpeakerRecord parse_speaker_body(const std::string& body);

}  // namespace tarn
