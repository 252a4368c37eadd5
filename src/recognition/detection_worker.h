#pragma once
#include "common/app_config.h"
#include "common/settings.h"
#include "recognition/face_engine.h"
#include "recognition/frame_analysis.h"
#include "recognition/speaker_publisher.h"

#include <QMetaType>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarn {

// The scales "detection_scale" may name in config.json.
inline constexpr double DETECTION_SCALES[] = {0.5, 0.75, 1.0};
// The configured detection scale; absent or another value (with a console
// line) gives DEFAULT_DETECTION_SCALE.
double detection_scale_setting(const AppConfig& config);

// Turns camera frames into a published speaker. The GUI thread pushes frames,
// replaces the engine and the lip settings; the loop analyses the latest
// frame at most once per interval and reports through queued signals.
class DetectionWorker : public QThread {
    Q_OBJECT
public:
    DetectionWorker(std::shared_ptr<const SpeakerPublisher> bubble, std::string stage_id,
                    int interval_ms = static_cast<int>(settings::detection_interval_ms.fallback),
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

    const std::string stage_id;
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
    // Clears the running flag without waiting; the loop ends after the
    // analysis or publication under way.
    void request_stop() { stop_requested_ = true; }
    // Clears the running flag and waits up to 3000 ms for the thread.
    void stop();

signals:
    void speaker_found(const QString& uid, const QString& name, double confidence);
    // An analysis ended; its face records wait in take_detections(). They
    // stay on this side until taken, so no record crosses in an event.
    void analysed();
    void unknown_detected(int count);
    void log_msg(const QString& message, const QString& level);
    // The loop ended on an error: detection is no longer running.
    void analysis_failed(const QString& error);
    // A publication failed after one that succeeded (false), or succeeded
    // after one that failed (true); said at the change only.
    void publish_state(bool published);

protected:
    void run() override;

private:
    void analyse(FaceModels& models, const cv::Mat& frame, FaceEngine& engine);
    // A frame came within MAX_FRAME_AGE_MS; frame_fresh() under lock_.
    bool frame_fresh() const;
    bool camera_delivers() const;

    std::shared_ptr<const SpeakerPublisher> bubble_;
    std::shared_ptr<FaceEngine> engine_;  // read and replaced whole (atomic_load/store)
    std::atomic<bool> lip_detection_;
    std::atomic<double> lip_threshold_;
    std::atomic<double> detection_scale_{DEFAULT_DETECTION_SCALE};
    std::atomic<bool> running_{false};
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
    bool publish_failing_ = false;
};

}  // namespace tarn

