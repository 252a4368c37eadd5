#include "session/graphics_feed.h"

#include "common/file_io.h"
#include "common/thread_retire.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QThread>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace tarn {

// What the server's threads read, under the one lock: the current answer and
// whether to end.
struct FeedState {
    std::mutex mutex;
    std::condition_variable changed;
    std::string json = "{}";
    unsigned long long version = 0;
    bool stopping = false;
    int streams = 0;
};

struct FeedServer {
    httplib::Server http;
};

namespace {

const char* const JSON_TYPE = "application/json; charset=utf-8";
// Exactly this: the library compresses any other text type for a client that
// accepts it, and the compressor would hold the events back.
const char* const EVENT_STREAM_TYPE = "text/event-stream";

constexpr int RETRY_MS = 2000;
// Short, so that a client that connected and said nothing, or keeps an idle
// connection open, holds a stop up for a moment only.
constexpr time_t IO_TIMEOUT_S = 1;
constexpr int STOP_WAIT_MS = 500;

bool is_feed_path(const std::string& path) { return path == "/speaker" || path == "/events"; }

void answer(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, JSON_TYPE);
}

void refuse(const httplib::Request& req, httplib::Response& res) {
    if (!is_feed_path(req.path)) return answer(res, 404, R"({"error":"not found"})");
    res.set_header("Allow", "GET");
    answer(res, 405, R"({"error":"method not allowed"})");
}

// The library's default (SO_REUSEPORT on Linux) would let a second program
// share the port without a word; a taken port must be said.
void listen_socket_options(socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof(yes));
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
#endif
}

void serve_events(const std::shared_ptr<FeedState>& state, httplib::Response& res) {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->streams >= GraphicsFeed::MAX_STREAMS) return answer(res, 503, R"({"error":"too many streams"})");
        ++state->streams;
    }
    // The version last sent to this client; none before the first event.
    auto sent = std::make_shared<std::optional<unsigned long long>>();
    res.set_chunked_content_provider(
        EVENT_STREAM_TYPE,
        [state, sent](size_t, httplib::DataSink& sink) {
            std::string text;
            {
                std::unique_lock<std::mutex> lock(state->mutex);
                if (*sent) {
                    state->changed.wait_for(lock, std::chrono::milliseconds(GraphicsFeed::HEARTBEAT_MS),
                                            [&] { return state->stopping || state->version != **sent; });
                } else {
                    text = "retry: " + std::to_string(RETRY_MS) + "\n";
                }
                if (state->stopping) return false;
                if (!*sent || state->version != **sent) {
                    text += "id: " + std::to_string(state->version) + "\ndata: " + state->json + "\n\n";
                    *sent = state->version;
                } else {
                    text = ": still here\n\n";
                }
            }
            return sink.write(text.data(), text.size());
        },
        [state](bool) {
            std::lock_guard<std::mutex> lock(state->mutex);
            --state->streams;
        });
}

}  // namespace

std::string feed_json(const std::optional<FeedSpeaker>& speaker) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (speaker) {
        j["uid"] = speaker->uid.toStdString();
        j["name"] = speaker->name.toStdString();
        j["since"] = speaker->since.toOffsetFromUtc(speaker->since.offsetFromUtc()).toString(Qt::ISODate).toStdString();
        j["photo_url"] = speaker->photo_url.toStdString();
        j["stage"] = speaker->stage.toStdString();
        j["programme"] = speaker->program.toStdString();
    }
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

GraphicsFeed::GraphicsFeed() = default;

GraphicsFeed::~GraphicsFeed() { stop(); }

QString GraphicsFeed::start(int port, const QString& file_path) {
    if (thread_) return QStringLiteral("Der Grafik-Feed läuft bereits auf Port %1.").arg(port_);
    if (port < 0 || port > 65535) return QStringLiteral("Port %1 ist ungültig.").arg(port);
    auto state = std::make_shared<FeedState>();
    state->json = feed_json(speaker_);
    auto server = std::make_shared<FeedServer>();
    httplib::Server& http = server->http;
    http.set_socket_options(listen_socket_options);
    http.set_read_timeout(IO_TIMEOUT_S, 0);
    http.set_write_timeout(IO_TIMEOUT_S, 0);
    http.set_keep_alive_timeout(IO_TIMEOUT_S);
    http.set_payload_max_length(64 * 1024);
    // Each open stream holds a thread; a few more answer /speaker meanwhile.
    http.new_task_queue = [] { return new httplib::ThreadPool(MAX_STREAMS + 4); };
    http.set_default_headers(
        {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}, {"Access-Control-Allow-Origin", "*"}});

    http.Get("/speaker", [state](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(state->mutex);
        answer(res, 200, state->json);
    });
    http.Get("/events", [state](const httplib::Request&, httplib::Response& res) { serve_events(state, res); });
    http.Get(".*", refuse);
    // Routes for the methods with a body: the library reads it before they
    // run, so a kept-alive connection stays in step.
    http.Post(".*", refuse);
    http.Put(".*", refuse);
    http.Patch(".*", refuse);
    http.Delete(".*", refuse);
    http.Options(".*", refuse);
    http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        // HEAD would reach the GET routes; it and the methods without routes
        // are refused here.
        for (const char* routed : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
            if (req.method == routed) return httplib::Server::HandlerResponse::Unhandled;
        refuse(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) answer(res, res.status, R"({"error":)" + std::to_string(res.status) + "}");
    });

    int bound = -1;
    if (port == 0) {
        bound = http.bind_to_any_port("127.0.0.1");
    } else if (http.bind_to_port("127.0.0.1", port)) {
        bound = port;
    }
    if (bound <= 0) return QStringLiteral("Port %1 ist belegt oder nicht erlaubt.").arg(port);

    std::unique_ptr<QThread> thread(QThread::create([server] { server->http.listen_after_bind(); }));
    thread->setObjectName(QStringLiteral("graphics feed"));
    release_at_thread_end(thread.get());
    thread->start();
    // A stop before the accept loop runs would be lost; the loop starts at once.
    while (!server->http.is_running() && !thread->isFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    state_ = std::move(state);
    server_ = std::move(server);
    thread_ = std::move(thread);
    port_ = bound;
    file_path_ = file_path;
    write_file(speaker_);
    return {};
}

void GraphicsFeed::stop() {
    if (!thread_) return;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    if (server_->http.is_running()) server_->http.stop();
    if (thread_->wait(STOP_WAIT_MS)) acquire_thread_end(thread_.get());
    else retire_thread(std::move(thread_));
    thread_.reset();
    server_.reset();
    state_.reset();
    write_file(std::nullopt);
    file_path_.clear();
    port_ = 0;
}

QString GraphicsFeed::set_speaker(const std::optional<FeedSpeaker>& speaker) {
    if (speaker == speaker_) return {};
    speaker_ = speaker;
    if (!thread_) return {};
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->json = feed_json(speaker_);
        ++state_->version;
    }
    state_->changed.notify_all();
    return write_file(speaker_);
}

QString GraphicsFeed::write_file(const std::optional<FeedSpeaker>& speaker) {
    file_error_.clear();
    if (file_path_.isEmpty()) return {};
    try {
        write_file_atomically(file_path_, speaker ? speaker->name.toUtf8().toStdString() : std::string());
    } catch (const std::exception& e) {
        file_error_ = QString::fromStdString(e.what());
    }
    return file_error_;
}

}  // namespace tarn
