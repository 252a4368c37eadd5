#pragma once
// The run of one stage without anyone present: the session follows the
// stage's programme, detection starts once the camera delivers, and the
// operator's log goes to standard output; a technician steers and watches
// through the control (control_server.h).
#include "camera/camera_manager.h"
#include "common/configuration.h"
#include "common/job.h"
#include "common/log_level.h"
#include "runner/control_server.h"
#include "runner/runner_config.h"
#include "session/stage_session.h"

#include <nlohmann/json.hpp>

#include <QObject>
#include <QTimer>

#include <memory>
#include <optional>

namespace tarn {

class CameraPreviewWorker;
class RunnerMetrics;

// How a run ends, for systemd: a configuration that cannot run is not
// started again (EX_CONFIG), a camera or port that is not there for now is.
enum RunnerExit { EXIT_DONE = 0, EXIT_UNAVAILABLE = 69, EXIT_CONFIG = 78 };

// "HH:mm:ss [TAG] message", the window's plain log line.
QString runner_log_line(const QString& message, LogLevel level);

class StageRunner : public QObject {
    Q_OBJECT
public:
    explicit StageRunner(RunnerConfig config, ServiceEnvironment service = {}, QObject* parent = nullptr);
    ~StageRunner() override;

    // Asks the service for the stage, opens the camera, loads the speakers.
    // What cannot run ends the run (finished) with one line.
    void start();
    // SIGTERM or SIGINT: detection stops, what waits for the stage goes out
    // within its bound, finished(0).
    void terminate();

    StageSession& session() { return *session_; }
    // The state the control serves (the camera's live figures are added there).
    nlohmann::json status_json() const;

signals:
    void finished(int exit_code);

private:
    void log(const QString& message, LogLevel level);
    void end(int code, const QString& why = {});
    void on_stage_checked(const std::vector<nlohmann::ordered_json>& stages);
    void on_camera_probed(std::optional<CameraDevice> device);
    void on_frame(const cv::Mat& frame);
    void on_answered(const StageIntent& intent, ServiceWrite::Outcome outcome, bool again);
    void apply(const ControlCommand& command);
    void publish_soon();
    void publish();

    RunnerConfig config_;
    std::unique_ptr<Configuration> configuration_;
    std::unique_ptr<StageSession> session_;
    std::shared_ptr<RunnerMetrics> metrics_;
    std::unique_ptr<ControlServer> control_;
    std::unique_ptr<CameraPreviewWorker> camera_;
    JobHandle stage_check_;
    JobHandle camera_probe_;
    QString camera_name_;
    // Detection starts with the camera's first frame unless the control
    // stopped it.
    bool auto_start_ = true;
    bool ending_ = false;
    bool service_failing_ = false;
    std::size_t analysis_times_seen_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_answered_intent_;
    QString last_error_;
    QTimer publish_timer_;
    QTimer tick_;
};

}  // namespace tarn
