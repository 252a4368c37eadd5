// Detection as the window shows it: the controls of the running and the
// stopped state, the current speaker, manual assignment and clearing.
#include "app/tarn_speaker_app.h"

#include "common/settings.h"
#include "common/text.h"
#include "recognition/detection_worker.h"
#include "recognition/manual_assign_dialog.h"

#include <QDialog>

namespace tarn {

void TarnSpeakerApp::_toggle_detection() {
    if (!session_->detection_running()) {
        // The badge shows the mode the new run uses.
        camera_view->set_detection_mode(detection_mode_text(setting(config, settings::lip_detection)));
    }
    session_->toggle_detection();
}

void TarnSpeakerApp::show_detection_state() {
    const DetectionPhase phase = session_->detection_phase();
    const bool running = phase != DetectionPhase::Idle && phase != DetectionPhase::Stopped;
    if (!running) {
        if (phase == DetectionPhase::Idle) return;
        camera_view->set_detections({});
        start_btn->setText("Detection starten");
        start_btn->set_variant("primary");
        status_dot->set_status("idle");
        set_state(status_label, "muted");
        status_label->setText("Gestoppt");
        clear_btn->setEnabled(false);
        assign_btn->setEnabled(false);
        assign_btn->hide();
        reset_assign_btn->setEnabled(false);
        reset_assign_btn->hide();
        camera_view->set_detection_mode(detection_mode_text(setting(config, settings::lip_detection)));
        _fps_timer.stop();
        start_btn->setEnabled(session_->loaded() != nullptr);
        return;
    }
    if (!_fps_timer.isActive()) {
        // Entering the running state.
        for (auto& [uid, row] : _speaker_rows) row->set_detected(false);
        start_btn->setText("Detection stoppen");
        start_btn->set_variant("danger");
        start_btn->setEnabled(true);
        clear_btn->setEnabled(true);
        assign_btn->show();
        reset_assign_btn->show();
        _fps_timer.start(1000);
    }
    // "Aktiv" only while it works.
    QString text = "Aktiv", state = "success", dot = "active";
    switch (phase) {
        case DetectionPhase::NoCameraPicture: text = "Kein Kamerabild", state = "warning", dot = "error"; break;
        case DetectionPhase::PublishFailing: text = "Server-Fehler", state = "error", dot = "error"; break;
        case DetectionPhase::WaitingForSpeakers: text = "Keine Sprecher", state = "warning", dot = "error"; break;
        case DetectionPhase::RunningOnPrevious: text = "Aktiv (altes Programm)", state = "warning"; break;
        default: break;
    }
    status_dot->set_status(dot);
    set_state(status_label, state);
    status_label->setText(text);
}

void TarnSpeakerApp::_on_unknown_detected(int count) { assign_btn->setEnabled(count > 0); }

void TarnSpeakerApp::_open_manual_assign(const std::optional<FaceClickInfo>& info) {
    const LoadedProgram* loaded = session_->loaded();
    if (!loaded || loaded->speakers.empty()) {
        _log("Keine Speaker geladen.", LogLevel::Warning);
        return;
    }
    // The faces and the engine of this moment: detection goes on while the
    // dialog is open, and the choice is about what the operator saw.
    const AssignmentScene scene = session_->assignment_scene(info);
    ManualAssignDialog dialog(loaded->speakers, info, this);
    if (dialog.exec() != QDialog::Accepted || dialog.assigned_uid.isEmpty()) return;
    if (!session_->assign_manually(scene, dialog.assigned_uid, dialog.assigned_name)) return;
    // The faces concerned: those showing the clicked face's uid, or, from the
    // button or a face without uid, every unrecognised one.
    camera_view->override_face_name(dialog.assigned_name, dialog.clicked_uid);
}

void TarnSpeakerApp::_reset_assignments() { session_->reset_assignments(); }

void TarnSpeakerApp::show_current_speaker() {
    const std::optional<CurrentSpeaker>& current = session_->current_speaker();
    for (auto& [uid, row] : _speaker_rows) row->set_active(current && current->uid == uid);
    const QString note = session_->on_air_note();
    on_air_label->setText(note);
    on_air_label->setVisible(!note.isEmpty());
    if (!current) {
        current_speaker_label->setText(QString::fromUtf8("\u2014"));
        conf_label->setText("");
        return;
    }
    current_speaker_label->setText(current->name);
    conf_label->setText("Confidence: " + percent_text(current->confidence));
}

void TarnSpeakerApp::_clear_speaker() { session_->clear_speaker(); }

}  // namespace tarn
