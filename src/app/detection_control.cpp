// Detection control: starting and stopping the worker, the current speaker,
// manual assignment and clearing.
#include "tarn_speaker_app.h"

#include "bubble_client.h"
#include "detection_worker.h"
#include "error_report.h"
#include "manual_assign_dialog.h"
#include "speaker_loader.h"
#include "thread_retire.h"

#include <QTime>

namespace tarn {

namespace {

QString mode_text(bool lip_detection) { return lip_detection ? "Spracherkennung" : "Gesichtserkennung"; }

}  // namespace

void TarnSpeakerApp::_toggle_detection() {
    // A worker that ended by itself counts as stopped.
    if (detection_worker && detection_worker->isRunning()) {
        _stop_detection();
    } else {
        _start_detection();
    }
}

void TarnSpeakerApp::_start_detection() {
    if (!_ensure_bubble()) return;
    const bool lip = config.get_bool("lip_detection", DEFAULT_LIP_DETECTION);
    const QString mode = mode_text(lip);
    camera_view->set_detection_mode(mode);
    const long long interval = std::clamp(config.get_int("detection_interval_ms", 800), 0LL, 3600000LL);
    _retire_detection_worker();  // one that ended on its own
    detection_worker = std::make_unique<DetectionWorker>(bubble, config.get_string("stage_id"),
                                                         static_cast<int>(interval), lip,
                                                         config.get_double("lip_threshold", DEFAULT_LIP_THRESHOLD));
    if (loader) {
        if (auto engine = loader->engine()) detection_worker->set_engine(engine);
    }
    const double scale = detection_scale_setting(config);
    detection_worker->set_detection_scale(scale);
    DetectionWorker* w = detection_worker.get();
    // Signals already queued by a worker that has been stopped since are
    // dropped: only the current run reaches the window.
    const int run = ++detection_run_;
    auto current = [this, run] { return run == detection_run_; };
    connect(w, &DetectionWorker::speaker_found, this, [this, current](const QString& uid, const QString& name, double c) {
        if (current()) _on_speaker(uid, name, c);
    });
    connect(w, &DetectionWorker::detections_ready, this, [this, current](const std::vector<FaceDetection>& faces) {
        if (!current()) return;
        ++analyses_shown_;
        camera_view->set_detections(faces);
    });
    connect(w, &DetectionWorker::publish_state, this, [this, current](bool published) {
        if (current()) _on_publish_state(published);
    });
    connect(w, &DetectionWorker::unknown_detected, this, [this, current](int count) {
        if (current()) _on_unknown_detected(count);
    });
    connect(w, &DetectionWorker::log_msg, this, [this, current](const QString& m, const QString& level) {
        if (current()) _log(m, level);
    });
    connect(w, &DetectionWorker::analysis_failed, this, [this, current](const QString& error) {
        if (current()) _on_detection_failed(error);
    });
    // Once for the window's life: a click opens one dialog however often
    // detection was started.
    if (!face_clicks_connected_) {
        connect(camera_view, &CameraView::face_clicked, this,
                [this](const FaceClickInfo& info) { _open_manual_assign(info); });
        face_clicks_connected_ = true;
    }
    for (auto& [uid, row] : _speaker_rows) row->set_detected(false);
    w->start();

    start_btn->setText("Detection stoppen");
    start_btn->setStyleSheet(GradientButton::style_for("danger"));
    publish_failing_ = false;
    _show_detection_running();
    clear_btn->setEnabled(true);
    assign_btn->show();
    reset_assign_btn->show();
    _fps_timer.start(1000);
    const QString threshold = QString::fromStdString(
        AppConfig::Value(config.get_double("confidence_threshold", DEFAULT_CONFIDENCE_THRESHOLD)).dump());
    _log(QString("Detection gestartet (%1, %2ms, Threshold %3)").arg(mode).arg(interval).arg(threshold), "success");
    if (scale != DEFAULT_DETECTION_SCALE) {
        _log(QString("Detection-Skalierung: %1 (Gesichter ab ca. %2 px Breite)")
                 .arg(QString::fromStdString(AppConfig::Value(scale).dump()))
                 .arg(std::lround(80 / scale)),
             "info");
    }
}

void TarnSpeakerApp::_stop_detection() {
    _retire_detection_worker();
    _show_detection_stopped();
    _log("Gestoppt.", "info");
}

void TarnSpeakerApp::_on_detection_failed(const QString& error) {
    _retire_detection_worker();
    _show_detection_stopped();
    _log("Detection gestoppt: " + error, "error");
}

void TarnSpeakerApp::_retire_detection_worker() {
    if (!detection_worker) return;
    // It ends on its own after the analysis under way; nothing of it reaches
    // the window any more.
    ++detection_run_;
    disconnect(detection_worker.get(), nullptr, this, nullptr);
    detection_worker->request_stop();
    retire_thread(std::move(detection_worker));
}

// "Aktiv" only while it works: a camera that stopped delivering or a data
// service that refused the last publication shows instead.
void TarnSpeakerApp::_show_detection_running() {
    QString text = "Aktiv", colour = SUCCESS, dot = "active";
    if (camera_starving_) text = "Kein Kamerabild", colour = WARNING, dot = "error";
    else if (publish_failing_) text = "Server-Fehler", colour = ERROR, dot = "error";
    status_dot->set_status(dot);
    status_label->setStyleSheet(QString("font-size:13px;font-weight:600;color:%1;background:transparent;").arg(colour));
    status_label->setText(text);
}

void TarnSpeakerApp::_on_publish_state(bool published) {
    publish_failing_ = !published;
    if (!published) {
        _log(QString::fromUtf8("Speaker konnte nicht gesetzt werden \u2014 neuer Versuch bei der nächsten Erkennung."),
             "warning");
    }
    _show_detection_running();
}

void TarnSpeakerApp::_show_detection_stopped() {
    camera_view->set_detections({});
    start_btn->setText("Detection starten");
    start_btn->_apply();
    status_dot->set_status("idle");
    status_label->setStyleSheet(
        QString("font-size:13px;font-weight:600;color:%1;background:transparent;").arg(TARN_MUTED));
    status_label->setText("Gestoppt");
    clear_btn->setEnabled(false);
    assign_btn->setEnabled(false);
    assign_btn->hide();
    reset_assign_btn->setEnabled(false);
    reset_assign_btn->hide();
    camera_view->set_detection_mode(mode_text(config.get_bool("lip_detection", DEFAULT_LIP_DETECTION)));
    _fps_timer.stop();
}

void TarnSpeakerApp::_on_unknown_detected(int count) { assign_btn->setEnabled(count > 0); }

void TarnSpeakerApp::_open_manual_assign(const std::optional<FaceClickInfo>& info) {
    if (speakers.empty()) {
        _log("Keine Speaker geladen.", "warning");
        return;
    }
    ManualAssignDialog dialog(speakers, detection_worker.get(), info, this);
    if (dialog.exec() != QDialog::Accepted || dialog.assigned_uid.isEmpty()) return;
    const QString uid = dialog.assigned_uid;
    const QString name = dialog.assigned_name;
    // The faces concerned: those showing the clicked face's uid, or, from the
    // button or a face without uid, every unrecognised one.
    camera_view->override_face_name(name, dialog.clicked_uid);
    // The dialog has confirmed the speaker in the engine it changed: the
    // worker holds it back until another one is published or it is cleared.
    _on_speaker(uid, name, 1.0);
    reset_assign_btn->setEnabled(true);
    _log(QString("Manuell zugewiesen: %1 (Session only)").arg(name), "success");
}

void TarnSpeakerApp::_reset_assignments() {
    if (detection_worker) {
        if (auto engine = detection_worker->engine()) engine->reset_session_overrides();
    }
    reset_assign_btn->setEnabled(false);
    _log(QString::fromUtf8("Manuelle Zuordnungen zurückgesetzt."), "info");
}

void TarnSpeakerApp::_on_speaker(const QString& uid, const QString& name, double confidence) {
    const bool is_new = _current_uid != uid;
    if (_current_uid) {
        if (auto* row = speaker_row(*_current_uid)) row->set_active(false);
    }
    if (auto* row = speaker_row(uid)) {
        row->set_active(true);
        row->set_detected(true);
    }
    _current_uid = uid;
    current_speaker_label->setText(name);
    const QString percent = QString::asprintf("%.0f%%", confidence * 100);
    conf_label->setText("Confidence: " + percent);
    const QString time = QTime::currentTime().toString("HH:mm:ss");
    _log(is_new ? QString("[%1] Speaker erkannt: %2 (%3)").arg(time, name, percent)
                : QString("[%1] %2 (%3)").arg(time, name, percent),
         "success");
}

void TarnSpeakerApp::_clear_speaker() {
    const std::string stage = config.get_string("stage_id");
    if (!bubble || stage.empty()) return;
    // The request runs beside the window; the display follows once the
    // service has answered (or not), so that a speaker published meanwhile
    // is not cleared on the service behind the operator's back.
    std::unique_ptr<QThread> task(QThread::create([client = bubble, stage] {
        try {
            client->clear_active_speaker(stage);
        } catch (const std::exception& e) {
            report_escaped_error("clear_active_speaker", &e);
        } catch (...) {
            report_escaped_error("clear_active_speaker", nullptr);
        }
    }));
    connect(task.get(), &QThread::finished, this, &TarnSpeakerApp::_finish_clear);
    task->start();
    retire_thread(std::move(task));
}

void TarnSpeakerApp::_finish_clear() {
    if (detection_worker) {
        if (auto engine = detection_worker->engine()) engine->clear_last_speaker();
    }
    if (_current_uid) {
        if (auto* row = speaker_row(*_current_uid)) row->set_active(false);
    }
    _current_uid.reset();
    current_speaker_label->setText(QString::fromUtf8("\u2014"));
    conf_label->setText("");
    _log(QString::fromUtf8("Speaker gelöscht."), "info");
}

}  // namespace tarn
