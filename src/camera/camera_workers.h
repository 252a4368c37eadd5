#pragma once
#include "camera/camera_manager.h"
#include "camera/preview_picture.h"
#include "common/log_level.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace tarn {

// One discovery run; reports each camera the moment it answers.
class CameraDetectWorker : public QThread {
    Q_OBJECT
public:
    explicit CameraDetectWorker(int max_index = 4, std::vector<StreamSource> streams = {}, CameraEnvironment env = {},
                                QObject* parent = nullptr);
    ~CameraDetectWorker() override;

    const int max_index;

signals:
    void camera_found(const tarn::CameraDevice& device);
    // A configured video source that gave no picture in this run (its name,
    // or its URL when it has none); before cameras_done.
    void source_unavailable(const QString& name);
    // The run failed; cameras_done follows all the same.
    void discovery_failed(const QString& error);
    void cameras_done();
    void cameras_found(const std::vector<tarn::CameraDevice>& devices);

protected:
    void run() override;

private:
    std::vector<StreamSource> streams_;
    CameraEnvironment env_;
};

// Opens one camera at its selected resolution and streams its frames until
// stopped. At most one frame waits for the GUI thread at any time: frames
// read while one waits are dropped, so a busy GUI never piles frames up and
// no picture is made that is not shown.
class CameraPreviewWorker : public QThread {
    Q_OBJECT
public:
    explicit CameraPreviewWorker(CameraDevice cam, CameraEnvironment env = {}, QObject* parent = nullptr);
    ~CameraPreviewWorker() override;

    const CameraDevice cam;

    bool is_running() const { return running_.load(); }
    // Lowers the running flag without waiting.
    void request_stop();
    // Lowers the running flag and waits up to 5000 ms for the thread.
    void stop();
    // The worker this one replaces, asked to stop and let go of: this one
    // opens its camera once that one has ended (a device may not open
    // twice), or after 5000 ms, and waits for it on its own thread. Before
    // start().
    void follow(const CameraPreviewWorker& predecessor);
    // Its thread waits for the predecessor to end.
    bool waiting_for_predecessor() const { return waiting_; }
    // Where the view says how large it shows pictures; without one (or while
    // it is empty) frames travel without a picture.
    void set_preview_target(std::shared_ptr<const PreviewTarget> target);

signals:
    // The full frame, for the detection worker, and the picture for the view
    // (make_preview_picture; empty when the view showed nothing).
    void frame_ready(const cv::Mat& frame, const cv::Mat& picture);
    void log_msg(const QString& message, tarn::LogLevel level);
    // The run ended without delivering a single frame.
    void ended_without_frame();
    // Reads began to fail after a frame or at the start (the first failure of
    // a series, with its warning line).
    void frames_stopped();

protected:
    void run() override;

private:
    // Set once the thread's body has returned; outlives the worker.
    struct End {
        std::mutex mutex;
        std::condition_variable reached;
        bool ended = false;
    };

    bool wait_for_predecessor();
    void stream();
    void reopen(CameraDevice& device, std::shared_ptr<Capture>& capture);
    void hand_over(const cv::Mat& frame);
    void deliver();

    CameraEnvironment env_;
    const std::shared_ptr<End> end_ = std::make_shared<End>();
    std::shared_ptr<End> predecessor_end_;
    std::atomic<bool> running_{true};
    std::atomic<bool> waiting_{false};
    std::atomic<bool> delivered_any_{false};
    bool streamed_ = false;  // the worker thread's own: frames came since the last opening
    std::mutex slot_mutex_;  // guards the fields below
    std::shared_ptr<const PreviewTarget> target_;
    cv::Mat slot_frame_;
    cv::Mat slot_picture_;
    bool pending_ = false;
};

}  // namespace tarn

Q_DECLARE_METATYPE(std::vector<tarn::CameraDevice>)
Q_DECLARE_METATYPE(cv::Mat)
