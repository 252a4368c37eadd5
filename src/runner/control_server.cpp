/*
 * Serves the stage runner's HTTP(S) control interface: read routes answer from a ControlView
 * snapshot and a log kept in ControlShared, and write routes check a bearer token and the
 * snapshot, then post a ControlCommand to the session's thread. publish and log_line update that
 * shared state under its mutex, and every route reads it. start binds before it spawns the
 * listening thread, so a busy port fails at once. stop sets the stopping flag before it stops the
 * server, so no handler posts to the context after that.
 */
#include "runner/control_server.h"

#include "common/error_report.h"
#include "common/job.h"
#include "common/thread_retire.h"
#include "runner/runner_metrics.h"
#include "session/local_callers.h"

#include <httplib.h>

#include <QThread>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace tarn {

// What the server's threads share with the session's, under the one lock.
struct ControlShared : StreamBoard {
    // Replaced whole by publish and compared field by field there, so an unchanged view bumps no
    // version.
    ControlView view;
    std::deque<std::string> log;  // the newest LOG_LINES lines of the operator's log
};

struct ControlHttp {
    std::unique_ptr<httplib::Server> server;
};

namespace {

using Json = nlohmann::json;

// Every JSON answer carries this type, and an error body is JSON as well.
const char* const JSON_TYPE = "application/json; charset=utf-8";
const char* const METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8";
// A connection that says nothing holds a thread for a moment only.
constexpr int IO_TIMEOUT_S = 2;
constexpr int STOP_WAIT_MS = 5000;
// Streams hold a thread each; a few more answer the rest meanwhile.
constexpr int THREADS = ControlServer::MAX_STREAMS + 4;

void answer(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    // With the replace handler, invalid UTF-8 in a status or a name is substituted instead of
    // making dump throw.
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), JSON_TYPE);
}

void error(httplib::Response& res, int status, const std::string& text) { answer(res, status, {{"error", text}}); }

// The status with the camera's figures of this moment.
// The status with the camera's live figures; `status` read under the lock.
Json with_camera(Json status, RunnerMetrics& metrics) {
    const std::optional<double> age = metrics.frame_age_s();
    status["camera"]["fps"] = std::round(metrics.fps() * 10) / 10;
    status["camera"]["frame_age_ms"] = age ? Json(std::llround(*age * 1000)) : Json();
    return status;
}

// Copies the status under the lock and adds the camera figures after it is released, so the
// metrics are never read while the mutex is held.
Json live_status(ControlShared& shared, RunnerMetrics& metrics) {
    Json status;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        status = shared.view.status;
    }
    return with_camera(std::move(status), metrics);
}

void serve_events(const std::shared_ptr<ControlShared>& shared, const std::shared_ptr<RunnerMetrics>& metrics,
                  httplib::Response& res) {
    // Each stream snapshot is the stored status plus the camera figures. When MAX_STREAMS (8) are
    // already open, the last callback turns the request into a 503.
    serve_event_stream(
        shared, res, ControlServer::MAX_STREAMS, ControlServer::HEARTBEAT_MS,
        [shared, metrics] {
            return with_camera(shared->view.status, *metrics).dump(-1, ' ', false, Json::error_handler_t::replace);
        },
        [](httplib::Response& full) { error(full, 503, "too many streams"); });
}

bool authorised(const httplib::Request& req, const std::string& token) {
    // Exactly one Authorization header is accepted, and an empty configured token never
    // authorises. "Bearer " with nothing after it fails the size check (7 is not greater than 7).
    if (token.empty() || req.get_header_value_count("Authorization") != 1) return false;
    const std::string value = req.get_header_value("Authorization");
    const std::string scheme = "Bearer ";
    return value.size() > scheme.size() && value.compare(0, scheme.size(), scheme) == 0 &&
           same_secret(value.substr(scheme.size()), token);
}

}  // namespace

ControlServer::ControlServer(ControlConfig config, std::shared_ptr<RunnerMetrics> metrics, QObject* context,
                             std::function<void(const ControlCommand&)> apply)
    : config_(std::move(config)), shared_(std::make_shared<ControlShared>()), http_(std::make_shared<ControlHttp>()) {
    if (config_.tls()) {
        http_->server = std::make_unique<httplib::SSLServer>(config_.tls_cert.c_str(), config_.tls_key.c_str());
    } else {
        http_->server = std::make_unique<httplib::Server>();
    }
    httplib::Server& http = *http_->server;
    http.set_read_timeout(IO_TIMEOUT_S, 0);
    http.set_write_timeout(IO_TIMEOUT_S, 0);
    http.set_keep_alive_timeout(1);
    // Request bodies are capped at 16 KiB, which is ample for the only body read, {"uid": ...}.
    http.set_payload_max_length(16 * 1024);
    // A pool of MAX_STREAMS + 4 = 12 threads, so eight open event streams still leave four for
    // other requests.
    http.new_task_queue = [] { return new httplib::ThreadPool(THREADS); };
    http.set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});

    auto shared = shared_;
    http.Get("/status", [shared, metrics](const httplib::Request&, httplib::Response& res) {
        answer(res, 200, live_status(*shared, *metrics));
    });
    http.Get("/events", [shared, metrics](const httplib::Request&, httplib::Response& res) {
        serve_events(shared, metrics, res);
    });
    http.Get("/log", [shared](const httplib::Request&, httplib::Response& res) {
        Json lines = Json::array();
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            for (const auto& line : shared->log) lines.push_back(line);
        }
        answer(res, 200, {{"lines", lines}});
    });
    http.Get("/metrics", [metrics](const httplib::Request&, httplib::Response& res) {
        res.set_content(metrics->text(), METRICS_TYPE);
    });

    // Every write: the token, then the state it needs, then the session's
    // thread takes it. The session checks again when it applies it: the state
    // may have moved on meanwhile, and what no longer fits is said in the log.
    const std::string token = config_.token;
    QObject* target = context;
    // Builds one handler per write path. The checks run in a fixed order: 403 when no token is
    // configured, 401 for a wrong token, 409 when Clear or Assign meet stopped detection, 400 for
    // a bad body, 422 for an unknown uid, 503 while stopping.
    auto write = [shared, token, target, apply](const char* path, ControlAction action) {
        return [shared, token, target, apply, path, action](const httplib::Request& req, httplib::Response& res) {
            if (token.empty()) return error(res, 403, "writes are off: no token configured");
            if (!authorised(req, token)) {
                res.set_header("WWW-Authenticate", "Bearer");
                return error(res, 401, "token missing or wrong");
            }
            ControlCommand command{action, {}};
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                const bool running = shared->view.detection_running;
                if ((action == ControlAction::Clear || action == ControlAction::Assign) && !running) {
                    return error(res, 409, "detection is not running");
                }
                if (action == ControlAction::Assign) {
                    // Parsed without exceptions: malformed JSON yields a discarded value, which is
                    // not an object, so it ends in the 400 below.
                    const Json body = Json::parse(req.body, nullptr, false);
                    if (!body.is_object() || !body.contains("uid") || !body["uid"].is_string()) {
                        return error(res, 400, "body must be {\"uid\": \"...\"}");
                    }
                    command.uid = body["uid"].get<std::string>();
                    // Looked up in the same snapshot the running check used, both under one lock.
                    if (!shared->view.speakers.count(command.uid)) {
                        return error(res, 422, "no such speaker in the item loaded");
                    }
                }
                // Under the lock: once stop() has set the flag, the context
                // may go, and nothing is handed to it any more.
                if (shared->stopping) return error(res, 503, "shutting down");
                post_to(target, [apply, command] { apply(command); });
            }
            // 202 means only that the command was queued; whether it still fits is decided when
            // apply runs.
            answer(res, 202, {{"accepted", path}});
        };
    };
    http.Post("/detection/start", write("/detection/start", ControlAction::StartDetection));
    http.Post("/detection/stop", write("/detection/stop", ControlAction::StopDetection));
    http.Post("/clear", write("/clear", ControlAction::Clear));
    http.Post("/assign", write("/assign", ControlAction::Assign));

    // Gives a known path met with the wrong method a 405 and an Allow header naming the right
    // method, and any other path a 404. guard_callers receives it as its last argument.
    const auto refuse = [](const httplib::Request& req, httplib::Response& res) {
        for (const char* known : {"/status", "/events", "/metrics", "/log"}) {
            if (req.path == known) {
                res.set_header("Allow", "GET");
                return error(res, 405, "method not allowed");
            }
        }
        for (const char* known : {"/detection/start", "/detection/stop", "/clear", "/assign"}) {
            if (req.path == known) {
                res.set_header("Allow", "POST");
                return error(res, 405, "method not allowed");
            }
        }
        error(res, 404, "not found");
    };
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // Only fills an empty body, so the JSON errors the handlers set stay untouched; a bare 500
        // becomes {"error": "500"}.
        if (res.body.empty()) error(res, res.status, std::to_string(res.status));
    });

    std::vector<std::string> hosts = config_.hosts;
    // A non-loopback bind address is also accepted as a Host, beside the configured hosts.
    if (!config_.loopback()) hosts.push_back(config_.address);
    const int port = config_.port;
    // The default port of the scheme, handed to own_caller beside the configured port.
    const int bare = config_.tls() ? 443 : 80;
    const std::vector<std::string> origins = config_.origins;
    guard_callers(
        http,
        [port, bare, hosts, origins](const httplib::Request& req) {
            return own_caller(req, port, origins, hosts, bare);
        },
        [](httplib::Response& res) { error(res, 403, "forbidden"); }, refuse);
}

ControlServer::~ControlServer() { stop(); }

Result<void> ControlServer::start() {
    // A second start while running does nothing.
    if (thread_) return {};
    httplib::Server& http = *http_->server;
    // is_valid is false when the SSLServer could not use the certificate or key.
    if (!http.is_valid()) {
        return fail("TLS-Zertifikat oder -Schlüssel nicht verwendbar: " + config_.tls_cert + ", " + config_.tls_key);
    }
    // Binding here, on the caller's thread, makes a taken or forbidden port a failed Result
    // instead of a silent thread exit.
    if (!http.bind_to_port(config_.address.c_str(), config_.port)) {
        return fail("Steuerung: " + config_.address + ":" + std::to_string(config_.port) +
                    " ist belegt oder nicht erlaubt.");
    }
    // The thread holds its own reference to the server, so the server outlives this object if the
    // thread has to be retired.
    auto http_holder = http_;
    std::unique_ptr<QThread> thread(QThread::create(
        [http_holder] { (void)run_guarded("control", [&] { http_holder->server->listen_after_bind(); }); }));
    thread->setObjectName(QStringLiteral("control"));
    release_at_thread_end(thread.get());
    thread->start();
    // A stop before the accept loop runs would be lost; the loop starts at once.
    while (!http.is_running() && !thread->isFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    thread_ = std::move(thread);
    return {};
}

void ControlServer::stop() {
    // Without a started thread there is nothing to end.
    if (!thread_) return;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stopping = true;
    }
    // Wakes anything waiting on changed, so open event streams can see the stopping flag.
    shared_->changed.notify_all();
    if (http_->server->is_running()) http_->server->stop();
    // Waits up to STOP_WAIT_MS (5 s). A thread still running after that is handed to retire_thread
    // rather than waited for.
    if (thread_->wait(STOP_WAIT_MS)) acquire_thread_end(thread_.get());
    else retire_thread(std::move(thread_));
    thread_.reset();
}

void ControlServer::publish(ControlView view) {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        // An identical view returns before version or notify, so no event goes out.
        if (view.status == shared_->view.status && view.detection_running == shared_->view.detection_running &&
            view.speakers == shared_->view.speakers) {
            return;
        }
        shared_->view = std::move(view);
        ++shared_->version;
    }
    shared_->changed.notify_all();
}

}  // namespace tarn

namespace tarn {

void ControlServer::log_line(std::string line) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->log.push_back(std::move(line));
    // One pop per push keeps at most LOG_LINES (200) lines, dropping the oldest first.
    if (shared_->log.size() > LOG_LINES) shared_->log.pop_front();
}

}  // namespace tarn
