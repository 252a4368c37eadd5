#pragma once
// The run of one stage: the event and stage chosen, the data-service client,
// the speaker loads and the programme polling, the last good face engine,
// detection and what it publishes, clearing and manual assignment. Headless:
// the window renders its state and forwards the operator's actions to it;
// tests, benchmarks and tools drive it without one.
#include "common/configuration.h"
#include "common/face_detection.h"
#include "common/job.h"
#include "common/log_level.h"
#include "common/records.h"
#include "common/timeline.h"
#include "data/bubble_client.h"
#include "recognition/face_engine.h"
#include "session/program_follower.h"
#include "session/stage_output.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <opencv2/core.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

class DetectionWorker;
class GraphicsFeed;
class OutputHub;
struct SpeakerProposal;

// How the session reaches the data service and the speakers' photos; tests
// trust a self-signed stand-in and wait less for one that hangs.
struct ServiceEnvironment {
    long timeout_ms = 10000;  // each request and each photo download
    std::string ca_file;      // extra trusted certificates (PEM); "" for the system's
    // The stage output's pauses; a settle time of 0 is timeout_ms.
    OutputTiming output{500, 5000, 0};
};

// The event and stage the operator confirmed in the event dialog.
struct EventChoice {
    std::string event_id, event_name, stage_id, stage_name;
};

// Where detection stands.
enum class DetectionPhase {
    Idle,  // never started
    Stopped,
    Running,
    RunningOnPrevious,   // on the previous programme's speakers while the new ones do not load
    WaitingForSpeakers,  // running without an engine: nothing can be recognised
    NoCameraPicture,     // no frame for a while: nothing is analysed
    PublishFailing,      // the last request to set or clear the stage's speaker failed
};

// The stage's current speaker: who the service last accepted.
struct CurrentSpeaker {
    QString uid;
    QString name;
    double confidence = 0;
    QDateTime since;  // the first of its acceptances in a row
    bool operator==(const CurrentSpeaker& o) const {
        return uid == o.uid && name == o.name && confidence == o.confidence && since == o.since;
    }
    bool operator!=(const CurrentSpeaker& o) const { return !(*this == o); }
};

// What a manual assignment acts on: the programme item and the unrecognised
// faces of the moment the operator opened the dialog, and the face clicked
// (its uid; empty for the button or an unrecognised face). The choice goes
// to the engine of that item.
struct AssignmentScene {
    QString program_id;
    std::vector<Descriptor> unknown_faces;
    std::string clicked_uid;
};

class StageSession : public QObject {
    Q_OBJECT
public:
    // The configuration stays the caller's; the session reads and changes it
    // on the GUI thread only, and follows its saved changes of settings.
    StageSession(Configuration& config, ServiceEnvironment service = {}, QObject* parent = nullptr);
    ~StageSession() override;

    Configuration& config() { return config_; }
    // Saves the configuration; a failure is logged and the values hold for
    // the run.
    bool save_config();

    // The data-service client, made on first need from proxy_url.
    bool ensure_client();
    std::shared_ptr<BubbleClient> client() const { return client_; }
    bool service_failing() const { return service_failing_; }

    // The event dialog's outcomes.
    void choose_event(const EventChoice& choice);
    void keep_event();

    // The programme.
    void load_speakers();
    ProgramState program_state() const;
    const LoadedProgram* loaded() const { return follower_ ? follower_->loaded() : nullptr; }
    bool load_pending() const { return follower_ && follower_->load_running(); }

    // Detection.
    void toggle_detection();
    void start_detection();
    void stop_detection();
    bool detection_running() const;
    DetectionPhase detection_phase() const;
    // Every frame the camera delivers; detection takes the newest.
    void push_frame(const cv::Mat& frame);
    // The camera stopped delivering (false), or delivers again (true).
    void set_camera_delivering(bool delivering);

    // The current speaker, clearing and manual assignment. Every change of
    // the stage's speaker goes through the stage's output; the current
    // speaker is what the service accepted from it.
    const std::optional<CurrentSpeaker>& current_speaker() const { return current_; }
    // The output's record for the stage chosen; nothing before its first use.
    // What the service took from this run for another stage stays known
    // when that stage is chosen again.
    const OnAirRecord* on_air() const;
    // The window's line on an intent that the service has not taken yet.
    QString on_air_note() const;
    void clear_speaker();
    // Taken when the manual-assignment dialog opens.
    AssignmentScene assignment_scene(const std::optional<FaceClickInfo>& click) const;
    // The operator's choice in that dialog: applied to the scene's faces in
    // the engine of its programme item, and published to the stage. Refused
    // (false, with a log line) when another item was loaded meanwhile.
    bool assign_manually(const AssignmentScene& scene, const QString& uid, const QString& name);
    void reset_assignments();
    bool has_manual_assignments() const;

    // Detection's engine and the unrecognised faces of its latest analysis.
    std::shared_ptr<FaceEngine> engine() const;
    std::vector<Descriptor> get_unknown_faces() const;
    // No request to the service waits or runs for the stage's speaker, and
    // no load or programme question runs.
    bool quiet() const;

    // Who was published when, since the start; the chapters' default origin
    // is the first detection start (or now, before any).
    const Timeline& timeline() const { return timeline_; }
    QDateTime detection_first_started() const { return first_started_; }
    // The feed for live graphics, when graphics_feed_port names a port; a
    // port that cannot be had is said once in the log.
    void start_graphics_feed();
    const GraphicsFeed* graphics_feed() const { return feed_.get(); }
    // The production's tools of config.json's "outputs", fed with every
    // change of the stage's on-air speaker; followed as the list is saved.
    OutputHub* output_targets() const { return targets_.get(); }

    // Measurements for tests and benchmarks.
    std::vector<double> analysis_times_ms() const;
    // The running detection's worker, for tests that listen to it directly.
    const DetectionWorker* detection_worker() const { return worker_.get(); }
    long long analyses() const { return analyses_; }

    // Stops everything within one bound (the window closes): what does not
    // end in time ends on its own, known to the process's end.
    void shut_down(int wait_ms = 3000);
    // How long the operator's last wish (a clear pressed a moment before)
    // may take to reach a stage left behind or at the close.
    static constexpr int CLOSE_BOUND_MS = 2000;

signals:
    void log_msg(const QString& message, tarn::LogLevel level);
    // The client was made, or the service failed or answered again.
    void service_state_changed();
    // Event and stage in the configuration changed or were confirmed.
    void event_changed();
    void program_state_changed(tarn::ProgramPhase before);
    void speakers_changed();
    void detection_state_changed();
    void detections_ready(const std::vector<tarn::FaceDetection>& faces);
    void unknown_count_changed(int count);
    void current_speaker_changed();
    void assignments_changed(bool any);
    void timeline_changed();
    // A request of the stage's output ended (StageOutput::answered).
    void publication_answered(const tarn::StageIntent& intent, tarn::ServiceWrite::Outcome outcome, bool again);

private:
    // Lip settings reach running detection.
    void on_settings_changed();
    void make_follower();
    void drop_follower();
    void on_program_state(ProgramPhase before);
    void on_item_loaded();
    void end_stage_run();
    void retire_worker();
    void on_exchange(const std::string& failure);
    void on_proposal(int run, const SpeakerProposal& proposal);
    void on_accepted(const StageIntent& intent);
    void on_output_changed();
    StageIntent intent_for(OnAirSource source, const QString& uid, const QString& name, double confidence) const;
    // Detection follows the stage no more (stopped, cleared, another
    // stage): the timeline's open segment ends.
    void end_segment();
    void feed_speaker();
    void push_outputs();
    void check_camera();
    StageOutput* output();
    void close_output();
    std::string stage_id() const;

    Configuration& config_;
    const ServiceEnvironment service_;

    std::shared_ptr<BubbleClient> client_;
    bool service_failing_ = false;  // an exchange got no answer from the service
    int service_answers_ = 0;       // answers in a row since the last failure
    // One output for each stage of the run, so that a stage's requests keep
    // their order and its record its truth when the stage is chosen again;
    // the one of the stage in config takes intents, the others are closed.
    std::map<std::string, std::unique_ptr<StageOutput>> outputs_;
    StageOutput* output_ = nullptr;

    // The programme of the stage in config: the last good load, the item
    // the stage runs, what loads.
    std::unique_ptr<ProgramFollower> follower_;

    // Detection.
    std::unique_ptr<DetectionWorker> worker_;
    std::unique_ptr<QObject> worker_guard_;  // receives the running worker's signals; dropped with it
    int worker_run_ = 0;                     // which worker's proposals are heard
    bool ever_started_ = false;
    bool publish_failing_ = false;
    bool camera_delivering_ = true;
    QElapsedTimer last_frame_;
    QTimer camera_check_;
    long long analyses_ = 0;

    std::optional<CurrentSpeaker> current_;

    // What the day leaves behind.
    Timeline timeline_;
    QDateTime first_started_;
    std::unique_ptr<GraphicsFeed> feed_;
    std::unique_ptr<OutputHub> targets_;
    // What the targets were given last; they keep what they show until the
    // stage's speaker changes.
    std::string targets_said_ = "{}";
};

}  // namespace tarn
