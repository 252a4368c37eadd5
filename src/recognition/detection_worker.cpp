#include "recognition/detection_worker.h"

#include "common/console.h"
#include "common/error_report.h"
#include "common/thread_retire.h"

#include <chrono>

namespace tarn {

DetectionWorker::DetectionWorker(ProposalSink propose, int interval_ms, bool lip_detection, double lip_threshold,
                                 QObject* parent)
    : QThread(parent),
      interval(interval_ms / 1000.0),
      propose_(std::move(propose)),
      lip_detection_(lip_detection),
      lip_threshold_(lip_threshold) {
    release_at_thread_end(this);
}

DetectionWorker::~DetectionWorker() {
    stop_requested_ = true;
    wait();
    acquire_thread_end(this);
}

void DetectionWorker::set_engine(std::shared_ptr<FaceEngine> engine) { std::atomic_store(&engine_, std::move(engine)); }

std::shared_ptr<FaceEngine> DetectionWorker::engine() const { return std::atomic_load(&engine_); }

void DetectionWorker::push_frame(const cv::Mat& frame) {
    std::lock_guard<std::mutex> lock(lock_);
    frame_ = frame;
    frame_time_ = std::chrono::steady_clock::now();
    ++frame_number_;
}

bool DetectionWorker::frame_fresh() const {
    return std::chrono::steady_clock::now() - frame_time_ <= std::chrono::milliseconds(MAX_FRAME_AGE_MS);
}

bool DetectionWorker::camera_delivers() const {
    std::lock_guard<std::mutex> lock(lock_);
    return frame_fresh();
}

std::optional<std::vector<FaceDetection>> DetectionWorker::take_detections() {
    std::lock_guard<std::mutex> lock(detections_lock_);
    return std::exchange(detections_, std::nullopt);
}

std::vector<double> DetectionWorker::analysis_times_ms() const {
    std::lock_guard<std::mutex> lock(times_lock_);
    return {analysis_times_.begin(), analysis_times_.end()};
}

std::vector<Descriptor> DetectionWorker::get_unknown_faces() const {
    std::lock_guard<std::mutex> lock(unknown_lock_);
    return unknown_encodings_;
}

void DetectionWorker::stop() {
    request_stop();
    wait(3000);
}

void DetectionWorker::run() {
    running_ = true;
    struct Ended {
        std::atomic<bool>& flag;
        ~Ended() { flag = false; }
    } ended{running_};
    const Result<void> ran = run_guarded("DetectionWorker", [&] {
        // Loaded at the first analysis, so an idle worker stops at once.
        std::unique_ptr<FaceModels> models;
        using clock = std::chrono::steady_clock;
        std::optional<clock::time_point> previous_start;
        bool cut = false;  // a cut seen since the previous analysis
        for (; !stop_requested_; ++passes_) {
            QThread::msleep(16);
            const auto engine = this->engine();
            if (!engine) continue;
            cv::Mat frame;
            std::uint64_t number = 0;
            {
                std::lock_guard<std::mutex> lock(lock_);
                // The slot keeps it: no new frame means the same one again,
                // until it is too old to show who is on stage.
                if (frame_fresh()) frame = frame_;
                number = frame_number_;
            }
            if (frame.empty()) continue;
            if (number != checked_frame_) {
                checked_frame_ = number;
                cv::Mat thumbnail = change_thumbnail(frame);
                cut = picture_cut(last_thumbnail_, thumbnail) || cut;
                last_thumbnail_ = std::move(thumbnail);
            }
            if (previous_start) {
                const double since = std::chrono::duration<double>(clock::now() - *previous_start).count();
                if (since < interval && !(cut && since * 1000 >= MIN_CUT_GAP_MS)) continue;
            }
            cut = false;
            if (!models) {
                const auto shared = FaceModels::shared();
                if (!shared) throw std::runtime_error("face models unavailable: " + shared.error());
                models = (*shared)->clone();
            }
            previous_start = clock::now();
            analyse(*models, frame, engine);
        }
    });
    if (!ran) emit analysis_failed(QString::fromStdString(ran.error()));
}

void DetectionWorker::analyse(FaceModels& models, const cv::Mat& frame, const std::shared_ptr<FaceEngine>& engine) {
    const auto started = std::chrono::steady_clock::now();
    const double scale = detection_scale();
    FoundFaces found = find_faces(models, frame, scale);
    // A stage that looks empty at the reduced size is searched at full size:
    // a speaker in a wide shot has a face too small for the reduced picture.
    // Around a face found that way before first, which costs a fraction of
    // the whole frame; the whole frame only when that finds nobody, when the
    // stage is empty and the time is free.
    if (found.boxes.empty() && scale < 1.0) {
        if (!wide_region_.empty()) found = find_faces_in_region(models, frame, wide_region_);
        if (found.boxes.empty()) found = find_faces(models, frame, 1.0);
        wide_region_ = region_around(found.boxes, frame.size());
    } else {
        wide_region_ = cv::Rect();
    }
    const MatchedFaces matched = match_faces(found, engine.get());
    {
        std::lock_guard<std::mutex> lock(unknown_lock_);
        unknown_encodings_ = matched.unknown;
    }

    bool speaking = true;
    if (lip_detection()) {
        if (!matched.multi_face && prev_det_frame_.empty()) {
            speaking = false;
        } else if (!matched.multi_face && matched.best) {
            const auto difference = mouth_difference(frame, prev_det_frame_, matched.detections[matched.best->index]);
            speaking_streak_ = difference && *difference >= lip_threshold() ? speaking_streak_ + 1 : 0;
            speaking = speaking_streak_ >= 2;
        }
    } else {
        speaking_streak_ = 0;
    }
    prev_det_frame_ = frame;  // pushed frames are never changed afterwards

    {
        std::lock_guard<std::mutex> lock(detections_lock_);
        detections_ = displayed_detections(matched);
    }
    emit analysed();
    emit unknown_detected(static_cast<int>(matched.unknown.size()));
    {
        // The analysis ends here; what follows is the proposal.
        std::lock_guard<std::mutex> lock(times_lock_);
        analysis_times_.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        if (analysis_times_.size() > 1000) analysis_times_.pop_front();
    }

    if (!matched.best || matched.multi_face || !speaking) return;
    // The camera stopped while this picture was analysed (an analysis may
    // take longer than a picture may wait): it publishes nobody either.
    if (!camera_delivers()) return;
    const BestFace& best = *matched.best;
    DetectionResult result{best.uid, best.name, best.confidence, 1, 0.0};
    if (!engine->should_update(result)) return;
    // Stopped meanwhile (another stage chosen, detection ended): nobody more
    // is proposed.
    if (stop_requested_ || !propose_) return;
    propose_(SpeakerProposal{best.uid, best.name, best.confidence, engine});
}

}  // namespace tarn
