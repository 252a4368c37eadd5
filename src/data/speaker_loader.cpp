#include "speaker_loader.h"

#include "error_report.h"

#include <chrono>

namespace tarn {

SpeakerLoader::SpeakerLoader(std::shared_ptr<const BubbleClient> bubble, std::string stage_id_,
                             double confidence_threshold, double cooldown_seconds, QObject* parent)
    : QThread(parent),
      stage_id(std::move(stage_id_)),
      bubble_(std::move(bubble)),
      confidence_threshold_(confidence_threshold),
      cooldown_seconds_(cooldown_seconds) {
    qRegisterMetaType<std::vector<SpeakerRecord>>();
}

SpeakerLoader::~SpeakerLoader() { wait(); }

std::shared_ptr<FaceEngine> SpeakerLoader::engine() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return engine_;
}

Json SpeakerLoader::program() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return program_;
}

void SpeakerLoader::run() {
    try {
        const auto program_id = bubble_->get_current_program_id(stage_id);
        if (!program_id) {
            emit failed("NO_PROGRAM");
            return;
        }
        const std::vector<SpeakerRecord> speakers = bubble_->get_speakers_for_program(*program_id);
        if (speakers.empty()) {
            emit failed(QString::fromUtf8("Keine Speaker im Programm."));
            return;
        }
        const auto encodings = build_speaker_encodings(speakers, *program_id, encoding_options);
        auto engine = std::make_shared<FaceEngine>(encodings, confidence_threshold_, cooldown_seconds_);
        // Fetched here rather than by the window, which must never wait on
        // the network.
        auto program = bubble_->get_program(*program_id);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            engine_ = std::move(engine);
            program_ = program ? std::move(*program) : Json();
        }
        emit done(speakers, static_cast<int>(encodings.size()), QString::fromStdString(*program_id));
    } catch (const std::exception& e) {
        emit failed(QString::fromStdString(e.what()));
    } catch (...) {
        report_escaped_error("SpeakerLoader", nullptr);
        emit failed("unknown error");
    }
}

ProgramPoller::ProgramPoller(std::shared_ptr<const BubbleClient> bubble, std::string stage_id_, int interval_ms,
                             QObject* parent)
    : QThread(parent), stage_id(std::move(stage_id_)), interval(interval_ms / 1000.0), bubble_(std::move(bubble)) {}

ProgramPoller::~ProgramPoller() {
    request_stop();
    wait();
}

void ProgramPoller::set_current(const std::string& program_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = program_id;
}

std::string ProgramPoller::current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

bool ProgramPoller::is_running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_ && !stop_requested_;
}

void ProgramPoller::request_stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_requested_ = true;
    }
    wake_.notify_all();
}

void ProgramPoller::stop() {
    request_stop();
    wait(3000);
}

void ProgramPoller::run() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = true;
    }
    struct Ended {
        ProgramPoller* self;
        ~Ended() {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->running_ = false;
        }
    } ended{this};
    const auto period = std::chrono::duration<double>(interval);
    bool missing = false;  // the last poll found no programme
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A stop() ends the wait at once, also one made before the thread ran.
            wake_.wait_for(lock, period, [this] { return stop_requested_; });
            if (stop_requested_) return;
        }
        try {
            const auto program_id = bubble_->get_current_program_id(stage_id);
            if (!program_id) {
                missing = true;
                emit no_program();
                continue;
            }
            bool changed = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (*program_id != current_) {
                    current_ = *program_id;
                    changed = true;
                }
            }
            const bool resumed = missing && !changed;
            missing = false;
            if (changed) emit program_changed(QString::fromStdString(*program_id));
            if (resumed) emit program_resumed(QString::fromStdString(*program_id));
        } catch (...) {
            // The client reports failed questions by its results, so this is
            // a fault of the program: reported, and asked again next time.
            report_escaped_error("ProgramPoller", nullptr);
        }
    }
}

}  // namespace tarn
