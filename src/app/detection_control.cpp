// Detection as the window shows it: the controls of the running and the
// stopped state, the current speaker, manual assignment and clearing.
#include "tarn_speaker_app.h"

#include "manual_assign_dialog.h"
#include "settings.h"

namespace tarn {

namespace {

QString mode_text(bool lip_detection) { return lip_detection ? "Spracherkennung" : "Gesichtserkennung"; }

QString status_label_style(const QString& colour) {
    return QString("font-size:13px;font-weight:600;color:%1;background:transparent;").arg(colour);
}

}  // namespace

void TarnSpeakerApp::_toggle_detection() {
    if (!session->detection_running()) {
        // The badge shows the mode the new run uses.
        camera_view->set_detection_mode(mode_text(setting(config, settings::lip_detection)));
    }
    session->toggle_detection();
}

void TarnSpeakerApp::_show_detection_state() {
    const DetectionPhase phase = session->detection_phase();
    const bool running = phase != DetectionPhase::Idle && phase != DetectionPhase::Stopped;
    if (!running) {
        if (phase == DetectionPhase::Idle) return;
        camera_view->set_detections({});
        start_btn->setText("Detection starten");
        start_btn->_apply();
        status_dot->set_status("idle");
        status_label->setStyleSheet(status_label_style(TARN_MUTED));
        status_label->setText("Gestoppt");
        clear_btn->setEnabled(false);
        assign_btn->setEnabled(false);
        assign_btn->hide();
        reset_assign_btn->setEnabled(false);
        reset_assign_btn->hide();
        camera_view->set_detection_mode(mode_text(setting(config, settings::lip_detection)));
        _fps_timer.stop();
        start_btn->setEnabled(session->loaded() != nullptr);
        return;
    }
    if (!_fps_timer.isActive()) {
        // Entering the running state.
        for (auto& [uid, row] : _speaker_rows) row->set_detected(false);
        start_btn->setText("Detection stoppen");
        start_btn->setStyleSheet(GradientButton::style_for("danger"));
        start_btn->setEnabled(true);
        clear_btn->setEnabled(true);
        assign_btn->show();
        reset_assign_btn->show();
        _fps_timer.start(1000);
    }
    // "Aktiv" only while it works.
    QString text = "Aktiv", colour = SUCCESS, dot = "active";
    switch (phase) {
        case DetectionPhase::NoCameraPicture:
            text = "Kein Kamerabild", colour = WARNING, dot = "error";
            break;
        case DetectionPhase::PublishFailing:
            text = "Server-Fehler", colour = ERROR, dot = "error";
            break;
        case DetectionPhase::WaitingForSpeakers:
            text = "Keine Sprecher", colour = WARNING, dot = "error";
            break;
        case DetectionPhase::RunningOnPrevious:
            text = "Aktiv (altes Programm)", colour = WARNING;
            break;
        default:
            break;
    }
    status_dot->set_status(dot);
    status_label->setStyleSheet(status_label_style(colour));
    status_label->setText(text);
}

void TarnSpeakerApp::_on_unknown_detected(int count) { assign_btn->setEnabled(count > 0); }

void TarnSpeakerApp::_open_manual_assign(const std::optional<FaceClickInfo>& info) {
    const LoadedProgram* loaded = session->loaded();
    if (!loaded || loaded->speakers.empty()) {
        _log("Keine Speaker geladen.", "warning");
        return;
    }
    ManualAssignDialog dialog(loaded->speakers, session.get(), info, this);
    if (dialog.exec() != QDialog::Accepted || dialog.assigned_uid.isEmpty()) return;
    // The faces concerned: those showing the clicked face's uid, or, from the
    // button or a face without uid, every unrecognised one.
    camera_view->override_face_name(dialog.assigned_name, dialog.clicked_uid);
    session->assign_manually(dialog.assigned_uid, dialog.assigned_name);
}

void TarnSpeakerApp::_reset_assignments() { session->reset_assignments(); }

void TarnSpeakerApp::_show_current_speaker() {
    const std::optional<CurrentSpeaker>& current = session->current_speaker();
    for (auto& [uid, row] : _speaker_rows) row->set_active(current && current->uid == uid);
    if (!current) {
        current_speaker_label->setText(QString::fromUtf8("\u2014"));
        conf_label->setText("");
        return;
    }
    current_speaker_label->setText(current->name_shown ? current->name : QString::fromUtf8("\u2014"));
    conf_label->setText("Confidence: " + QString::asprintf("%.0f%%", current->confidence * 100));
}

void TarnSpeakerApp::_clear_speaker() { session->clear_speaker(); }

}  // namespace tarn
