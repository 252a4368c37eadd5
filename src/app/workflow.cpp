// The event workflow: start-up flow, event and stage, settings, the
// data-service client, speaker loading and programme polling.
#include "tarn_speaker_app.h"

#include "bubble_client.h"
#include "detection_worker.h"
#include "event_selection_dialog.h"
#include "platform_info.h"
#include "settings_dialog.h"
#include "speaker_loader.h"
#include "system_calls.h"
#include "text.h"
#include "thread_retire.h"
#include "version.h"

#include <QCoreApplication>
#include <QPointer>

namespace tarn {

namespace {

QString status_style(const QString& colour) {
    return QString("font-size:11px;color:%1;font-weight:400;").arg(colour);
}

// The name a programme record shows: its public name, its internal one, or
// the start of its ID.
QString program_name(const Json& record, const QString& program_id) {
    for (const char* key : {"Program_name_public", "Program name"}) {
        const QString name = QString::fromStdString(text_field(record, key));
        if (!name.isEmpty()) return name;
    }
    return program_id.left(20);
}

}  // namespace

void TarnSpeakerApp::_startup_flow() {
    const SystemInfo sys = system_info();
    _log(QString::fromUtf8("App v%1 \u2014 %2 %3 (%4)")
             .arg(env_.modules.ok ? APP_VERSION : "?", sys.system, sys.version, sys.machine));
    if (!env_.modules.ok) {
        _log("Import-Fehler: " + env_.modules.error, "error");
        return;
    }
    _show_event_dialog();
}

void TarnSpeakerApp::_show_event_dialog() { QTimer::singleShot(100, this, &TarnSpeakerApp::_open_event_dialog); }

void TarnSpeakerApp::_open_event_dialog() {
    if (!bubble) _ensure_bubble();
    const std::optional<EventChoice> choice = _run_event_dialog();
    if (choice) {
        config.set("event_id", choice->event_id);
        config.set("event_name", choice->event_name);
        config.set("stage_id", choice->stage_id);
        config.set("stage_name", choice->stage_name);
        _save_config();
        if (poller && poller->stage_id != choice->stage_id) _drop_poller();
        _show_event_labels();
        if (bubble) _show_service_status();
        _log("Event: " + QString::fromStdString(choice->event_name), "success");
        _log(QString::fromUtf8("Bühne: ") + QString::fromStdString(choice->stage_name), "success");
        _load_speakers();
    } else if (!config.get_string("stage_id").empty()) {
        _show_event_labels();
        if (bubble) _show_service_status();
        _log("Event beibehalten: " + QString::fromStdString(config.get_string("event_name")), "info");
    }
}

std::optional<EventChoice> TarnSpeakerApp::_run_event_dialog() {
    EventSelectionDialog dialog(bubble, this);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return EventChoice{dialog.selected_event_id, dialog.selected_event_name, dialog.selected_stage_id,
                       dialog.selected_stage_name};
}

void TarnSpeakerApp::_open_settings() {
    SettingsDialog dialog(config, this);
    connect(&dialog, &SettingsDialog::saved, this, &TarnSpeakerApp::_on_settings_saved);
    // Queued: the event selection opens once the settings dialog has closed.
    connect(&dialog, &SettingsDialog::change_event_requested, this, &TarnSpeakerApp::_open_event_dialog,
            Qt::QueuedConnection);
    dialog.exec();
}

void TarnSpeakerApp::_show_event_labels() {
    for (auto [label, key] : {std::pair{header_event, "event_name"}, std::pair{header_stage, "stage_name"}}) {
        const QString name = QString::fromStdString(config.get_string(key));
        label->setText(name.isEmpty() ? QString::fromUtf8("\u2014") : name);
        label->setToolTip(name);
    }
}

bool TarnSpeakerApp::_save_config() {
    try {
        save_config(config);
        return true;
    } catch (const std::exception& e) {
        // The choice still holds for this run; the operator must know that
        // it will not survive a restart.
        _log("Einstellungen konnten nicht gespeichert werden: " + QString::fromStdString(e.what()), "error");
        return false;
    }
}

void TarnSpeakerApp::_on_settings_saved() {
    _log("Einstellungen gespeichert.", "success");
    const bool lip = config.get_bool("lip_detection", DEFAULT_LIP_DETECTION);
    camera_view->set_detection_mode(lip ? "Spracherkennung" : "Gesichtserkennung");
    if (detection_worker) {
        detection_worker->set_lip_detection(lip);
        detection_worker->set_lip_threshold(config.get_double("lip_threshold", DEFAULT_LIP_THRESHOLD));
    }
}

bool TarnSpeakerApp::_ensure_bubble() {
    if (bubble) return true;
    const std::string url = config.get_string("proxy_url");
    if (url.empty() || url.find("DEINE-API-ID") != std::string::npos) {
        _log("Proxy URL nicht konfiguriert.", "error");
        return false;
    }
    _log("Verbinde mit tarn Server...", "info");
    BubbleClientOptions options;
    options.api_key = config.get_string("api_key");
    options.timeout_ms = env_.service.timeout_ms;
    options.ca_file = env_.service.ca_file;
    // Every exchange, from whichever thread, reaches the dot; the client
    // outlives the window in threads that are still ending.
    QPointer<TarnSpeakerApp> self(this);
    options.on_exchange = [self](const std::string& failure) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [self, failure = QString::fromStdString(failure)] {
                if (self) self->_on_service_exchange(failure);
            },
            Qt::QueuedConnection);
    };
    bubble = std::make_shared<BubbleClient>(url, options);
    _show_service_status();
    return true;
}

void TarnSpeakerApp::_on_service_exchange(const QString& failure) {
    // Said once per outage, not at every poll while it lasts. An outage ends
    // with a few answers in a row: a service that answers the poll but fails
    // every load is still failing.
    if (!failure.isEmpty()) {
        service_answers_ = 0;
        if (!service_failing_) {
            service_failing_ = true;
            _log("Datenservice-Fehler: " + first_characters(failure, 100), "error");
        }
    } else if (service_failing_ && ++service_answers_ >= 3) {
        service_failing_ = false;
        _log("Datenservice wieder erreichbar.", "success");
    }
    _show_service_status();
}

void TarnSpeakerApp::_show_service_status() { bubble_dot->set_status(service_failing_ ? "error" : "active"); }

void TarnSpeakerApp::_load_speakers() {
    if (!_ensure_bubble()) return;
    if (config.get_string("stage_id").empty()) {
        _log(QString::fromUtf8("Keine Bühne ausgewählt."), "error");
        return;
    }
    _show_loading("Lade Speaker");
    _log(QString::fromUtf8("Lade Programm für Bühne %1...").arg(QString::fromStdString(config.get_string("stage_name"))),
         "info");
    speakers_status->setText("Lade...");
    load_btn->setEnabled(false);
    changing_to_.reset();
    failed_change_.reset();
    _start_loader();
}

void TarnSpeakerApp::_start_loader() {
    // Only the load started last is heard: an older one that is still
    // running ends on its own, and its result would only show a programme
    // that has been replaced.
    if (loader) {
        disconnect(loader.get(), nullptr, this, nullptr);
        retire_thread(std::move(loader));
    }
    loader = std::make_unique<SpeakerLoader>(
        bubble, config.get_string("stage_id"), config.get_double("confidence_threshold", DEFAULT_CONFIDENCE_THRESHOLD),
        config.get_double("cooldown_seconds", DEFAULT_COOLDOWN_SECONDS));
    load_pending_ = true;
    loader->encoding_options.download_timeout_ms = env_.service.timeout_ms;
    loader->encoding_options.ca_file = env_.service.ca_file;
    // A result the replaced loader had already queued is dropped too.
    const int load = ++load_run_;
    connect(loader.get(), &SpeakerLoader::done, this,
            [this, load](const std::vector<SpeakerRecord>& list, int encoded, const QString& program_id) {
                if (load == load_run_) _on_speakers_loaded(list, encoded, program_id);
            });
    connect(loader.get(), &SpeakerLoader::failed, this, [this, load](const QString& message) {
        if (load == load_run_) _on_speakers_error(message);
    });
    loader->start();
}

void TarnSpeakerApp::_on_speakers_loaded(const std::vector<SpeakerRecord>& list, int encoded,
                                         const QString& program_id) {
    _hide_loading();
    load_pending_ = false;
    _current_program_id = program_id;
    changing_to_.reset();
    failed_change_.reset();
    last_load_error_.clear();
    speakers = list;
    if (detection_worker) detection_worker->set_engine(loader->engine());

    program_name_ = program_name(loader->program(), program_id);
    encoding_count_ = encoded;
    program_label->setText(program_name_);
    _show_speaker_summary();
    load_btn->setEnabled(true);
    start_btn->setEnabled(true);
    speaker_count_label->setText(QString::number(speakers.size()));

    QStringList names;
    for (const auto& s : speakers) names << QString::fromStdString(text_field(s, "name"));
    _log("Programm: " + program_name_, "success");
    _log(QString("%1 Speaker geladen: %2").arg(speakers.size()).arg(names.join(", ")), "success");
    _log(QString("%1 Face-Encodings bereit").arg(encoded), "info");
    _rebuild_speaker_rows();

    if (poller && poller->is_running()) {
        poller->set_current(program_id.toStdString());
    } else {
        _start_poller();
    }
    release_free_memory();
}

void TarnSpeakerApp::_show_speaker_summary() {
    speakers_status->setStyleSheet(status_style(TARN_MUTED));
    speakers_status->setText(QString::fromUtf8("%1 Speaker \u00b7 %2 encodings").arg(speakers.size()).arg(encoding_count_));
}

void TarnSpeakerApp::_rebuild_speaker_rows() {
    _speaker_rows.clear();
    // Everything but the trailing stretch goes.
    while (speaker_list_layout->count() > 1) {
        QLayoutItem* item = speaker_list_layout->takeAt(0);
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    for (const auto& s : speakers) {
        const QString uid = QString::fromStdString(text_field(s, "uid"));
        auto* row = new SpeakerAvatarRow(uid, QString::fromStdString(text_field(s, "name")),
                                         QString::fromStdString(text_field(s, "photo_url")));
        row->set_detected(std::nullopt);
        _speaker_rows[uid] = row;
        speaker_list_layout->insertWidget(speaker_list_layout->count() - 1, row);
    }
}

void TarnSpeakerApp::_on_speakers_error(const QString& message) {
    _hide_loading();
    load_pending_ = false;
    load_btn->setEnabled(true);
    // A retried reload that fails as before has nothing new to say.
    const bool repeated = changing_to_ && changing_to_ == failed_change_ && message == last_load_error_;
    if (message == "NO_PROGRAM") {
        speakers_status->setStyleSheet(status_style(WARNING));
        speakers_status->setText(QString::fromUtf8("\u26a0 Kein aktives Programm"));
        program_label->setText("Kein Programm aktiv");
        if (!repeated) _log("Kein aktives Programm.", "warning");
    } else {
        speakers_status->setStyleSheet(status_style(ERROR));
        speakers_status->setText("Fehler");
        if (!repeated) _log("Fehler: " + message.left(60), "error");
    }
    // A reload after a programme change that failed (the service away for a
    // moment) is tried again: the poller, told the programme still in use,
    // reports the change once more at its next poll.
    if (changing_to_ && poller && poller->is_running()) {
        poller->set_current(_current_program_id ? _current_program_id->toStdString() : std::string());
        failed_change_ = changing_to_;
    }
    changing_to_.reset();
    last_load_error_ = message;
}

void TarnSpeakerApp::_start_poller() {
    const std::string stage = config.get_string("stage_id");
    if (!bubble || stage.empty()) return;
    _drop_poller();
    // Below a second the service would be asked in a busy loop.
    const long long interval = std::max(1000LL, config.get_int("program_poll_interval_ms", 10000));
    poller = std::make_unique<ProgramPoller>(bubble, stage, static_cast<int>(std::min(interval, 86400000LL)));
    if (_current_program_id) poller->set_current(_current_program_id->toStdString());
    // A dropped poller's queued reports concern another stage: dropped too.
    const int run = poll_run_;
    connect(poller.get(), &ProgramPoller::program_changed, this, [this, run](const QString& id) {
        if (run == poll_run_) _on_program_changed(id);
    });
    connect(poller.get(), &ProgramPoller::no_program, this, [this, run] {
        if (run == poll_run_) _on_no_program();
    });
    connect(poller.get(), &ProgramPoller::program_resumed, this, [this, run](const QString& id) {
        if (run == poll_run_) _on_program_resumed(id);
    });
    poller->start();
}

void TarnSpeakerApp::_drop_poller() {
    if (!poller) return;
    ++poll_run_;
    disconnect(poller.get(), nullptr, this, nullptr);
    poller->request_stop();
    retire_thread(std::move(poller));
}

void TarnSpeakerApp::_on_program_changed(const QString& program_id) {
    if (failed_change_ != program_id) {
        _log(QString::fromUtf8("Programmwechsel erkannt \u2014 lade neues Programm..."), "warning");
    }
    changing_to_ = program_id;
    program_label->setText(QString::fromUtf8("Lädt..."));
    _start_loader();
    current_speaker_label->setText(QString::fromUtf8("\u2014"));
    if (detection_worker) {
        if (auto engine = detection_worker->engine()) engine->clear_last_speaker();
    }
}

void TarnSpeakerApp::_on_no_program() {
    program_label->setText("Kein Programm aktiv");
    speakers_status->setStyleSheet(status_style(WARNING));
    speakers_status->setText(QString::fromUtf8("\u26a0 Kein aktives Programm"));
}

void TarnSpeakerApp::_on_program_resumed(const QString& program_id) {
    // Only the loaded programme's labels can come back; a load under way
    // sets its own.
    if (_current_program_id != program_id || program_label->text() != "Kein Programm aktiv") return;
    program_label->setText(program_name_);
    _show_speaker_summary();
}

}  // namespace tarn
