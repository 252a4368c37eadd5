#include "session/stage_session.h"

#include "common/settings.h"
#include "common/system_calls.h"
#include "common/text.h"
#include "common/thread_retire.h"
#include "data/speaker_loader.h"
#include "recognition/detection_worker.h"
#include "session/graphics_feed.h"
#include "session/stage_publisher.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QStringList>
#include <QTime>

namespace tarn {

namespace {

QString percent_text(double confidence) { return QString::asprintf("%.0f%%", confidence * 100); }

QString mode_text(bool lip_detection) { return lip_detection ? "Spracherkennung" : "Gesichtserkennung"; }

}  // namespace

QString program_display_name(const Json& record, const QString& program_id) {
    for (const char* key : {"Program_name_public", "Program name"}) {
        const QString name = QString::fromStdString(text_field(record, key));
        if (!name.isEmpty()) return name;
    }
    return program_id.left(20);
}

StageSession::StageSession(AppConfig& config, ServiceEnvironment service, QObject* parent)
    : QObject(parent), config_(config), service_(std::move(service)) {
    qRegisterMetaType<ProgramPhase>();
    // While detection runs, a camera that has sent nothing for a while is
    // said as such, also when its read hangs and no failure is reported.
    camera_check_.setInterval(500);
    connect(&camera_check_, &QTimer::timeout, this, &StageSession::check_camera);
}

StageSession::~StageSession() { shut_down(); }

void StageSession::start_graphics_feed() {
    const long long port = setting(config_, settings::graphics_feed_port);
    if (port <= 0 || feed_) return;
    feed_ = std::make_unique<GraphicsFeed>();
    const QString file = QString::fromStdString(setting(config_, settings::graphics_feed_file));
    const QString failure = feed_->start(static_cast<int>(port), file);
    if (!failure.isEmpty()) {
        emit log_msg(QString::fromUtf8("Grafik-Feed nicht gestartet (Port %1): %2").arg(port).arg(failure), "warning");
        feed_.reset();
        return;
    }
    emit log_msg(QString("Grafik-Feed: http://127.0.0.1:%1/speaker").arg(port), "info");
    if (!feed_->file_error().isEmpty()) {
        emit log_msg("Grafik-Feed-Datei nicht geschrieben: " + feed_->file_error(), "warning");
    }
}

void StageSession::feed_speaker() {
    if (!feed_) return;
    std::optional<FeedSpeaker> speaker;
    if (current_) {
        QString photo_url;
        if (loaded_) {
            for (const auto& record : loaded_->speakers) {
                if (QString::fromStdString(text_field(record, "uid")) == current_->uid) {
                    photo_url = QString::fromStdString(text_field(record, "photo_url"));
                }
            }
        }
        speaker = FeedSpeaker{current_->uid,
                              current_->name,
                              photo_url,
                              QString::fromStdString(config_.get_string("stage_name")),
                              loaded_ ? loaded_->program_name : QString(),
                              current_->since};
    }
    const QString failure = feed_->set_speaker(speaker);
    if (!failure.isEmpty()) emit log_msg("Grafik-Feed-Datei nicht geschrieben: " + failure, "warning");
}

void StageSession::end_segment() {
    timeline_.stage_cleared(QDateTime::currentDateTime());
    emit timeline_changed();
}

std::string StageSession::stage_id() const { return config_.get_string("stage_id"); }

bool StageSession::save_config() {
    try {
        tarn::save_config(config_);
        return true;
    } catch (const std::exception& e) {
        // The choice still holds for this run; the operator must know that
        // it will not survive a restart.
        emit log_msg("Einstellungen konnten nicht gespeichert werden: " + QString::fromStdString(e.what()), "error");
        return false;
    }
}

// ---- The data service ----------------------------------------------------

bool StageSession::ensure_client() {
    if (client_) return true;
    const std::string url = config_.get_string("proxy_url");
    if (url.empty() || url.find("DEINE-API-ID") != std::string::npos) {
        emit log_msg("Proxy URL nicht konfiguriert.", "error");
        return false;
    }
    emit log_msg("Verbinde mit tarn Server...", "info");
    // Never printed: only that it is not used.
    if (!clean_api_key(config_.get_string("api_key"))) {
        emit log_msg(QString::fromUtf8("API-Schlüssel enthält Steuerzeichen und wird nicht gesendet."), "error");
    }
    BubbleClientOptions options;
    options.api_key = config_.get_string("api_key");
    options.timeout_ms = service_.timeout_ms;
    options.ca_file = service_.ca_file;
    // Every exchange, from whichever thread, reaches the session on its own
    // thread; the client outlives the session in threads that are still
    // ending.
    QPointer<StageSession> self(this);
    options.on_exchange = [self](const std::string& failure) {
        post_to_app([self, failure] {
            if (self) self->on_exchange(failure);
        });
    };
    client_ = std::make_shared<BubbleClient>(url, options);
    emit service_state_changed();
    return true;
}

void StageSession::on_exchange(const std::string& failure) {
    // Said once per outage, not at every poll while it lasts. An outage ends
    // with a few answers in a row: a service that answers the poll but fails
    // every load is still failing.
    if (!failure.empty()) {
        service_answers_ = 0;
        if (!service_failing_) {
            service_failing_ = true;
            emit log_msg("Datenservice-Fehler: " + first_characters(QString::fromStdString(failure), 100), "error");
        }
    } else if (service_failing_ && ++service_answers_ >= 3) {
        service_failing_ = false;
        emit log_msg("Datenservice wieder erreichbar.", "success");
    }
    emit service_state_changed();
}

std::shared_ptr<StagePublisher> StageSession::publisher() {
    if (!publisher_ || publisher_->stage_id != stage_id()) {
        if (publisher_) publisher_->close();
        publisher_ = std::make_shared<StagePublisher>(client_, stage_id());
    }
    return publisher_;
}

// ---- Event and stage ------------------------------------------------------

void StageSession::choose_event(const EventChoice& choice) {
    // Polling and publishing need the stage's id: a choice without one
    // changes nothing.
    if (choice.stage_id.empty()) {
        emit log_msg(QString::fromUtf8("Keine Bühne ausgewählt."), "error");
        return;
    }
    const bool other_stage = choice.stage_id != stage_id();
    config_.set("event_id", choice.event_id);
    config_.set("event_name", choice.event_name);
    config_.set("stage_id", choice.stage_id);
    config_.set("stage_name", choice.stage_name);
    save_config();
    if (other_stage) end_stage_run();
    emit event_changed();
    emit log_msg("Event: " + QString::fromStdString(choice.event_name), "success");
    emit log_msg(QString::fromUtf8("Bühne: ") + QString::fromStdString(choice.stage_name), "success");
    load_speakers();
}

void StageSession::keep_event() {
    if (stage_id().empty()) return;
    emit event_changed();
    emit log_msg("Event beibehalten: " + QString::fromStdString(config_.get_string("event_name")), "info");
}

// Nothing of the previous stage's run may reach the new stage: detection
// ends, its publisher refuses from now on, the programme and its speakers
// go, and whatever the old run still has under way is dropped.
void StageSession::end_stage_run() {
    if (worker_) {
        retire_worker();
        emit log_msg(QString::fromUtf8("Detection gestoppt: andere Bühne gewählt."), "warning");
        emit detection_state_changed();
    }
    end_segment();
    if (publisher_) publisher_->close();
    publisher_.reset();
    drop_poller();
    load_job_.cancel();
    clear_job_.cancel();
    manual_job_.cancel();
    changing_to_.reset();
    failed_change_.reset();
    last_load_error_.clear();
    const bool had_speakers = loaded_.has_value();
    loaded_.reset();
    publish_failing_ = false;
    if (current_) {
        current_.reset();
        emit current_speaker_changed();
        feed_speaker();
    }
    emit assignments_changed(false);
    set_program(ProgramPhase::None);
    if (had_speakers) emit speakers_changed();
}

// ---- Speaker loading and programme polling ------------------------------

void StageSession::load_speakers() {
    if (!ensure_client()) return;
    if (stage_id().empty()) {
        emit log_msg(QString::fromUtf8("Keine Bühne ausgewählt."), "error");
        return;
    }
    emit log_msg(QString::fromUtf8("Lade Programm für Bühne %1...")
                     .arg(QString::fromStdString(config_.get_string("stage_name"))),
                 "info");
    changing_to_.reset();
    failed_change_.reset();
    set_program(ProgramPhase::Loading);
    start_load(LoadKind::Operator);
}

void StageSession::start_load(LoadKind kind) {
    SpeakerLoader loader(client_, stage_id(), setting(config_, settings::confidence_threshold),
                         setting(config_, settings::cooldown_seconds));
    loader.encoding_options.download_timeout_ms = service_.timeout_ms;
    loader.encoding_options.ca_file = service_.ca_file;
    // Only the load started last is heard: an older one that still runs
    // ends on its own, and its result would show a programme that has been
    // replaced.
    load_job_ = start_job<SpeakerLoad>(
        this, "SpeakerLoader", [loader](const JobControl& control) { return loader.run(&control); },
        [this, kind](SpeakerLoad load) { on_load(std::move(load), kind); },
        [this, kind](const QString& error) {
            SpeakerLoad failed;
            failed.reason = error.toStdString();
            on_load(std::move(failed), kind);
        });
}

void StageSession::on_load(SpeakerLoad load, LoadKind kind) {
    if (load.outcome == SpeakerLoad::Outcome::Loaded) {
        const QString program_id = QString::fromStdString(load.program_id);
        loaded_ = LoadedProgram{stage_id(),
                                program_id,
                                program_display_name(load.program, program_id),
                                std::move(load.speakers),
                                load.encoded,
                                load.engine,
                                std::move(load.pictures)};
        changing_to_.reset();
        failed_change_.reset();
        last_load_error_.clear();
        if (worker_) worker_->set_engine(loaded_->engine);
        set_program(ProgramPhase::Loaded);
        QStringList names;
        for (const auto& s : loaded_->speakers) names << QString::fromStdString(text_field(s, "name"));
        emit log_msg("Programm: " + loaded_->program_name, "success");
        emit log_msg(QString("%1 Speaker geladen: %2").arg(loaded_->speakers.size()).arg(names.join(", ")), "success");
        emit log_msg(QString("%1 Face-Encodings bereit").arg(loaded_->encoded), "info");
        emit speakers_changed();
        emit assignments_changed(false);
        if (poller_ && poller_->is_running()) {
            poller_->set_current(load.program_id);
        } else {
            start_poller();
        }
        release_free_memory();
        return;
    }
    const bool change = kind == LoadKind::Change;
    const QString reason = QString::fromStdString(load.reason);
    // A retried reload that fails as before has nothing new to say.
    const bool repeated = change && changing_to_ && changing_to_ == failed_change_ &&
                          (load.outcome == SpeakerLoad::Outcome::NoProgram ? QString("NoProgram") : reason) ==
                              last_load_error_;
    if (load.outcome == SpeakerLoad::Outcome::NoProgram) {
        if (!repeated) emit log_msg("Kein aktives Programm.", "warning");
        last_load_error_ = "NoProgram";
        set_program(ProgramPhase::NoProgram);
    } else {
        if (!repeated) emit log_msg("Fehler: " + reason.left(60), "error");
        last_load_error_ = reason;
        set_program(change ? ProgramPhase::ReloadFailed : ProgramPhase::LoadFailed, reason);
    }
    // Tried again at the next poll that still sees that item, without the
    // change's side effects.
    if (change) failed_change_ = changing_to_;
}

void StageSession::start_poller() {
    const std::string stage = stage_id();
    if (!client_ || stage.empty()) return;
    drop_poller();
    poller_ = std::make_unique<ProgramPoller>(client_, stage,
                                              static_cast<int>(setting(config_, settings::program_poll_interval_ms)));
    if (loaded_) poller_->set_current(loaded_->program_id.toStdString());
    connect(poller_.get(), &ProgramPoller::program_changed, this, &StageSession::on_program_changed);
    connect(poller_.get(), &ProgramPoller::program_unchanged, this, &StageSession::on_program_unchanged);
    connect(poller_.get(), &ProgramPoller::no_program, this, &StageSession::on_no_program);
    poller_->start();
}

void StageSession::drop_poller() {
    if (!poller_) return;
    poller_->stop();
    // Later: this may run inside one of its own reports.
    poller_.release()->deleteLater();
}

void StageSession::on_program_changed(const QString& program_id) {
    if (loaded_ && program_id == loaded_->program_id) {
        // Back to the item that is loaded: nothing to load, and the panel
        // shows it again.
        load_job_.cancel();
        changing_to_.reset();
        failed_change_.reset();
        set_program(ProgramPhase::Loaded);
        return;
    }
    if (failed_change_ == program_id) {
        on_program_unchanged(program_id);
        return;
    }
    emit log_msg(QString::fromUtf8("Programmwechsel erkannt \u2014 lade neues Programm..."), "warning");
    changing_to_ = program_id;
    failed_change_.reset();
    set_program(ProgramPhase::Changing);
    start_load(LoadKind::Change);
    if (current_ && current_->name_shown) {
        current_->name_shown = false;
        emit current_speaker_changed();
    }
    // The next recognised speaker is published under the new item, also
    // when it is the same person.
    if (auto e = engine()) e->clear_last_speaker();
}

void StageSession::on_program_unchanged(const QString& program_id) {
    if (failed_change_ == program_id) {
        // The item whose load failed still runs: its load is tried again,
        // and only that.
        if (!load_job_.pending()) {
            changing_to_ = program_id;
            start_load(LoadKind::Change);
        }
        return;
    }
    // A moment without answer (a failed poll, a failed manual load) is over:
    // the loaded item runs.
    if (loaded_ && program_id == loaded_->program_id && program_.phase == ProgramPhase::NoProgram) {
        set_program(ProgramPhase::Loaded);
    }
}

void StageSession::on_no_program() {
    // A load under way says for itself what it found.
    if (load_job_.pending()) return;
    set_program(ProgramPhase::NoProgram);
}

void StageSession::set_program(ProgramPhase phase, const QString& reason) {
    const ProgramPhase before = program_.phase;
    const bool detection_changes = (before == ProgramPhase::Changing || before == ProgramPhase::ReloadFailed) !=
                                   (phase == ProgramPhase::Changing || phase == ProgramPhase::ReloadFailed);
    program_ = {phase, reason};
    emit program_state_changed(before);
    if (worker_ && detection_changes) emit detection_state_changed();
}

// ---- Detection -----------------------------------------------------------

bool StageSession::detection_running() const { return worker_ && worker_->isRunning(); }

DetectionPhase StageSession::detection_phase() const {
    if (!worker_) return ever_started_ ? DetectionPhase::Stopped : DetectionPhase::Idle;
    if (!camera_delivering_) return DetectionPhase::NoCameraPicture;
    if (publish_failing_) return DetectionPhase::PublishFailing;
    if (!worker_->engine()) return DetectionPhase::WaitingForSpeakers;
    if (program_.phase == ProgramPhase::Changing || program_.phase == ProgramPhase::ReloadFailed) {
        return DetectionPhase::RunningOnPrevious;
    }
    return DetectionPhase::Running;
}

void StageSession::toggle_detection() {
    // A worker that ended by itself counts as stopped.
    if (detection_running()) {
        stop_detection();
    } else {
        start_detection();
    }
}

void StageSession::start_detection() {
    if (!ensure_client()) return;
    retire_worker();  // one that ended on its own
    const bool lip = setting(config_, settings::lip_detection);
    const long long interval = setting(config_, settings::detection_interval_ms);
    worker_ = std::make_unique<DetectionWorker>(publisher(), stage_id(), static_cast<int>(interval), lip,
                                                setting(config_, settings::lip_threshold));
    if (loaded_) worker_->set_engine(loaded_->engine);
    const double scale = detection_scale_setting(config_);
    worker_->set_detection_scale(scale);
    // The run's signals reach the session through a guard of its own:
    // dropped with the run, so a stopped worker's queued reports are never
    // heard.
    worker_guard_ = std::make_unique<QObject>();
    QObject* guard = worker_guard_.get();
    DetectionWorker* w = worker_.get();
    connect(w, &DetectionWorker::speaker_found, guard,
            [this](const QString& uid, const QString& name, double c) { on_speaker_found(uid, name, c); });
    connect(w, &DetectionWorker::analysed, guard, [this, w] {
        auto faces = w->take_detections();
        if (!faces) return;
        ++analyses_;
        emit detections_ready(*faces);
    });
    connect(w, &DetectionWorker::publish_state, guard, [this](bool published) { on_publish_state(published); });
    connect(w, &DetectionWorker::unknown_detected, guard, [this](int count) { emit unknown_count_changed(count); });
    connect(w, &DetectionWorker::log_msg, guard,
            [this](const QString& m, const QString& level) { emit log_msg(m, level); });
    connect(w, &DetectionWorker::analysis_failed, guard, [this, w](const QString& error) {
        // Retiring deletes the guard this call runs on: done right after it.
        QMetaObject::invokeMethod(
            this,
            [this, w, error] {
                if (worker_.get() != w) return;
                retire_worker();
                emit detection_state_changed();
                emit log_msg("Detection gestoppt: " + error, "error");
                end_segment();
            },
            Qt::QueuedConnection);
    });
    ever_started_ = true;
    if (!first_started_.isValid()) first_started_ = QDateTime::currentDateTime();
    publish_failing_ = false;
    // A camera that never sent a frame gets the same grace as one that
    // paused.
    if (!last_frame_.isValid()) last_frame_.start();
    camera_check_.start();
    w->start();
    emit detection_state_changed();
    emit assignments_changed(has_manual_assignments());
    const QString threshold = QString::fromStdString(
        AppConfig::Value(setting(config_, settings::confidence_threshold)).dump());
    emit log_msg(QString("Detection gestartet (%1, %2ms, Threshold %3)").arg(mode_text(lip)).arg(interval).arg(threshold),
                 "success");
    if (scale != DEFAULT_DETECTION_SCALE) {
        emit log_msg(QString("Detection-Skalierung: %1 (Gesichter ab ca. %2 px Breite)")
                         .arg(QString::fromStdString(AppConfig::Value(scale).dump()))
                         .arg(std::lround(80 / scale)),
                     "info");
    }
}

void StageSession::stop_detection() {
    retire_worker();
    emit detection_state_changed();
    emit log_msg("Gestoppt.", "info");
    // The stage's speaker on the service stays, and so does the feed's; the
    // timeline records only what detection followed.
    end_segment();
}

void StageSession::retire_worker() {
    camera_check_.stop();
    worker_guard_.reset();
    if (!worker_) return;
    // It ends on its own after the analysis under way; nothing of it reaches
    // the session any more, and it publishes nothing more.
    worker_->request_stop();
    retire_thread(std::move(worker_));
}

void StageSession::push_frame(const cv::Mat& frame) {
    last_frame_.start();
    if (worker_ && worker_->isRunning()) worker_->push_frame(frame);
    if (!camera_delivering_) set_camera_delivering(true);
}

void StageSession::set_camera_delivering(bool delivering) {
    if (delivering == camera_delivering_) return;
    camera_delivering_ = delivering;
    if (worker_) emit detection_state_changed();
}

void StageSession::check_camera() {
    if (camera_delivering_ &&
        (!last_frame_.isValid() || last_frame_.elapsed() > DetectionWorker::MAX_FRAME_AGE_MS)) {
        set_camera_delivering(false);
    }
}

void StageSession::apply_settings() {
    if (!worker_) return;
    worker_->set_lip_detection(setting(config_, settings::lip_detection));
    worker_->set_lip_threshold(setting(config_, settings::lip_threshold));
}

void StageSession::on_publish_state(bool published) {
    publish_failing_ = !published;
    if (!published) {
        emit log_msg(
            QString::fromUtf8("Speaker konnte nicht gesetzt werden \u2014 neuer Versuch bei der nächsten Erkennung."),
            "warning");
    }
    emit detection_state_changed();
}

// ---- The current speaker -------------------------------------------------

void StageSession::on_speaker_found(const QString& uid, const QString& name, double confidence) {
    // The display follows what the service holds: a publication that a
    // later clear or publication has replaced there is not shown.
    if (publisher_ && publisher_->accepted() != uid.toStdString()) return;
    show_speaker(uid, name, confidence);
}

void StageSession::show_speaker(const QString& uid, const QString& name, double confidence) {
    const bool is_new = !current_ || current_->uid != uid;
    const QDateTime now = QDateTime::currentDateTime();
    current_ = CurrentSpeaker{uid, name, confidence, is_new ? now : current_->since, true};
    timeline_.speaker_published(uid, name, loaded_ ? loaded_->program_name : QString(),
                                QString::fromStdString(config_.get_string("stage_name")), confidence, now);
    emit current_speaker_changed();
    emit timeline_changed();
    feed_speaker();
    const QString time = QTime::currentTime().toString("HH:mm:ss");
    const QString percent = percent_text(confidence);
    emit log_msg(is_new ? QString("[%1] Speaker erkannt: %2 (%3)").arg(time, name, percent)
                        : QString("[%1] %2 (%3)").arg(time, name, percent),
                 "success");
}

void StageSession::clear_speaker() {
    if (!client_ || stage_id().empty()) return;
    // The request runs beside the session, in turn with detection's
    // publications; the display follows once the service has answered (or
    // not).
    clear_job_ = start_job<std::uint64_t>(
        this, "clear_active_speaker", [publisher = publisher()](const JobControl&) { return publisher->clear(); },
        [this](std::uint64_t accepted_then) { finish_clear(accepted_then); },
        [this](const QString&) { finish_clear(0); });
}

void StageSession::finish_clear(std::uint64_t accepted_then) {
    if (auto e = engine()) e->clear_last_speaker();
    // A speaker published after the clear is what the stage shows now.
    const bool published_since = publisher_ && accepted_then > 0 && publisher_->accepted_count() > accepted_then;
    if (!published_since) {
        if (current_) {
            current_.reset();
            emit current_speaker_changed();
        }
        end_segment();
        feed_speaker();
    }
    emit log_msg(QString::fromUtf8("Speaker gelöscht."), "info");
}

void StageSession::assign_manually(const QString& uid, const QString& name) {
    emit assignments_changed(true);
    if (!ensure_client() || stage_id().empty()) return;
    const std::shared_ptr<FaceEngine> assigned_in = engine();
    manual_job_ = start_job<bool>(
        this, "manual assignment",
        [publisher = publisher(), uid = uid.toStdString()](const JobControl&) {
            return publisher->set_active_speaker(publisher->stage_id, uid);
        },
        [this, uid, name, assigned_in](bool published) {
            if (!published) {
                // The worker may publish the speaker itself once it sees them.
                if (assigned_in) assigned_in->clear_last_speaker();
                on_publish_state(false);
                return;
            }
            if (publish_failing_) on_publish_state(true);
            if (!publisher_ || publisher_->accepted() == uid.toStdString()) show_speaker(uid, name, 1.0);
            emit log_msg(QString("Manuell zugewiesen: %1 (Session only)").arg(name), "success");
        },
        [this, assigned_in](const QString&) {
            if (assigned_in) assigned_in->clear_last_speaker();
            on_publish_state(false);
        });
}

void StageSession::reset_assignments() {
    if (auto e = engine()) e->reset_session_overrides();
    emit assignments_changed(false);
    emit log_msg(QString::fromUtf8("Manuelle Zuordnungen zurückgesetzt."), "info");
}

bool StageSession::has_manual_assignments() const {
    const auto e = engine();
    return e && e->has_session_changes();
}

std::shared_ptr<FaceEngine> StageSession::engine() const {
    if (worker_) return worker_->engine();
    return loaded_ ? loaded_->engine : nullptr;
}

std::vector<Descriptor> StageSession::get_unknown_faces() const {
    return worker_ ? worker_->get_unknown_faces() : std::vector<Descriptor>{};
}

std::vector<double> StageSession::analysis_times_ms() const {
    return worker_ ? worker_->analysis_times_ms() : std::vector<double>{};
}

void StageSession::shut_down(int wait_ms) {
    if (feed_) feed_->stop();
    camera_check_.stop();
    worker_guard_.reset();
    drop_poller();
    load_job_.cancel();
    clear_job_.cancel();
    manual_job_.cancel();
    if (publisher_) publisher_->close();
    if (!worker_) return;
    worker_->request_stop();
    worker_->wait(QDeadlineTimer(wait_ms));
    retire_thread(std::move(worker_));
}

}  // namespace tarn
