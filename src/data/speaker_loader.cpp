/*
 * Runs one speaker load as a chain of service calls: ask which programme item the stage runs,
 * fetch its speakers, build face encodings from their photos, and make a new engine from them. A
 * step that yields nothing ends the load early, so callers read `outcome` first.
 */
#include "data/speaker_loader.h"

namespace tarn {

SpeakerLoader::SpeakerLoader(std::shared_ptr<const BubbleClient> bubble, std::string stage_id_,
                             double confidence_threshold, double cooldown_seconds)
    : stage_id(std::move(stage_id_)),
      bubble_(std::move(bubble)),
      confidence_threshold_(confidence_threshold),
      cooldown_seconds_(cooldown_seconds) {}

SpeakerLoad SpeakerLoader::run(const JobControl* control) const {
    SpeakerLoad load;
    const auto asked = bubble_->get_current_program_id(stage_id);
    // Both no answer and an answer of no item end here as NoProgram.
    if (!asked || !*asked) {
        load.outcome = SpeakerLoad::Outcome::NoProgram;
        return load;
    }
    const std::string& program_id = **asked;
    load.program_id = program_id;
    load.speakers = bubble_->get_speakers_for_program(program_id);
    if (load.speakers.empty()) {
        // The outcome keeps its default, Failed, and this reason says why.
        load.reason = "Keine Speaker im Programm.";
        return load;
    }
    EncodingOptions options = encoding_options;
    // Cancelling the job reaches the encoding step through this flag.
    if (control) options.cancelled = control->cancel_flag();
    options.pictures = &load.pictures;
    const auto encodings = build_speaker_encodings(load.speakers, program_id, options);
    load.engine = std::make_shared<FaceEngine>(encodings, confidence_threshold_, cooldown_seconds_);
    load.encoded = static_cast<int>(encodings.size());
    // Fetched here rather than by the window, which must never wait on
    // the network.
    if (auto program = bubble_->get_program(program_id)) load.program = std::move(program).value();
    load.outcome = SpeakerLoad::Outcome::Loaded;
    return load;
}

}  // namespace tarn
