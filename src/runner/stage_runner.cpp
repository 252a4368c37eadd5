/*
 * Runs one stage without a window: StageRunner owns the configuration, the StageSession, the
 * camera worker, the metrics and an optional ControlServer, and routes session and camera signals
 * into the metrics and into a status snapshot for the control. start() checks the data service
 * client, starts the control and the graphics feed, then launches two background jobs: the stage
 * check, whose answer loads the event and speakers, and the camera probe, whose device starts the
 * preview worker that pushes frames into the session. Control commands come back through apply().
 * Bursts of state changes are folded into one publish() by a zero-interval single-shot timer, and
 * a one-second tick publishes again for the live camera figures. finished is emitted only from
 * end(), which stops everything once.
 */
#include "runner/stage_runner.h"

#include "camera/camera_workers.h"
#include "common/console.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/thread_retire.h"
#include "recognition/detection_worker.h"
#include "recognition/face_engine.h"
#include "runner/runner_metrics.h"

#include <QDeadlineTimer>
#include <QTime>

namespace tarn {

namespace {

using Status = nlohmann::json;

// These names are what the control's status JSON carries; "unknown" covers a value outside the
// listed cases.
const char* phase_name(DetectionPhase phase) {
    switch (phase) {
        case DetectionPhase::Idle: return "idle";
        case DetectionPhase::Stopped: return "stopped";
        case DetectionPhase::Running: return "running";
        case DetectionPhase::RunningOnPrevious: return "running_on_previous";
        case DetectionPhase::WaitingForSpeakers: return "waiting_for_speakers";
        case DetectionPhase::NoCameraPicture: return "no_camera_picture";
        case DetectionPhase::PublishFailing: return "publish_failing";
    }
    return "unknown";
}

const char* program_phase_name(ProgramPhase phase) {
    switch (phase) {
        case ProgramPhase::None: return "none";
        case ProgramPhase::Loading: return "loading";
        case ProgramPhase::Changing: return "changing";
        case ProgramPhase::Loaded: return "loaded";
        case ProgramPhase::NoProgram: return "no_program";
        case ProgramPhase::LoadFailed: return "load_failed";
        case ProgramPhase::ReloadFailed: return "reload_failed";
    }
    return "unknown";
}

// These names also key the publication counts in RunnerMetrics, matching the three sources it
// seeds at zero.
const char* source_name(OnAirSource source) {
    switch (source) {
        case OnAirSource::Detection: return "detection";
        case OnAirSource::Manual: return "manual";
        case OnAirSource::Clear: return "clear";
    }
    return "unknown";
}

std::string text(const QString& s) { return s.toStdString(); }

// An invalid time gives an empty string. Converting to a fixed offset equal to its own keeps the
// instant and puts the numeric offset into the ISO text.
std::string iso(const QDateTime& at) {
    return at.isValid() ? text(at.toOffsetFromUtc(at.offsetFromUtc()).toString(Qt::ISODateWithMs)) : std::string();
}

// A clear intent carries only its source; uid and name are added for the others.
Status intent_json(const StageIntent& intent) {
    Status j = {{"source", source_name(intent.source)}};
    if (!intent.is_clear()) {
        j["uid"] = text(intent.uid);
        j["name"] = text(intent.name);
    }
    return j;
}

}  // namespace

// Gives lines such as "14:03:22 [WARN] message"; the tag starts as INFO for a level outside the
// switch.
QString runner_log_line(const QString& message, LogLevel level) {
    const char* tag = "INFO";
    switch (level) {
        case LogLevel::Info: tag = "INFO"; break;
        case LogLevel::Success: tag = "OK"; break;
        case LogLevel::Warning: tag = "WARN"; break;
        case LogLevel::Error: tag = "ERROR"; break;
    }
    return QString("%1 [%2] %3").arg(QTime::currentTime().toString("HH:mm:ss"), tag, message);
}

// configuration_ must exist before session_, which is built on it; the metrics take the stage id
// from it for their label.
StageRunner::StageRunner(RunnerConfig config, ServiceEnvironment service, QObject* parent)
    : QObject(parent), config_(std::move(config)) {
    configuration_ = std::make_unique<Configuration>(config_.record);
    session_ = std::make_unique<StageSession>(*configuration_, std::move(service));
    metrics_ = std::make_shared<RunnerMetrics>(setting(*configuration_, settings::stage_id));
    camera_name_ = QString::fromStdString(config_.camera.shown_name());

    StageSession* s = session_.get();
    connect(s, &StageSession::log_msg, this, &StageRunner::log);
    connect(s, &StageSession::publication_answered, this, &StageRunner::on_answered);
    connect(s, &StageSession::detections_ready, this, [this] {
        // Every analysis since the last report: several may have ended
        // before the session's thread heard of the first.
        const std::vector<double> times = session_->analysis_times_ms();
        // The list shrinking means detection started over: seen 5, now 2 resets to 0, and both new
        // times are reported.
        if (times.size() < analysis_times_seen_) analysis_times_seen_ = 0;  // a new run of detection
        for (std::size_t i = analysis_times_seen_; i < times.size(); ++i) metrics_->analysis(times[i] / 1000.0);
        analysis_times_seen_ = times.size();
    });
    connect(s, &StageSession::service_state_changed, this, [this] {
        const bool failing = session_->service_failing();
        // Only the change from answering to failing counts as a failure; further failing reports
        // while already failing add nothing.
        if (failing && !service_failing_) metrics_->service_failure();
        service_failing_ = failing;
        metrics_->set_service_up(!failing);
        publish_soon();
    });
    for (auto signal : {&StageSession::event_changed, &StageSession::speakers_changed,
                        &StageSession::detection_state_changed, &StageSession::current_speaker_changed}) {
        connect(s, signal, this, &StageRunner::publish_soon);
    }
    connect(s, &StageSession::program_state_changed, this, &StageRunner::publish_soon);
    connect(s, &StageSession::detection_state_changed, this,
            [this] { metrics_->set_detection_running(session_->detection_running()); });

    // Changes that come together are one event.
    publish_timer_.setSingleShot(true);
    // A single shot with interval 0 fires once the event loop is free again; each publish_soon
    // restarts it, so several changes in one pass give one publish().
    publish_timer_.setInterval(0);
    connect(&publish_timer_, &QTimer::timeout, this, &StageRunner::publish);
    // The camera's delivery is part of the state; its figures are read live.
    tick_.setInterval(1000);
    connect(&tick_, &QTimer::timeout, this, &StageRunner::publish);

    // Without a port there is no server, and publish() then does nothing.
    if (config_.control.enabled()) {
        control_ = std::make_unique<ControlServer>(config_.control, metrics_, this,
                                                   [this](const ControlCommand& command) { apply(command); });
    }
}

// The control stops first so no command reaches a runner being torn down; the camera is
// disconnected so no frame arrives, then its thread is handed to retire_thread instead of being
// waited for.
StageRunner::~StageRunner() {
    if (control_) control_->stop();
    if (camera_) {
        disconnect(camera_.get(), nullptr, this, nullptr);
        camera_->request_stop();
        retire_thread(std::move(camera_));
    }
    session_.reset();
}

void StageRunner::log(const QString& message, LogLevel level) {
    const std::string line = runner_log_line(message, level).toStdString();
    console_line(line);
    if (control_) control_->log_line(line);
    // Errors are also kept with their time for the status's last_error, and a publish is asked for
    // so the control sees them.
    if (level == LogLevel::Error) {
        last_error_ = QTime::currentTime().toString("HH:mm:ss") + " " + message;
        publish_soon();
    }
}

// ending_ makes this run once. The reason is logged before ending_ is set; any publish that log
// asks for is cancelled by stopping the timer below.
void StageRunner::end(int code, const QString& why) {
    if (ending_) return;
    if (!why.isEmpty()) log(why, code == EXIT_DONE ? LogLevel::Info : LogLevel::Error);
    ending_ = true;
    tick_.stop();
    publish_timer_.stop();
    stage_check_.cancel();
    camera_probe_.cancel();
    // Nothing more is taken; what the stage was asked for goes out below.
    if (control_) control_->stop();
    // One deadline for the whole exit: the camera is told to stop first so it winds down while the
    // session shuts down, and its wait then gets only what is left of the same 3 s.
    const QDeadlineTimer deadline(3000);
    if (camera_) {
        disconnect(camera_.get(), nullptr, this, nullptr);
        camera_->request_stop();
    }
    session_->shut_down(3000);
    if (camera_) camera_->wait(deadline);
    retire_thread(std::move(camera_));
    emit finished(code);
}

// Reached from the signal pipe's notifier in main; a second signal after the first is ignored.
void StageRunner::terminate() {
    if (ending_) return;
    log("Stage-Runner wird beendet...", LogLevel::Info);
    end(EXIT_DONE);
}

void StageRunner::start() {
    const AppConfig& c = *configuration_;
    // "Halle A" with id "s1" gives "Halle A (s1)"; with no name, just "s1".
    const auto named = [&](const TextSetting& name, const TextSetting& id) {
        const QString n = QString::fromStdString(setting(c, name));
        const QString i = QString::fromStdString(setting(c, id));
        return n.isEmpty() ? i : QString("%1 (%2)").arg(n, i);
    };
    log(QString::fromUtf8("Stage-Runner: Bühne %1, Event %2, Kamera %3")
            .arg(named(settings::stage_name, settings::stage_id), named(settings::event_name, settings::event_id),
                 camera_name_),
        LogLevel::Info);
    // Without a data service client the run cannot work at all, so it ends as a configuration
    // error before anything is started.
    if (!session_->ensure_client()) return end(EXIT_CONFIG, "Datenservice nicht konfiguriert.");
    if (control_) {
        if (const Result<void> started = control_->start(); !started) {
            return end(EXIT_UNAVAILABLE, QString::fromStdString(started.error()));
        }
        const QString scheme = config_.control.tls() ? "https" : "http";
        log(QString("Steuerung: %1://%2:%3/status%4")
                .arg(scheme, QString::fromStdString(config_.control.address))
                .arg(config_.control.port)
                .arg(config_.control.token.empty() ? QString::fromUtf8(" (ohne Token: nur lesen)") : QString()),
            LogLevel::Info);
    }
    session_->start_graphics_feed();
    tick_.start();
    // Published at once, so the control has a status before either background job answers.
    publish();

    const std::string event_id = setting(c, settings::event_id);
    // The event's record names it where the configuration does not.
    using Answer = std::pair<std::vector<Json>, std::string>;
    // The event's title is looked up only when the configuration has no name and the stage list
    // came back non-empty.
    const bool name_event = setting(c, settings::event_name).empty();
    stage_check_ = start_job<Answer>(
        this, "stage check",
        [client = session_->client(), event_id, name_event](const JobControl&) {
            Answer answer{client->get_stages_for_event(event_id), {}};
            if (name_event && !answer.first.empty()) {
                if (const Result<Json> event = client->get_event(event_id))
                    answer.second = text_field(*event, "Event_Title");
            }
            return answer;
        },
        [this](Answer answer) {
            if (!answer.second.empty()) set_setting(*configuration_, settings::event_name, answer.second);
            on_stage_checked(answer.first);
        });

    CameraEnvironment env;
    // A probe that fails with an error ends the run here; a probe that finds no device ends it in
    // on_camera_probed.
    camera_probe_ = start_job<std::optional<CameraDevice>>(
        this, "camera probe",
        [source = config_.camera, env](const JobControl&) { return probe_stream(0, source, env); },
        [this](std::optional<CameraDevice> device) { on_camera_probed(std::move(device)); },
        [this](const QString& error) { end(EXIT_UNAVAILABLE, "Kamera-Fehler: " + error); });
}

// An empty list only warns and the run goes on; a list without this stage ends the run as a
// configuration error. The stage's name is filled from its record only where the configuration has
// none. Both surviving paths then keep the event and load the speakers.
void StageRunner::on_stage_checked(const std::vector<Json>& stages) {
    const std::string stage_id = setting(*configuration_, settings::stage_id);
    const std::string event_id = setting(*configuration_, settings::event_id);
    // An empty list is also what a service that does not answer gives: the
    // run goes on, and the programme's questions say what fails.
    if (stages.empty()) {
        log(QString::fromUtf8("Bühnen des Events %1 nicht abrufbar — Bühne ungeprüft.")
                .arg(QString::fromStdString(event_id)),
            LogLevel::Warning);
    } else {
        const auto it =
            std::find_if(stages.begin(), stages.end(), [&](const Json& s) { return text_field(s, "uid") == stage_id; });
        if (it == stages.end()) {
            return end(EXIT_CONFIG, QString::fromUtf8("Bühne %1 gibt es im Event %2 nicht.")
                                        .arg(QString::fromStdString(stage_id), QString::fromStdString(event_id)));
        }
        if (setting(*configuration_, settings::stage_name).empty()) {
            set_setting(*configuration_, settings::stage_name, text_field(*it, "name"));
        }
    }
    session_->keep_event();
    session_->load_speakers();
}

void StageRunner::on_camera_probed(std::optional<CameraDevice> device) {
    if (!device) return end(EXIT_UNAVAILABLE, QString("Kamera liefert kein Bild: %1").arg(camera_name_));
    camera_ = std::make_unique<CameraPreviewWorker>(*device);
    CameraPreviewWorker* w = camera_.get();
    // Only the first frame argument is used; the second is ignored.
    connect(w, &CameraPreviewWorker::frame_ready, this,
            [this](const cv::Mat& frame, const cv::Mat&) { on_frame(frame); });
    connect(w, &CameraPreviewWorker::log_msg, this, &StageRunner::log);
    connect(w, &CameraPreviewWorker::frames_stopped, this, [this] {
        session_->set_camera_delivering(false);
        publish_soon();
    });
    connect(w, &CameraPreviewWorker::ended_without_frame, this,
            [this] { end(EXIT_UNAVAILABLE, QString("Kamera liefert kein Bild: %1").arg(camera_name_)); });
    w->start();
}

// Each frame is counted before it reaches the session. auto_start_ starts detection once, on a
// frame arriving while detection is not running; a start or stop from the control clears it so a
// later frame does not undo that choice.
void StageRunner::on_frame(const cv::Mat& frame) {
    metrics_->frame();
    session_->push_frame(frame);
    if (auto_start_ && !session_->detection_running()) {
        auto_start_ = false;
        session_->start_detection();
    }
}

void StageRunner::on_answered(const StageIntent& intent, ServiceWrite::Outcome outcome, bool again) {
    // An answer marked again is left out of every figure.
    if (again) return;
    // The same intent answered before: this request sent it again.
    if (last_answered_intent_ == intent.made) metrics_->retry();
    last_answered_intent_ = intent.made;
    switch (outcome) {
        case ServiceWrite::Outcome::Accepted:
            metrics_->publication(
                source_name(intent.source),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - intent.made).count());
            break;
        case ServiceWrite::Outcome::Refused: metrics_->refusal(); break;
        case ServiceWrite::Outcome::NoAnswer: metrics_->no_answer(); break;
    }
}

// Commands arriving while the run ends are dropped. Assign accepts only a uid present among the
// loaded speakers; if several records share it, the last one's name is used.
void StageRunner::apply(const ControlCommand& command) {
    if (ending_) return;
    switch (command.action) {
        case ControlAction::StartDetection:
            log("Steuerung: Detection starten", LogLevel::Info);
            auto_start_ = false;
            if (!session_->detection_running()) session_->start_detection();
            break;
        case ControlAction::StopDetection:
            log("Steuerung: Detection stoppen", LogLevel::Info);
            auto_start_ = false;
            if (session_->detection_running()) session_->stop_detection();
            break;
        case ControlAction::Clear:
            log(QString::fromUtf8("Steuerung: Speaker löschen"), LogLevel::Info);
            session_->clear_speaker();
            break;
        case ControlAction::Assign: {
            const LoadedProgram* item = session_->loaded();
            QString name;
            if (item) {
                for (const auto& record : item->speakers)
                    if (text_field(record, "uid") == command.uid)
                        name = QString::fromStdString(text_field(record, "name"));
            }
            if (name.isEmpty()) {
                log(QString::fromUtf8("Steuerung: Zuordnung verworfen, %1 ist nicht geladen.")
                        .arg(QString::fromStdString(command.uid)),
                    LogLevel::Warning);
                break;
            }
            log(QString("Steuerung: Zuordnung %1").arg(name), LogLevel::Info);
            session_->assign_manually(session_->assignment_scene(std::nullopt), QString::fromStdString(command.uid),
                                      name);
            break;
        }
    }
    // Asked for after every command, including a discarded assignment.
    publish_soon();
}

void StageRunner::publish_soon() {
    if (!ending_) publish_timer_.start();
}

// on_air stays null unless a speaker is on air; its photo_url is found by matching the uid among
// the loaded speakers. pending and publish_failure come from the same on-air record.
Status StageRunner::status_json() const {
    const AppConfig& c = *configuration_;
    Status j;
    j["stage"] = {{"id", setting(c, settings::stage_id)}, {"name", setting(c, settings::stage_name)}};
    j["event"] = {{"id", setting(c, settings::event_id)}, {"name", setting(c, settings::event_name)}};
    const ProgramState program = session_->program_state();
    Status item = {{"phase", program_phase_name(program.phase)}};
    if (!program.reason.isEmpty()) item["reason"] = text(program.reason);
    Status speakers = Status::array();
    if (const LoadedProgram* loaded = session_->loaded()) {
        item["id"] = text(loaded->program_id);
        item["name"] = text(loaded->program_name);
        for (const auto& record : loaded->speakers) {
            speakers.push_back({{"uid", text_field(record, "uid")}, {"name", text_field(record, "name")}});
        }
    }
    j["item"] = item;
    j["speakers"] = speakers;
    Status on_air;  // null: nobody
    Status pending;
    if (const OnAirRecord* record = session_->on_air()) {
        if (record->speaker_on_air()) {
            on_air = intent_json(*record->accepted);
            on_air["since"] = iso(record->since);
            // For the overview's picture of who is on air.
            if (const LoadedProgram* loaded = session_->loaded()) {
                for (const auto& speaker : loaded->speakers) {
                    if (text_field(speaker, "uid") == on_air.value("uid", "")) {
                        on_air["photo_url"] = text_field(speaker, "photo_url");
                    }
                }
            }
        }
        if (record->pending) pending = intent_json(*record->pending);
        if (record->failing()) j["publish_failure"] = text(record->failure);
    }
    j["on_air"] = on_air;
    j["pending"] = pending;
    j["detection"] = {{"phase", phase_name(session_->detection_phase())}, {"running", session_->detection_running()}};
    // The frame age is in seconds and the limit in milliseconds: 0.2 s is 200 ms, compared with
    // DetectionWorker::MAX_FRAME_AGE_MS; before the first frame the camera counts as not
    // delivering.
    const std::optional<double> age = metrics_->frame_age_s();
    j["camera"] = {{"name", text(camera_name_)},
                   {"delivering", age && *age * 1000 <= DetectionWorker::MAX_FRAME_AGE_MS}};
    j["service"] = {{"failing", session_->service_failing()}};
    j["last_error"] = last_error_.isEmpty() ? Status() : Status(text(last_error_));
    return j;
}

// Nothing is sent without a control or once the run is ending. Besides the status, the control
// gets the running flag and a uid-to-name map of the loaded speakers.
void StageRunner::publish() {
    if (!control_ || ending_) return;
    ControlView view;
    view.status = status_json();
    view.detection_running = session_->detection_running();
    if (const LoadedProgram* loaded = session_->loaded()) {
        for (const auto& record : loaded->speakers)
            view.speakers[text_field(record, "uid")] = text_field(record, "name");
    }
    control_->publish(std::move(view));
}

}  // namespace tarn
