#pragma once
#include "camera_manager.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace tarn {

// One discovery run; reports each camera the moment it answers.
class CameraDetectWorker : public QThread {
    Q_OBJECT
public:
    explicit CameraDetectWorker(int max_index = 4, std::vector<StreamSource> streams = {},
                                CameraEnvironment env = {}, QObject* parent = nullptr);
    ~CameraDetectWorker() override;

    const int max_index;

signals:
    void camera_found(const tarn::CameraDevice& device);
    void cameras_done();
    void cameras_found(const std::vector<tarn::CameraDevice>& devices);

protected:
    void run() override;

private:
    std::vector<StreamSource> streams_;
    CameraEnvironment env_;
};

// Opens one camera at its selected resolution and streams its frames until
// stopped. At most one frame waits for the GUI thread at any time: newer
// frames replace it, so a busy GUI never piles frames up.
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
    // Stops the worker and deletes it once its thread has ended, also when
    // that outlives the stop's wait (a read that blocks).
    static void retire(std::unique_ptr<CameraPreviewWorker> worker);

signals:
    void frame_ready(const cv::Mat& frame);
    void log_msg(const QString& message, const QString& level);
    // The run ended without delivering a single frame.
    void ended_without_frame();

protected:
    void run() override;

private:
    void stream();
    void hand_over(const cv::Mat& frame);
    void deliver();

    CameraEnvironment env_;
    std::atomic<bool> running_{true};
    std::atomic<bool> delivered_any_{false};
    std::mutex slot_mutex_;
    cv::Mat slot_;
    bool pending_ = false;
};

}  // namespace tarn

Q_DECLARE_METATYPE(std::vector<tarn::CameraDevice>)
Q_DECLARE_METATYPE(cv::Mat)
