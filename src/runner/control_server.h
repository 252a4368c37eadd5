#pragma once
// A stage runner's status and control over HTTP(S), for the overview, a
// technician's curl and Prometheus:
//   GET  /status            the run's state as JSON (see StageRunner::status_json)
//   GET  /events            server-sent events: the state at once, then one event per change
//   GET  /metrics           Prometheus' text format
//   GET  /log               the operator's newest log lines, {"lines": [...]}
//   POST /detection/start, /detection/stop, /clear
//   POST /assign {"uid"}    a loaded speaker, as the operator's manual assignment
// Writes need "Authorization: Bearer TOKEN"; /clear and /assign are refused
// (409) while detection does not run, /assign of a speaker not loaded (422).
// Callers are checked as the graphics feed checks them (local_callers.h).
// Answers are given from the state the session's thread last published;
// a write is handed to that thread and answered 202 at once: no thread of
// the server ever waits for the session.
#include "common/result.h"
#include "runner/runner_config.h"

#include <nlohmann/json.hpp>

#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <string>

class QThread;

namespace tarn {

class RunnerMetrics;
struct ControlShared;
struct ControlHttp;

enum class ControlAction { StartDetection, StopDetection, Clear, Assign };

struct ControlCommand {
    ControlAction action = ControlAction::StartDetection;
    std::string uid;  // Assign only
};

// What the server's threads answer from.
struct ControlView {
    nlohmann::json status = nlohmann::json::object();  // without the live camera figures
    bool detection_running = false;
    std::map<std::string, std::string> speakers;  // uid → name, of the item loaded
};

class ControlServer {
public:
    // `apply` runs on the context's thread for every write taken.
    ControlServer(ControlConfig config, std::shared_ptr<RunnerMetrics> metrics, QObject* context,
                  std::function<void(const ControlCommand&)> apply);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Listens on the configured address and port; fails at once when it
    // cannot (taken, not permitted, TLS files not usable).
    Result<void> start();
    // Ends every stream and connection and waits for the server's threads.
    void stop();
    bool running() const { return thread_ != nullptr; }
    int port() const { return config_.port; }

    // From the context's thread; an event goes out when the status changed.
    void publish(ControlView view);

    // Any thread; the oldest line goes when LOG_LINES are kept.
    void log_line(std::string line);

    static constexpr std::size_t LOG_LINES = 200;
    static constexpr int MAX_STREAMS = 8;
    static constexpr int HEARTBEAT_MS = 15000;

private:
    const ControlConfig config_;
    std::shared_ptr<ControlShared> shared_;
    std::shared_ptr<ControlHttp> http_;
    std::unique_ptr<QThread> thread_;
};

}  // namespace tarn
