// The data service's answers: each body goes through every record reader.
// A reader either refuses it with a std::exception (which the client turns
// into an empty result) or gives a record of the promised shape.
#include "data/service_records.h"
#include "fuzz_check.h"

#include <exception>
#include <string>

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    try {
        FUZZ_CHECK(parse_event_body(body).is_object());
    } catch (const std::exception&) {}
    try {
        for (const Json& stage : parse_stages_body(body)) {
            FUZZ_CHECK(stage.is_object());
            text_field(stage, "name");
            text_field(stage, "_id");
        }
    } catch (const std::exception&) {}
    try {
        if (const auto id = parse_program_id_body(body)) FUZZ_CHECK(!id->empty());
    } catch (const std::exception&) {}
    try {
        const Json program = parse_program_body(body);
        FUZZ_CHECK(program.is_object());
        program_speaker_uids(program);
    } catch (const std::exception&) {}
    try {
        const SpeakerRecord speaker = parse_speaker_body(body);
        FUZZ_CHECK(speaker.is_object() && speaker.contains("uid") && speaker["uid"].is_string());
        text_field(speaker, "name");
        text_field(speaker, "photo_url");
    } catch (const std::exception&) {}
    return 0;
}
