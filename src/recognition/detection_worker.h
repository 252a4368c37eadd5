#pragma once
#include "common/app_config.h"
#include "common/settings.h"
#include "recognition/face_engine.h"
#include "recognition/frame_analysis.h"

#include <QMetaType>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarn {

// The detection mode as the window and the log name it.
inline QString detection_mode_text(bool lip_detection) {
    return lip_detection ? QStringLiteral("Spracherkennung") : QStringLiteral("Gesichtserkennung");
}

// A speaker the switch rule let through: who should be the stage's active
// speaker, and the engine that recognised them (it is confirmed there once
// the service has taken them).
struct SpeakerProposal {
    std::string uid, name;
    double confidence = 0;
    std::shared_ptr<FaceEngine> engine;
};

// Told on the worker's thread; whoever publishes takes it from there.
using ProposalSink = std::function<void(SpeakerProposal)>;

// Turns camera frames into proposed speakers. The GUI thread pushes frames,
// replaces the engine and the lip settings; the loop analyses the latest
// frame at most once per interval and reports through queued signals. It
// publishes nothing itself: the stage's output does, and confirms the
// speaker in the engine once the service took them.
class DetectionWorker : public QThread {
    Q_OBJECT
public:
    DetectionWorker(ProposalSink propose, int interval_ms = static_cast<int>(settings::detection_interval_ms.fallback),
                    bool lip_detection = settings::lip_detection.fallback,
                    double lip_threshold = settings::lip_threshold.fallback, QObject* parent = nullptr);

    // A frame that has waited longer than this in the slot is not analysed:
    // a camera that stopped delivering must not keep publishing whoever was
    // last in its picture. Within it the same frame is analysed again.
    static constexpr int MAX_FRAME_AGE_MS = 2000;
    // A cut in the picture starts an analysis at once instead of at the
    // interval's end, but not sooner than this after the previous one.
    static constexpr int MIN_CUT_GAP_MS = 200;
    ~DetectionWorker() override;

    const double interval;  // seconds

    void set_engine(std::shared_ptr<FaceEngine> engine);
    std::shared_ptr<FaceEngine> engine() const;
    void set_lip_detection(bool on) { lip_detection_.store(on); }
    bool lip_detection() const { return lip_detection_.load(); }
    void set_lip_threshold(double threshold) { lip_threshold_.store(threshold); }
    double lip_threshold() const { return lip_threshold_.load(); }
    // The factor frames are scaled by before faces are searched (0 < scale
    // <= 1; 0.5 unless set): a larger one finds smaller faces and costs more.
    void set_detection_scale(double scale) { detection_scale_.store(scale); }
    double detection_scale() const { return detection_scale_.load(); }

    // The frame must not be changed afterwards; the worker only reads it.
    void push_frame(const cv::Mat& frame);
    // The face records of the newest analysis that analysed() announced,
    // taken out of the worker's hands; empty when none waits.
    std::optional<std::vector<FaceDetection>> take_detections();
    std::vector<Descriptor> get_unknown_faces() const;
    // How long each analysis took (the newest 1000), for measurements.
    std::vector<double> analysis_times_ms() const;
    bool is_running() const { return running_.load() && !stop_requested_.load(); }
    // How often the loop has looked at the frame slot (and analysed, when it
    // was time): that a picture was not analysed shows only after a look.
    std::uint64_t passes() const { return passes_.load(); }
    // Clears the running flag without waiting; the loop ends after the
    // analysis under way, and proposes nobody from then on.
    void request_stop() { stop_requested_ = true; }
    // Clears the running flag and waits up to 3000 ms for the thread.
    void stop();

signals:
    // An analysis ended; its face records wait in take_detections(). They
    // stay on this side until taken, so no record crosses in an event.
    void analysed();
    void unknown_detected(int count);
    // The loop ended on an error: detection is no longer running.
    void analysis_failed(const QString& error);

protected:
    void run() override;

private:
    void analyse(FaceModels& models, const cv::Mat& frame, const std::shared_ptr<FaceEngine>& engine);
    // A frame came within MAX_FRAME_AGE_MS; frame_fresh() under lock_.
    bool frame_fresh() const;
    bool camera_delivers() const;

    ProposalSink propose_;
    std::shared_ptr<FaceEngine> engine_;  // read and replaced whole (atomic_load/store)
    std::atomic<bool> lip_detection_;
    std::atomic<double> lip_threshold_;
    std::atomic<double> detection_scale_{DEFAULT_DETECTION_SCALE};
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> passes_{0};
    std::atomic<bool> stop_requested_{false};  // also honoured when set before the thread ran

    mutable std::mutex lock_;  // the latest-frame slot
    cv::Mat frame_;
    std::chrono::steady_clock::time_point frame_time_;
    std::uint64_t frame_number_ = 0;
    std::mutex detections_lock_;
    std::optional<std::vector<FaceDetection>> detections_;
    mutable std::mutex unknown_lock_;
    std::vector<Descriptor> unknown_encodings_;
    mutable std::mutex times_lock_;
    std::deque<double> analysis_times_;

    // Touched by the loop's thread only.
    cv::Mat prev_det_frame_;
    cv::Mat last_thumbnail_;  // of the frame checked last for a cut
    cv::Rect wide_region_;    // around the faces a full-size pass found last
    std::uint64_t checked_frame_ = 0;
    int speaking_streak_ = 0;
};

}  // namespace tarn
