// Camera selection and preview: discovery, the camera and resolution lists,
// frames into the view and the detection worker, the frame rate.
#include "app/tarn_speaker_app.h"

#include "camera/camera_permission.h"
#include "common/settings.h"
#include "common/thread_retire.h"

namespace tarn {

// With the modules missing, only the import error is logged and no discovery starts; otherwise the
// loading overlay stays up until the first camera or the end of discovery hides it.
void TarnSpeakerApp::_detect_cameras() {
    if (!env_.modules.ok) {
        _log("Import: " + env_.modules.error, LogLevel::Error);
        return;
    }
    _show_loading("Lade Kameraquellen");
    _log(QString("Suche Kameras (%1)...").arg(QString::fromStdString(system_name(env_.cameras.system))));
    _retry_camera();
}

void TarnSpeakerApp::_retry_camera() {
    if (!env_.modules.ok) return;
    cameras.clear();
    discovery_found_ = 0;
    // The upper index to probe comes from the settings, which _on_cameras_done raises to the
    // highest local camera index plus two.
    const int limit = static_cast<int>(setting(config, settings::camera_max_index));
    // The previous discovery has reported cameras_done; it may still be
    // ending.
    if (_cam_detect_worker) {
        // Disconnected before it is handed over, so a late signal from the old worker cannot add a
        // camera to the list just cleared.
        disconnect(_cam_detect_worker.get(), nullptr, this, nullptr);
        retire_thread(std::move(_cam_detect_worker));
    }
    _cam_detect_worker = std::make_unique<CameraDetectWorker>(limit, stream_sources(config), env_.cameras);
    connect(_cam_detect_worker.get(), &CameraDetectWorker::camera_found, this, &TarnSpeakerApp::_on_camera_found);
    connect(_cam_detect_worker.get(), &CameraDetectWorker::cameras_done, this, &TarnSpeakerApp::_on_cameras_done);
    connect(_cam_detect_worker.get(), &CameraDetectWorker::discovery_failed, this,
            &TarnSpeakerApp::on_discovery_failed);
    connect(_cam_detect_worker.get(), &CameraDetectWorker::source_unavailable, this,
            &TarnSpeakerApp::on_source_unavailable);
    _cam_detect_worker->start();
}

void TarnSpeakerApp::on_discovery_failed(const QString& error) {
    _log("Kamerasuche fehlgeschlagen: " + error, LogLevel::Error);
}

void TarnSpeakerApp::on_source_unavailable(const QString& name) {
    // Discovery repeats every 2 s while no camera answers: said once, and
    // again only after the source has been found in between.
    if (unavailable_sources_.insert(name).second) {
        _log(QString::fromUtf8("Videoquelle nicht verfügbar: %1").arg(name), LogLevel::Warning);
    }
}

void TarnSpeakerApp::_on_camera_found(const CameraDevice& device) {
    if (device.is_stream()) unavailable_sources_.erase(QString::fromStdString(device.name));
    cameras.push_back(device);
    // The list stays ordered by index, and the new device's position in it is where its combo item
    // goes, so combo and list positions agree; e.g. with indices 0 and 2 present, index 1 lands at
    // position 1.
    std::stable_sort(cameras.begin(), cameras.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    const int p = static_cast<int>(
        std::find_if(cameras.begin(), cameras.end(), [&](const auto& c) { return c.index == device.index; }) -
        cameras.begin());
    {
        // Blocked so the insertion emits no selection change that would start a preview.
        const QSignalBlocker block(camera_combo);
        camera_combo->insertItem(p, QString::fromStdString(type_label(device.camera_type) + " \u2014 " + device.name));
    }
    QStringList resolutions;
    for (const auto& r : device.available_resolutions) resolutions << QString::fromStdString(r);
    _log(QString::fromUtf8("Kamera [%1]: %2 (%3) \u2014 %4")
             .arg(device.index)
             .arg(QString::fromStdString(device.name), QString::fromStdString(type_label(device.camera_type)),
                  resolutions.join(", ")),
         LogLevel::Success);
    // Only the first camera of a discovery hides the overlay and selects position 0; the signal is
    // blocked, so the explicit call below starts the preview.
    if (++discovery_found_ == 1) {
        _hide_loading();
        {
            const QSignalBlocker block(camera_combo);
            camera_combo->setCurrentIndex(0);
        }
        _on_cam_changed(0);
    }
}

void TarnSpeakerApp::_on_cameras_done() {
    _hide_loading();
    if (!cameras.empty()) {
        _log(QString("%1 Kamera(s) gefunden").arg(cameras.size()), LogLevel::Success);
        // Only non-stream cameras count toward the highest index; with none of them the stored
        // bound is left as it is.
        int highest = -1;
        for (const auto& c : cameras)
            if (!c.is_stream()) highest = std::max(highest, c.index);
        if (highest >= 0) {
            // What is stored, not the bound that reading it gives.
            const long long wanted = highest + 2;
            if (config.get(settings::camera_max_index.key) != AppConfig::Value(wanted)) {
                set_setting(config, settings::camera_max_index, wanted);
                session_->save_config();
            }
        }
        return;
    }
    if (env_.cameras.system == System::Windows) {
        _log(QString::fromUtf8("Keine Kamera gefunden \u2014 bitte Kamera-Zugriff in Windows-Einstellungen prüfen."),
             LogLevel::Warning);
        camera_view->setText(
            QString::fromUtf8("Keine Kamera gefunden.\nWindows: Einstellungen \u2192 Datenschutz \u2192 "
                              "Kamera aktivieren"));
        open_windows_camera_settings();
    } else {
        _log("Warte auf Kamera-Berechtigung...", LogLevel::Warning);
        camera_view->setText(QString::fromUtf8("Bitte Kamera-Zugriff erlauben \u2191"));
    }
    // With no camera found, discovery repeats after 2000 ms through _retry_camera, until one
    // answers.
    QTimer::singleShot(2000, this, &TarnSpeakerApp::_retry_camera);
}

void TarnSpeakerApp::_on_cam_changed(int position) {
    {
        const QSignalBlocker block(res_combo);
        res_combo->clear();
        // A position outside the list (-1 once the combo is empty) leaves the resolution combo
        // empty and starts no preview.
        if (position >= 0 && position < static_cast<int>(cameras.size())) {
            int selected = 0;
            const auto& list = cameras[position].available_resolutions;
            for (std::size_t i = 0; i < list.size(); ++i) res_combo->addItem(QString::fromStdString(list[i]));
            // The default is "720p" when the camera lists it, otherwise the first entry; e.g.
            // {"480p", "720p", "1080p"} selects index 1.
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (list[i] == "720p") {
                    selected = static_cast<int>(i);
                    break;
                }
            }
            res_combo->setCurrentIndex(selected);
        }
    }
    if (position >= 0 && position < static_cast<int>(cameras.size())) _start_preview(position);
}

// The argument is the resolution position; the camera is taken from the camera combo.
void TarnSpeakerApp::_on_res_changed(int) {
    const int position = camera_combo->currentIndex();
    if (position >= 0 && position < static_cast<int>(cameras.size())) _start_preview(position);
}

void TarnSpeakerApp::_start_preview(int position) {
    // The running worker is taken out first, so preview_worker stays empty when the position is
    // invalid and nothing replaces it.
    std::unique_ptr<CameraPreviewWorker> predecessor = std::move(preview_worker);
    if (predecessor) {
        // Disconnected and asked to stop, not waited for: a stopping worker must not deliver
        // frames or a stop to the window.
        disconnect(predecessor.get(), nullptr, this, nullptr);
        predecessor->request_stop();
    }
    if (position >= 0 && position < static_cast<int>(cameras.size())) {
        CameraDevice& cam = cameras[position];
        const int r = res_combo->currentIndex();
        if (r >= 0 && r < static_cast<int>(cam.available_resolutions.size())) {
            cam.selected_resolution = cam.available_resolutions[r];
        }
        _show_loading("Lade Kameraquelle");
        preview_worker = std::make_unique<CameraPreviewWorker>(cam, env_.cameras);
        // The new worker is tied to the one it replaces; per the note below, the wait for the old
        // read happens there, off the window's thread.
        if (predecessor) preview_worker->follow(*predecessor);
        preview_worker->set_preview_target(camera_view->preview_target());
        connect(preview_worker.get(), &CameraPreviewWorker::frame_ready, this, &TarnSpeakerApp::_on_frame);
        connect(preview_worker.get(), &CameraPreviewWorker::log_msg, this, &TarnSpeakerApp::_log);
        // A preview that ends without a frame must not leave the overlay up.
        connect(preview_worker.get(), &CameraPreviewWorker::ended_without_frame, this, [this] {
            _hide_loading();
            on_frames_stopped();
        });
        connect(preview_worker.get(), &CameraPreviewWorker::frames_stopped, this, &TarnSpeakerApp::on_frames_stopped);
        preview_worker->start();
    }
    // It ends on its own, perhaps after a read that blocks; the next preview
    // waits for that on its own thread, the window does not.
    retire_thread(std::move(predecessor));
}

void TarnSpeakerApp::on_frames_stopped() { session_->set_camera_delivering(false); }

void TarnSpeakerApp::_on_frame(const cv::Mat& frame, const cv::Mat& picture) {
    // The first frame of a preview hides the overlay that _start_preview showed.
    if (overlay->isVisible()) _hide_loading();
    camera_view->update_frame(frame, picture);
    // _frame_count is reset each second by _update_fps; frames_shown_ only grows.
    ++_frame_count;
    ++frames_shown_;
    session_->push_frame(frame);
}

void TarnSpeakerApp::_update_fps() {
    // restart returns the milliseconds since the last call; the 0.001 s floor keeps division by
    // zero away. E.g. 30 frames over 1000 ms shows "30 FPS".
    const double seconds = std::max(0.001, _last_fps.restart() / 1000.0);
    fps_label->setText(QString("%1 FPS").arg(_frame_count / seconds, 0, 'f', 0));
    _frame_count = 0;
}

}  // namespace tarn
