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
    const auto program_id = bubble_->get_current_program_id(stage_id);
    if (!program_id) {
        load.outcome = SpeakerLoad::Outcome::NoProgram;
        return load;
    }
    load.speakers = bubble_->get_speakers_for_program(*program_id);
    if (load.speakers.empty()) {
        load.reason = "Keine Speaker im Programm.";
        return load;
    }
    EncodingOptions options = encoding_options;
    if (control) options.cancelled = control->cancel_flag();
    options.pictures = &load.pictures;
    const auto encodings = build_speaker_encodings(load.speakers, *program_id, options);
    load.engine = std::make_shared<FaceEngine>(encodings, confidence_threshold_, cooldown_seconds_);
    load.encoded = static_cast<int>(encodings.size());
    // Fetched here rather than by the window, which must never wait on
    // the network.
    if (auto program = bubble_->get_program(*program_id)) load.program = std::move(*program);
    load.program_id = *program_id;
    load.outcome = SpeakerLoad::Outcome::Loaded;
    return load;
}

ProgramPoller::ProgramPoller(std::shared_ptr<const BubbleClient> bubble, std::string stage_id_, int interval_ms,
                             QObject* parent)
    : QObject(parent), stage_id(std::move(stage_id_)), interval(interval_ms / 1000.0), bubble_(std::move(bubble)) {
    wait_.setSingleShot(true);
    wait_.setInterval(interval_ms);
    connect(&wait_, &QTimer::timeout, this, &ProgramPoller::ask);
}

void ProgramPoller::set_current(const std::string& program_id) { current_ = program_id; }

void ProgramPoller::start() {
    running_ = true;
    wait_.start();
}

void ProgramPoller::stop() {
    running_ = false;
    wait_.stop();
    question_.cancel();
}

void ProgramPoller::ask() {
    if (!running_) return;
    // The client reports failed questions by its results; anything that
    // escapes is a fault of the program, reported by the job and counted as
    // an unanswered question.
    question_ = start_job<std::optional<std::string>>(
        this, "ProgramPoller",
        [bubble = bubble_, stage = stage_id](const JobControl&) { return bubble->get_current_program_id(stage); },
        [this](std::optional<std::string> program_id) { answered(program_id); },
        [this](const QString&) { answered(std::nullopt); });
}

void ProgramPoller::answered(const std::optional<std::string>& program_id) {
    if (!running_) return;
    wait_.start();
    if (!program_id) {
        emit no_program();
    } else if (*program_id != current_) {
        current_ = *program_id;
        emit program_changed(QString::fromStdString(*program_id));
    } else {
        emit program_unchanged(QString::fromStdString(*program_id));
    }
}

}  // namespace tarn
