#include "camera/camera_workers.h"

#include "common/console.h"
#include "common/error_report.h"
#include "common/job.h"
#include "common/thread_retire.h"

#include <algorithm>
#include <chrono>

#include <opencv2/videoio.hpp>

namespace tarn {

namespace {

void register_types() {
    qRegisterMetaType<tarn::CameraDevice>();
    qRegisterMetaType<std::vector<tarn::CameraDevice>>();
    qRegisterMetaType<cv::Mat>();
}

QString active_text(const QString& name, const Capture& capture) {
    return QString("Kamera aktiv: %1 \u2014 %2x%3")
        .arg(name)
        .arg(static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH)))
        .arg(static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT)));
}

}  // namespace

CameraDetectWorker::CameraDetectWorker(int max_index_, std::vector<StreamSource> streams, CameraEnvironment env,
                                       QObject* parent)
    : QThread(parent), max_index(max_index_), streams_(std::move(streams)), env_(std::move(env)) {
    register_types();
    release_at_thread_end(this);
}

CameraDetectWorker::~CameraDetectWorker() {
    wait();
    acquire_thread_end(this);
}

void CameraDetectWorker::run() {
    // Every signal is emitted on the object's own (the GUI) thread, in the
    // order of the run: the devices cross through post_to, never as queued
    // arguments.
    const auto say = [this](std::function<void()> signal) { post_to(this, std::move(signal)); };
    std::vector<CameraDevice> found;
    const Result<void> ran = run_guarded(
        "CameraDetectWorker",
        [&] {
            detect_cameras_streamed(
                max_index,
                [&](const CameraDevice& device) {
                    found.push_back(device);
                    say([this, device] { emit camera_found(device); });
                },
                [] {}, env_, streams_);
            for (const auto& source : streams_) {
                const bool seen =
                    std::any_of(found.begin(), found.end(), [&](const auto& d) { return d.source_url == source.url; });
                if (seen) continue;
                const QString name = QString::fromStdString(source.shown_name());
                say([this, name] { emit source_unavailable(name); });
            }
        },
        "unknown error");
    if (!ran) {
        const QString error = QString::fromStdString(ran.error());
        say([this, error] { emit discovery_failed(error); });
    }
    // Also after a failure: the window waits for it to take its overlay
    // down and try again.
    say([this, found] {
        emit cameras_done();
        emit cameras_found(found);
    });
}

CameraPreviewWorker::CameraPreviewWorker(CameraDevice cam_, CameraEnvironment env, QObject* parent)
    : QThread(parent), cam(std::move(cam_)), env_(std::move(env)) {
    register_types();
    release_at_thread_end(this);
}

CameraPreviewWorker::~CameraPreviewWorker() {
    running_ = false;
    wait();
    acquire_thread_end(this);
}

void CameraPreviewWorker::request_stop() { running_ = false; }

void CameraPreviewWorker::stop() {
    request_stop();
    wait(5000);
}

void CameraPreviewWorker::follow(const CameraPreviewWorker& predecessor) { predecessor_end_ = predecessor.end_; }

bool CameraPreviewWorker::wait_for_predecessor() {
    if (!predecessor_end_) return true;
    constexpr auto BOUND = std::chrono::milliseconds(5000), SLICE = std::chrono::milliseconds(100);
    const auto give_up = std::chrono::steady_clock::now() + BOUND;
    std::unique_lock<std::mutex> lock(predecessor_end_->mutex);
    waiting_ = true;
    // In slices, so that a stop meanwhile is heard.
    while (!predecessor_end_->ended && running_ && std::chrono::steady_clock::now() < give_up) {
        predecessor_end_->reached.wait_for(lock, SLICE);
    }
    waiting_ = false;
    return running_;
}

void CameraPreviewWorker::set_preview_target(std::shared_ptr<const PreviewTarget> target) {
    std::lock_guard<std::mutex> lock(slot_mutex_);
    target_ = std::move(target);
}

void CameraPreviewWorker::hand_over(const cv::Mat& frame) {
    std::shared_ptr<const PreviewTarget> target;
    {
        std::lock_guard<std::mutex> lock(slot_mutex_);
        if (pending_) return;  // the GUI has not taken the last one yet
        target = target_;
    }
    // A frame that the capture read into a buffer of its own is already an
    // independent copy; one that shares the capture's buffer is copied.
    const bool owned = frame.u != nullptr && frame.u->refcount == 1;
    const cv::Mat independent = owned ? frame : frame.clone();
    cv::Mat picture = target ? make_preview_picture(independent, target->get()) : cv::Mat();
    {
        std::lock_guard<std::mutex> lock(slot_mutex_);
        slot_frame_ = independent;
        slot_picture_ = std::move(picture);
        pending_ = true;
    }
    post_to(this, [this] { deliver(); });
}

void CameraPreviewWorker::deliver() {
    cv::Mat frame, picture;
    {
        std::lock_guard<std::mutex> lock(slot_mutex_);
        frame = std::move(slot_frame_);
        picture = std::move(slot_picture_);
        pending_ = false;
    }
    if (frame.empty()) return;
    delivered_any_ = true;
    emit frame_ready(frame, picture);
}

void CameraPreviewWorker::run() {
    struct Ended {
        End& end;
        ~Ended() {
            {
                std::lock_guard<std::mutex> lock(end.mutex);
                end.ended = true;
            }
            end.reached.notify_all();
        }
    } ended{*end_};
    if (!wait_for_predecessor()) return;
    // A driver that throws before the first frame ends the preview (the
    // window hears of it through ended_without_frame); one that throws after
    // frames came is treated like reads that keep failing: said once, and the
    // camera opened anew.
    while (!run_guarded("CameraPreviewWorker", [this] { stream(); }) && streamed_ && running_) {
        emit log_msg(QString("Kamera %1 ist ausgefallen — wird neu geöffnet").arg(QString::fromStdString(cam.name)),
                     LogLevel::Error);
        emit frames_stopped();
        for (int i = 0; i < 10 && running_; ++i) QThread::msleep(100);
    }
}

void CameraPreviewWorker::stream() {
    const QString name = QString::fromStdString(cam.name);
    struct Ended {
        CameraPreviewWorker* self;
        bool handed_over = false;
        ~Ended() {
            if (!handed_over) emit self->ended_without_frame();
        }
    } ended{this};
    streamed_ = false;
    emit log_msg(QString("Öffne Kamera: %1 [%2] @ %3")
                     .arg(name)
                     .arg(cam.index)
                     .arg(QString::fromStdString(cam.selected_resolution)),
                 LogLevel::Info);
    CameraDevice device = cam;
    auto opened = open_camera(device, env_);
    if (!opened) {
        emit log_msg("Kamera-Fehler: " + QString::fromStdString(opened.error()), LogLevel::Error);
        return;
    }
    std::shared_ptr<Capture> capture = std::move(opened).value();
    emit log_msg(active_text(name, *capture), LogLevel::Success);
    int failed = 0;
    while (running_) {
        cv::Mat frame;
        const bool ok = capture->read(frame);
        if (!running_) break;
        if (ok && !frame.empty()) {
            hand_over(frame);
            ended.handed_over = streamed_ = true;
            if (failed > 0) {
                emit log_msg(QString("Kamerabild wiederhergestellt nach %1 fehlgeschlagenen Frames").arg(failed),
                             LogLevel::Warning);
            }
            failed = 0;
        } else {
            ++failed;
            if (failed == 1) {
                emit log_msg(QString("Kein Bild von %1 \u2014 warte auf Signal...").arg(name), LogLevel::Warning);
                emit frames_stopped();
            }
            if (failed == 30) {
                emit log_msg(QString("Kamera %1 liefert kein Bild (%2 Frames fehlgeschlagen). Bitte Verbindung prüfen.")
                                 .arg(name)
                                 .arg(failed),
                             LogLevel::Error);
                failed = 0;
                if (running_) reopen(device, capture);
            }
        }
        QThread::msleep(33);
    }
    capture->release();
    emit log_msg(QString("Kamera %1 geschlossen").arg(name), LogLevel::Info);
}

void CameraPreviewWorker::reopen(CameraDevice& device, std::shared_ptr<Capture>& capture) {
    // Reads that keep failing seldom come back on the same capture (a cable
    // pulled and plugged in again, a stream that dropped): it is opened
    // anew, and the operator hears of it once it works.
    capture->release();
    auto opened = open_camera(device, env_);
    if (!opened) {
        console_line("  Reopening " + cam.name + " failed: " + opened.error());
        return;  // the released capture fails its reads until the next try
    }
    capture = std::move(opened).value();
    emit log_msg(active_text(QString::fromStdString(cam.name), *capture), LogLevel::Success);
}

}  // namespace tarn
