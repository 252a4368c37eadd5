// The event workflow as the window shows it: start-up flow, event and stage,
// settings, the data service and the programme with its speakers.
#include "app/tarn_speaker_app.h"

#include "common/platform_info.h"
#include "common/settings.h"
#include "common/version.h"
#include "recognition/detection_worker.h"
#include "data/event_selection_dialog.h"
#include "settings/settings_dialog.h"
#include "ui/photo_fetch.h"

namespace tarn {

// Logs the version and system line, then opens the event dialog. When the modules failed to load,
// it logs that error and stops, so no event dialog opens.
void TarnSpeakerApp::_startup_flow() {
    const SystemInfo sys = system_info();
    _log(QString::fromUtf8("App v%1 \u2014 %2 %3 (%4)")
             .arg(env_.modules.ok ? APP_VERSION : "?", sys.system, sys.version, sys.machine));
    if (!env_.modules.ok) {
        _log("Import-Fehler: " + env_.modules.error, LogLevel::Error);
        return;
    }
    _show_event_dialog();
}

// The call returns at once; the dialog opens from the event loop 100 ms later, not inside the
// caller's own handler.
void TarnSpeakerApp::_show_event_dialog() { QTimer::singleShot(100, this, &TarnSpeakerApp::_open_event_dialog); }

void TarnSpeakerApp::_open_event_dialog() {
    // The dialog below takes session_->client(), so a client is created first if none exists.
    if (!session_->client()) session_->ensure_client();
    if (const std::optional<EventChoice> choice = run_event_dialog()) {
        session_->choose_event(*choice);
    } else {
        // Cancelling or closing the dialog keeps the current event.
        session_->keep_event();
    }
}

std::optional<EventChoice> TarnSpeakerApp::run_event_dialog() {
    EventSelectionDialog dialog(session_->client(), this);
    // Any result other than Accepted, including a rejected or closed dialog, means no choice.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return EventChoice{dialog.selected_event_id, dialog.selected_event_name, dialog.selected_stage_id,
                       dialog.selected_stage_name};
}

void TarnSpeakerApp::_open_settings() {
    SettingsDialog dialog(config, this);
    // Queued: the event selection opens once the settings dialog has closed.
    connect(&dialog, &SettingsDialog::change_event_requested, this, &TarnSpeakerApp::_open_event_dialog,
            Qt::QueuedConnection);
    dialog.exec();
}

void TarnSpeakerApp::on_settings_changed() {
    _log("Einstellungen gespeichert.", LogLevel::Success);
    // The camera view's mode text is refreshed from the current lip_detection setting.
    camera_view->set_detection_mode(detection_mode_text(setting(config, settings::lip_detection)));
}

void TarnSpeakerApp::show_event_labels() {
    // Each pair holds a header label and a pointer to the setting it shows.
    for (auto [label, entry] :
         {std::pair{header_event, &settings::event_name}, std::pair{header_stage, &settings::stage_name}}) {
        const QString name = QString::fromStdString(setting(config, *entry));
        // An empty name shows as a dash.
        label->setText(name.isEmpty() ? QString::fromUtf8("\u2014") : name);
        // A tooltip that looks like markup is rendered as such: such a name
        // goes in as text.
        label->setToolTip(Qt::mightBeRichText(name) ? Qt::convertFromPlainText(name, Qt::WhiteSpaceNormal) : name);
    }
    show_service_status();
}

void TarnSpeakerApp::show_service_status() {
    // Without a client the dot is left as it is.
    if (session_->client()) bubble_dot->set_status(session_->service_failing() ? "error" : "active");
}

void TarnSpeakerApp::_load_speakers() { session_->load_speakers(); }

void TarnSpeakerApp::show_program(ProgramPhase before) {
    const ProgramState& state = session_->program_state();
    // Only the change from Loading to another phase hides the overlay that the Loading case shows;
    // later calls in the same phase leave it alone.
    if (before == ProgramPhase::Loading && state.phase != ProgramPhase::Loading) _hide_loading();
    load_btn->setEnabled(state.phase != ProgramPhase::Loading);
    // Detection needs speakers loaded once for this stage.
    start_btn->setEnabled(session_->loaded() || session_->detection_running());
    switch (state.phase) {
        case ProgramPhase::None: program_label->setText(QString::fromUtf8("\u2014")); break;
        case ProgramPhase::Loading:
            _show_loading("Lade Speaker");
            speakers_status->setText("Lade...");
            break;
        case ProgramPhase::Changing:
        case ProgramPhase::ReloadFailed:
            // Retried at every poll while the new item runs.
            program_label->setText(QString::fromUtf8("Lädt..."));
            if (state.phase == ProgramPhase::ReloadFailed) {
                set_state(speakers_status, "error");
                speakers_status->setText("Fehler");
            }
            break;
        case ProgramPhase::Loaded:
            program_label->setText(session_->loaded()->program_name);
            show_speaker_summary();
            break;
        case ProgramPhase::NoProgram:
            program_label->setText("Kein Programm aktiv");
            set_state(speakers_status, "warning");
            speakers_status->setText(QString::fromUtf8("\u26a0 Kein aktives Programm"));
            break;
        case ProgramPhase::LoadFailed:
            set_state(speakers_status, "error");
            speakers_status->setText("Fehler");
            break;
    }
}

void TarnSpeakerApp::show_speaker_summary() {
    const LoadedProgram* loaded = session_->loaded();
    if (!loaded) return;
    set_state(speakers_status, "muted");
    speakers_status->setText(
        QString::fromUtf8("%1 Speaker \u00b7 %2 encodings").arg(loaded->speakers.size()).arg(loaded->encoded));
}

void TarnSpeakerApp::rebuild_speaker_rows() {
    const LoadedProgram* loaded = session_->loaded();
    _speaker_rows.clear();
    // Everything but the trailing stretch goes.
    while (speaker_list_layout->count() > 1) {
        QLayoutItem* item = speaker_list_layout->takeAt(0);
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    // With nothing loaded the count shows 0 and the list stays empty.
    speaker_count_label->setText(QString::number(loaded ? loaded->speakers.size() : 0));
    if (!loaded) return;
    // The load downloaded these photos already.
    for (const auto& [url, picture] : loaded->pictures) keep_photo(QString::fromStdString(url), rgb_image(picture));
    for (const auto& s : loaded->speakers) {
        const QString uid = QString::fromStdString(text_field(s, "uid"));
        auto* row = new SpeakerAvatarRow(uid, QString::fromStdString(text_field(s, "name")),
                                         QString::fromStdString(text_field(s, "photo_url")));
        row->set_detected(std::nullopt);
        // Rows are keyed by uid. A repeated uid leaves the earlier row in the list, but only the
        // later one in the map.
        _speaker_rows[uid] = row;
        // Each row goes in before the trailing stretch, so rows keep their load order.
        speaker_list_layout->insertWidget(speaker_list_layout->count() - 1, row);
    }
    show_current_speaker();
}

}  // namespace tarn
