#include "session/stage_session.h"

#include "common/settings.h"
#include "common/system_calls.h"
#include "common/text.h"
#include "common/thread_retire.h"
#include "data/speaker_loader.h"
#include "recognition/detection_worker.h"
#include "outputs/output_hub.h"
#include "outputs/output_photo.h"
#include "session/graphics_feed.h"

#include <QDeadlineTimer>
#include <QPointer>

#include <algorithm>

namespace tarn {

namespace {

// Polling and publishing need the stage's id.
const char* const NO_STAGE = "Keine Bühne ausgewählt.";

}  // namespace

StageSession::StageSession(Configuration& config, ServiceEnvironment service, QObject* parent)
    : QObject(parent), config_(config), service_(std::move(service)) {
    connect(&config_, &Configuration::settings_changed, this, &StageSession::on_settings_changed);
    // While detection runs, a camera that has sent nothing for a while is
    // said as such, also when its read hangs and no failure is reported.
    camera_check_.setInterval(500);
    connect(&camera_check_, &QTimer::timeout, this, &StageSession::check_camera);
    targets_ = std::make_unique<OutputHub>();
    connect(targets_.get(), &OutputHub::log_msg, this, &StageSession::log_msg);
    // Once whoever follows the log listens: an entry that makes no target is said there.
    QTimer::singleShot(0, this, [this] { targets_->configure(setting(config_, settings::outputs)); });
}

StageSession::~StageSession() { shut_down(); }

void StageSession::start_graphics_feed() {
    const long long port = setting(config_, settings::graphics_feed_port);
    if (port <= 0 || feed_) return;
    feed_ = std::make_unique<GraphicsFeed>();
    const QString file = QString::fromStdString(setting(config_, settings::graphics_feed_file));
    const Result<void> started = feed_->start(static_cast<int>(port), file, feed_origins(config_));
    if (!started) {
        emit log_msg(QString::fromUtf8("Grafik-Feed nicht gestartet (Port %1): %2")
                         .arg(port)
                         .arg(QString::fromStdString(started.error())),
                     LogLevel::Warning);
        feed_.reset();
        return;
    }
    emit log_msg(QString("Grafik-Feed: http://127.0.0.1:%1/speaker").arg(port), LogLevel::Info);
    if (!feed_->file_error().isEmpty()) {
        emit log_msg("Grafik-Feed-Datei nicht geschrieben: " + feed_->file_error(), LogLevel::Warning);
    }
}

void StageSession::feed_speaker() {
    if (!feed_) return;
    std::optional<FeedSpeaker> speaker;
    if (const OnAirRecord* record = on_air(); record && record->speaker_on_air()) {
        const StageIntent& on = *record->accepted;
        speaker = FeedSpeaker{on.uid,          on.name,
                              on.photo_url,    QString::fromStdString(setting(config_, settings::stage_name)),
                              on.program_name, record->since};
    }
    if (feed_->speaker() == speaker) return;
    if (const Result<void> written = feed_->set_speaker(speaker); !written) {
        emit log_msg("Grafik-Feed-Datei nicht geschrieben: " + QString::fromStdString(written.error()),
                     LogLevel::Warning);
    }
}

void StageSession::push_outputs() {
    OutputChange change;
    if (const OnAirRecord* record = on_air(); record && record->speaker_on_air()) {
        const StageIntent& on = *record->accepted;
        change.on_air = true;
        change.uid = on.uid;
        change.name = on.name;
        change.programme = on.program_name;
        change.photo_url = on.photo_url;
        change.since = record->since;
        change.stage = QString::fromStdString(setting(config_, settings::stage_name));
        change.feed_json = feed_json(
            FeedSpeaker{change.uid, change.name, change.photo_url, change.stage, change.programme, change.since});
    }
    // The record changes for more than who is on air (notes, retries).
    if (change.feed_json == targets_said_) return;
    targets_said_ = change.feed_json;
    const LoadedProgram* item = loaded();
    const std::string photo = change.photo_url.toStdString();
    if (change.on_air && item && targets_->wants_photo_files() && item->pictures.count(photo)) {
        change.photo_file = write_output_photo(change.uid, item->pictures.at(photo)).value_or(QString());
    }
    targets_->publish(std::move(change));
}

void StageSession::end_segment() {
    timeline_.stage_cleared(QDateTime::currentDateTime());
    emit timeline_changed();
}

std::string StageSession::stage_id() const { return setting(config_, settings::stage_id); }

bool StageSession::save_config() {
    const Result<void> saved = config_.save();
    // The choice still holds for this run; the operator must know that it
    // will not survive a restart.
    if (!saved)
        emit log_msg("Einstellungen konnten nicht gespeichert werden: " + QString::fromStdString(saved.error()),
                     LogLevel::Error);
    return saved.ok();
}

// ---- The data service ----------------------------------------------------

bool StageSession::ensure_client() {
    if (client_) return true;
    const std::string url = setting(config_, settings::proxy_url);
    if (url.empty() || url.find("DEINE-API-ID") != std::string::npos) {
        emit log_msg("Proxy URL nicht konfiguriert.", LogLevel::Error);
        return false;
    }
    emit log_msg("Verbinde mit tarn Server...", LogLevel::Info);
    // Never printed: only that it is not used.
    if (!clean_api_key(setting(config_, settings::api_key))) {
        emit log_msg(QString::fromUtf8("API-Schlüssel enthält Steuerzeichen und wird nicht gesendet."),
                     LogLevel::Error);
    }
    BubbleClientOptions options;
    options.api_key = setting(config_, settings::api_key);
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
            emit log_msg("Datenservice-Fehler: " + first_characters(QString::fromStdString(failure), 100),
                         LogLevel::Error);
        }
    } else if (service_failing_ && ++service_answers_ >= 3) {
        service_failing_ = false;
        emit log_msg("Datenservice wieder erreichbar.", LogLevel::Success);
    }
    emit service_state_changed();
}

StageOutput* StageSession::output() {
    if (output_ && output_->stage_id == stage_id()) return output_;
    close_output();
    std::unique_ptr<StageOutput>& slot = outputs_[stage_id()];
    if (slot) {
        slot->reopen();
    } else {
        OutputTiming timing = service_.output;
        if (timing.settle_ms <= 0) timing.settle_ms = static_cast<int>(service_.timeout_ms);
        slot = std::make_unique<StageOutput>(client_, stage_id(),
                                             QString::fromStdString(setting(config_, settings::stage_name)), timing);
        StageOutput* made = slot.get();
        connect(made, &StageOutput::log_msg, this, &StageSession::log_msg);
        connect(made, &StageOutput::answered, this, &StageSession::publication_answered);
        // A stage left behind still logs what came of its last wish, and
        // nothing more reaches this run's display.
        connect(made, &StageOutput::accepted, this, [this, made](const StageIntent& intent) {
            if (made == output_) on_accepted(intent);
        });
        connect(made, &StageOutput::changed, this, [this, made] {
            if (made == output_) on_output_changed();
        });
    }
    output_ = slot.get();
    return output_;
}

// The stage left behind still gets what the operator asked for a moment
// before (a clear), within a bound.
void StageSession::close_output() {
    if (!output_) return;
    output_->close(CLOSE_BOUND_MS);
    output_ = nullptr;
    on_output_changed();
}

const OnAirRecord* StageSession::on_air() const {
    const auto it = outputs_.find(stage_id());
    return it == outputs_.end() ? nullptr : &it->second->record();
}

QString StageSession::on_air_note() const {
    const OnAirRecord* record = on_air();
    return record ? tarn::on_air_note(*record) : QString();
}

bool StageSession::quiet() const {
    for (const auto& [stage, out] : outputs_) {
        if (!out->idle()) return false;
    }
    return !(follower_ && follower_->busy());
}

// ---- Event and stage ------------------------------------------------------

void StageSession::choose_event(const EventChoice& choice) {
    // A choice without a stage's id changes nothing.
    if (choice.stage_id.empty()) {
        emit log_msg(QString::fromUtf8(NO_STAGE), LogLevel::Error);
        return;
    }
    const bool other_stage = choice.stage_id != stage_id();
    set_setting(config_, settings::event_id, choice.event_id);
    set_setting(config_, settings::event_name, choice.event_name);
    set_setting(config_, settings::stage_id, choice.stage_id);
    set_setting(config_, settings::stage_name, choice.stage_name);
    save_config();
    if (other_stage) {
        end_stage_run();
        // A stage of this run chosen again: its output goes on where it was.
        if (outputs_.count(stage_id())) output();
        on_output_changed();
    }
    emit event_changed();
    emit log_msg("Event: " + QString::fromStdString(choice.event_name), LogLevel::Success);
    emit log_msg(QString::fromUtf8("Bühne: ") + QString::fromStdString(choice.stage_name), LogLevel::Success);
    load_speakers();
}

void StageSession::keep_event() {
    if (stage_id().empty()) return;
    emit event_changed();
    emit log_msg("Event beibehalten: " + QString::fromStdString(setting(config_, settings::event_name)),
                 LogLevel::Info);
}

// Nothing of the previous stage's run may reach the new stage: detection
// ends, the old stage's output takes no more intents, the programme and its
// speakers go, and whatever the old run still has under way is dropped.
void StageSession::end_stage_run() {
    if (worker_) {
        retire_worker();
        emit log_msg(QString::fromUtf8("Detection gestoppt: andere Bühne gewählt."), LogLevel::Warning);
        emit detection_state_changed();
    }
    end_segment();
    close_output();
    const bool had_speakers = loaded() != nullptr;
    drop_follower();
    emit assignments_changed(false);
    if (had_speakers) emit speakers_changed();
}

// ---- Speaker loading and programme following -----------------------------

void StageSession::load_speakers() {
    if (!ensure_client()) return;
    if (stage_id().empty()) {
        emit log_msg(QString::fromUtf8(NO_STAGE), LogLevel::Error);
        return;
    }
    emit log_msg(QString::fromUtf8("Lade Programm für Bühne %1...")
                     .arg(QString::fromStdString(setting(config_, settings::stage_name))),
                 LogLevel::Info);
    if (!follower_) make_follower();
    follower_->load();
}

void StageSession::make_follower() {
    // Each load takes the settings of its moment.
    auto make_loader = [this] {
        SpeakerLoader loader(client_, stage_id(), setting(config_, settings::confidence_threshold),
                             setting(config_, settings::cooldown_seconds));
        loader.encoding_options.download_timeout_ms = service_.timeout_ms;
        loader.encoding_options.ca_file = service_.ca_file;
        return loader;
    };
    auto interval = [this] { return static_cast<int>(setting(config_, settings::program_poll_interval_ms)); };
    follower_ = std::make_unique<ProgramFollower>(client_, stage_id(), make_loader, interval);
    connect(follower_.get(), &ProgramFollower::log_msg, this, &StageSession::log_msg);
    connect(follower_.get(), &ProgramFollower::state_changed, this, &StageSession::on_program_state);
    connect(follower_.get(), &ProgramFollower::item_loaded, this, &StageSession::on_item_loaded);
    // The next recognised speaker is published under the new item, also
    // when it is the same person.
    connect(follower_.get(), &ProgramFollower::changing, this, [this] {
        if (auto e = engine()) e->clear_last_speaker();
    });
}

void StageSession::drop_follower() {
    if (!follower_) return;
    const ProgramPhase before = follower_->state().phase;
    follower_->stop();
    disconnect(follower_.get(), nullptr, this, nullptr);
    // Later: this may run inside one of its own reports.
    follower_.release()->deleteLater();
    on_program_state(before);
}

ProgramState StageSession::program_state() const { return follower_ ? follower_->state() : ProgramState{}; }

void StageSession::on_program_state(ProgramPhase before) {
    const ProgramPhase phase = program_state().phase;
    const auto on_previous = [](ProgramPhase p) {
        return p == ProgramPhase::Changing || p == ProgramPhase::ReloadFailed;
    };
    emit program_state_changed(before);
    if (worker_ && on_previous(before) != on_previous(phase)) emit detection_state_changed();
}

void StageSession::on_item_loaded() {
    const LoadedProgram* item = loaded();
    if (worker_) worker_->set_engine(item->engine);
    emit speakers_changed();
    emit assignments_changed(has_manual_assignments());
    release_free_memory();
}

// ---- Detection -----------------------------------------------------------

bool StageSession::detection_running() const { return worker_ && worker_->isRunning(); }

DetectionPhase StageSession::detection_phase() const {
    if (!worker_) return ever_started_ ? DetectionPhase::Stopped : DetectionPhase::Idle;
    if (!camera_delivering_) return DetectionPhase::NoCameraPicture;
    if (on_air() && on_air()->failing()) return DetectionPhase::PublishFailing;
    if (!worker_->engine()) return DetectionPhase::WaitingForSpeakers;
    const ProgramPhase program = program_state().phase;
    if (program == ProgramPhase::Changing || program == ProgramPhase::ReloadFailed) {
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
    // Proposals reach the session on its thread, and only those of the
    // worker running now.
    QPointer<StageSession> self(this);
    const int run = ++worker_run_;
    ProposalSink propose = [self, run](SpeakerProposal proposal) {
        post_to_app([self, run, proposal = std::move(proposal)] {
            if (self) self->on_proposal(run, proposal);
        });
    };
    worker_ = std::make_unique<DetectionWorker>(std::move(propose), static_cast<int>(interval), lip,
                                                setting(config_, settings::lip_threshold));
    if (const LoadedProgram* item = loaded()) {
        worker_->set_engine(item->engine);
        // The first speaker recognised is published as the first of a run,
        // also when the stage shows them still.
        item->engine->clear_last_speaker();
    }
    const double scale = setting(config_, settings::detection_scale);
    worker_->set_detection_scale(scale);
    // The run's signals reach the session through a guard of its own:
    // dropped with the run, so a stopped worker's queued reports are never
    // heard.
    worker_guard_ = std::make_unique<QObject>();
    QObject* guard = worker_guard_.get();
    DetectionWorker* w = worker_.get();
    connect(w, &DetectionWorker::analysed, guard, [this, w] {
        auto faces = w->take_detections();
        if (!faces) return;
        ++analyses_;
        emit detections_ready(*faces);
    });
    connect(w, &DetectionWorker::unknown_detected, guard, [this](int count) { emit unknown_count_changed(count); });
    connect(w, &DetectionWorker::analysis_failed, guard, [this, w](const QString& error) {
        // Retiring deletes the guard this call runs on: done right after it.
        QMetaObject::invokeMethod(
            this,
            [this, w, error] {
                if (worker_.get() != w) return;
                retire_worker();
                emit detection_state_changed();
                emit log_msg("Detection gestoppt: " + error, LogLevel::Error);
                end_segment();
            },
            Qt::QueuedConnection);
    });
    ever_started_ = true;
    if (!first_started_.isValid()) first_started_ = QDateTime::currentDateTime();
    // A camera that never sent a frame gets the same grace as one that
    // paused.
    if (!last_frame_.isValid()) last_frame_.start();
    camera_check_.start();
    w->start();
    emit detection_state_changed();
    emit assignments_changed(has_manual_assignments());
    const QString threshold =
        QString::fromStdString(AppConfig::Value(setting(config_, settings::confidence_threshold)).dump());
    emit log_msg(QString("Detection gestartet (%1, %2ms, Threshold %3)")
                     .arg(detection_mode_text(lip))
                     .arg(interval)
                     .arg(threshold),
                 LogLevel::Success);
    if (scale != DEFAULT_DETECTION_SCALE) {
        emit log_msg(QString("Detection-Skalierung: %1 (Gesichter ab ca. %2 px Breite)")
                         .arg(QString::fromStdString(AppConfig::Value(scale).dump()))
                         .arg(std::lround(80 / scale)),
                     LogLevel::Info);
    }
}

void StageSession::stop_detection() {
    retire_worker();
    emit detection_state_changed();
    emit log_msg("Gestoppt.", LogLevel::Info);
    // The stage's speaker on the service stays, and so does the feed's; the
    // timeline records only what detection followed.
    end_segment();
}

void StageSession::retire_worker() {
    camera_check_.stop();
    worker_guard_.reset();
    ++worker_run_;
    // What detection asked for and is not on the wire yet is not its wish
    // any more; a request on the wire finishes and is shown.
    if (output_) output_->withdraw_detection();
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
    if (camera_delivering_ && (!last_frame_.isValid() || last_frame_.elapsed() > DetectionWorker::MAX_FRAME_AGE_MS)) {
        set_camera_delivering(false);
    }
}

void StageSession::on_settings_changed() {
    targets_->configure(setting(config_, settings::outputs));
    if (!worker_) return;
    worker_->set_lip_detection(setting(config_, settings::lip_detection));
    worker_->set_lip_threshold(setting(config_, settings::lip_threshold));
}

// ---- The stage's speaker ---------------------------------------------------

StageIntent StageSession::intent_for(OnAirSource source, const QString& uid, const QString& name,
                                     double confidence) const {
    StageIntent intent;
    intent.source = source;
    intent.uid = uid;
    intent.name = name;
    intent.confidence = confidence;
    if (const LoadedProgram* item = loaded()) {
        intent.program_id = item->program_id;
        intent.program_name = item->program_name;
        intent.engine = item->engine;
        for (const auto& record : item->speakers) {
            if (QString::fromStdString(text_field(record, "uid")) == uid) {
                intent.photo_url = QString::fromStdString(text_field(record, "photo_url"));
            }
        }
    }
    return intent;
}

void StageSession::on_proposal(int run, const SpeakerProposal& proposal) {
    if (run != worker_run_ || !worker_) return;
    // Made with an engine that has been replaced since: its item is not the
    // one loaded, and the next analysis proposes with the new one.
    if (!loaded() || proposal.engine != loaded()->engine) return;
    // The output may have been told of the speaker in between (a manual
    // assignment accepted while this analysis ran).
    if (!proposal.engine->should_update({proposal.uid, proposal.name, proposal.confidence, 1, 0.0})) return;
    output()->propose(intent_for(OnAirSource::Detection, QString::fromStdString(proposal.uid),
                                 QString::fromStdString(proposal.name), proposal.confidence));
}

void StageSession::on_accepted(const StageIntent& intent) {
    // The engine's last speaker is what the stage shows: detection proposes
    // nobody the service already took, and anybody after a clear.
    if (intent.is_clear()) {
        if (auto e = engine()) e->clear_last_speaker();
    } else if (intent.engine) {
        intent.engine->confirm_update(intent.uid.toStdString());
    }
    if (!detection_running()) return;
    const QDateTime now = QDateTime::currentDateTime();
    if (intent.is_clear()) {
        timeline_.stage_cleared(now);
    } else {
        timeline_.speaker_published(intent.uid, intent.name, intent.program_name, output_->stage_name,
                                    intent.confidence, now);
    }
    emit timeline_changed();
}

void StageSession::on_output_changed() {
    std::optional<CurrentSpeaker> now;
    if (const OnAirRecord* record = on_air(); record && record->speaker_on_air()) {
        const StageIntent& on = *record->accepted;
        now = CurrentSpeaker{on.uid, on.name, on.confidence, record->since};
    }
    if (now != current_) {
        current_ = now;
        feed_speaker();
    }
    push_outputs();
    // The card also carries the note on what is not taken yet.
    emit current_speaker_changed();
    const bool failing = on_air() && on_air()->failing();
    if (failing != publish_failing_) {
        publish_failing_ = failing;
        if (worker_) emit detection_state_changed();
    }
}

void StageSession::clear_speaker() {
    if (!client_ || stage_id().empty()) return;
    StageIntent clear;
    clear.source = OnAirSource::Clear;
    output()->propose(std::move(clear));
}

AssignmentScene StageSession::assignment_scene(const std::optional<FaceClickInfo>& click) const {
    return {loaded() ? loaded()->program_id : QString(), get_unknown_faces(),
            click ? click->uid.toStdString() : std::string()};
}

bool StageSession::assign_manually(const AssignmentScene& scene, const QString& uid, const QString& name) {
    const LoadedProgram* item = loaded();
    if (!item || scene.program_id.isEmpty() || scene.program_id != item->program_id) {
        emit log_msg(QString::fromUtf8("Zuordnung verworfen: Der Programmpunkt hat gewechselt, während der Dialog "
                                       "offen war."),
                     LogLevel::Warning);
        return false;
    }
    // A reload of the same item moved the earlier corrections to its new
    // engine: this one goes there as well.
    if (item->engine) {
        assign_faces(*item->engine, scene.clicked_uid, scene.unknown_faces, uid.toStdString(), name.toStdString());
    }
    emit assignments_changed(true);
    if (!ensure_client() || stage_id().empty()) return true;
    output()->propose(intent_for(OnAirSource::Manual, uid, name, 1.0));
    return true;
}

void StageSession::reset_assignments() {
    if (auto e = engine()) e->reset_session_overrides();
    emit assignments_changed(false);
    emit log_msg(QString::fromUtf8("Manuelle Zuordnungen zurückgesetzt."), LogLevel::Info);
}

bool StageSession::has_manual_assignments() const {
    const auto e = engine();
    return e && e->has_session_changes();
}

std::shared_ptr<FaceEngine> StageSession::engine() const {
    if (worker_) return worker_->engine();
    return loaded() ? loaded()->engine : nullptr;
}

std::vector<Descriptor> StageSession::get_unknown_faces() const {
    return worker_ ? worker_->get_unknown_faces() : std::vector<Descriptor>{};
}

std::vector<double> StageSession::analysis_times_ms() const {
    return worker_ ? worker_->analysis_times_ms() : std::vector<double>{};
}

void StageSession::shut_down(int wait_ms) {
    const QDeadlineTimer deadline(wait_ms);
    camera_check_.stop();
    worker_guard_.reset();
    ++worker_run_;
    if (worker_) worker_->request_stop();
    if (follower_) {
        follower_->stop();
        disconnect(follower_.get(), nullptr, this, nullptr);
        follower_.release()->deleteLater();
    }
    // What the operator asked for a moment ago still reaches the stages,
    // within a bound; the stage keeps its speaker otherwise.
    const QDeadlineTimer flush_deadline(
        std::min<qint64>(CLOSE_BOUND_MS, std::max<qint64>(deadline.remainingTime(), 0)));
    for (auto& [stage, out] : outputs_) out->flush(flush_deadline);
    if (feed_) feed_->stop();
    targets_->stop();
    if (!worker_) return;
    worker_->wait(deadline);
    retire_thread(std::move(worker_));
}

}  // namespace tarn
