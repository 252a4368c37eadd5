#include "session/graphics_feed.h"

#include "common/app_config.h"
#include "common/error_report.h"
#include "common/file_io.h"
#include "common/settings.h"
#include "common/thread_retire.h"
#include "session/local_callers.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QThread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tarn {

// What the server's threads read, under the one lock: the current answer,
// whether to end, and the connections a stop must cut.
struct FeedState : StreamBoard {
    std::string json = "{}";
    std::set<socket_t> connections;
};

namespace {

using Clock = std::chrono::steady_clock;

const char* const JSON_TYPE = "application/json; charset=utf-8";
// Short, so that a client that connected and said nothing, or keeps an idle
// connection open, holds a thread for a moment only.
constexpr int IO_TIMEOUT_MS = 1000;
constexpr std::size_t KEEP_ALIVE_MAX = 100;
// Only local work is left once the connections are cut; the bound is for a
// machine under heavy load.
constexpr int STOP_WAIT_MS = 5000;

#ifdef _WIN32
constexpr int SEND_FLAGS = 0;
int poll_socket(socket_t sock, short events, int ms) {
    WSAPOLLFD p{sock, events, 0};
    return WSAPoll(&p, 1, ms);
}
void cut(socket_t sock) { ::shutdown(sock, SD_BOTH); }
void close_connection(socket_t sock) {
    ::shutdown(sock, SD_BOTH);
    closesocket(sock);
}
#else
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
int poll_socket(socket_t sock, short events, int ms) {
    pollfd p{sock, events, 0};
    int n;
    do { n = ::poll(&p, 1, ms); } while (n < 0 && errno == EINTR);
    return n;
}
void cut(socket_t sock) { ::shutdown(sock, SHUT_RDWR); }
void close_connection(socket_t sock) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}
#endif

// A connection that must send each whole request before its deadline:
// the library's own stream bounds each wait for data, not the request, so
// a client sending a header line now and then would keep its thread.
class DeadlineStream : public httplib::Stream {
public:
    explicit DeadlineStream(socket_t sock) : sock_(sock) {}
    void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
    // Waits for the next request's first byte, `ms` at most.
    bool wait_for_data(int ms) const { return offset_ < size_ || poll_socket(sock_, POLLIN, ms) > 0; }

    bool is_readable() const override {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) return false;
        return poll_socket(sock_, POLLIN, static_cast<int>(std::min<long long>(left, IO_TIMEOUT_MS))) > 0;
    }
    bool is_writable() const override { return poll_socket(sock_, POLLOUT, IO_TIMEOUT_MS) > 0; }

    ssize_t read(char* ptr, size_t size) override {
        if (offset_ == size_) {
            if (!is_readable()) return -1;
            const auto n = ::recv(sock_, buffer_, sizeof(buffer_), 0);
            if (n <= 0) return n < 0 ? -1 : 0;
            offset_ = 0;
            size_ = static_cast<size_t>(n);
        }
        const size_t count = std::min(size, size_ - offset_);
        std::memcpy(ptr, buffer_ + offset_, count);
        offset_ += count;
        return static_cast<ssize_t>(count);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        return ::send(sock_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 20)), SEND_FLAGS);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
    socket_t socket() const override { return sock_; }

private:
    template <class Query>
    void address(Query query, std::string& ip, int& port) const {
        sockaddr_storage a{};
        socklen_t size = sizeof(a);
        char host[NI_MAXHOST] = {};
        char serv[NI_MAXSERV] = {};
        if (query(sock_, reinterpret_cast<sockaddr*>(&a), &size) == 0 &&
            getnameinfo(reinterpret_cast<sockaddr*>(&a), size, host, sizeof(host), serv, sizeof(serv),
                        NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = host;
            port = std::atoi(serv);
        }
    }

    socket_t sock_;
    Clock::time_point deadline_ = Clock::now();
    char buffer_[4096];
    size_t offset_ = 0;
    size_t size_ = 0;
};

// Set while a connection is handed to the server only to be refused.
thread_local bool refusing_connection = false;

// The connection threads, with a bounded queue: a connection beyond it is
// refused at once rather than left to wait behind slow ones.
class FeedPool : public httplib::TaskQueue {
public:
    FeedPool(int threads, int max_waiting) : max_waiting_(static_cast<std::size_t>(max_waiting)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }
    ~FeedPool() override { shutdown(); }

    void enqueue(std::function<void()> job) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (jobs_.size() < max_waiting_) {
                jobs_.push_back(std::move(job));
                wake_.notify_one();
                return;
            }
        }
        // The job is the library's call that serves one accepted connection;
        // run here with the flag set, it only closes it.
        refusing_connection = true;
        (void)run_guarded("graphics feed", job);  // reported; the connection is gone either way
        refusing_connection = false;
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (done_) return;
            done_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return done_ || !jobs_.empty(); });
                // Queued connections are still run: each closes its socket.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            (void)run_guarded("graphics feed", job);  // reported; the connection is gone either way
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    const std::size_t max_waiting_;
    bool done_ = false;
};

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
    serve_event_stream(
        state, res, GraphicsFeed::MAX_STREAMS, GraphicsFeed::HEARTBEAT_MS, [state] { return state->json; },
        [](httplib::Response& full) { answer(full, 503, R"({"error":"too many streams"})"); });
}

}  // namespace

// The library's server with connections of our own: each request has a
// deadline, and a stop cuts every open connection.
class FeedServer : public httplib::Server {
public:
    explicit FeedServer(std::shared_ptr<FeedState> state) : state_(std::move(state)) {}

    // The library listens with a backlog of 5: a burst of connections (a
    // graphics program starting its sources) would wait a second for the
    // kernel's retry. Called after binding.
    void widen_backlog() { ::listen(svr_sock_, 64); }

private:
    bool process_and_close_socket(socket_t sock) override {
        bool open = !refusing_connection;
        if (open) {
            std::lock_guard<std::mutex> lock(state_->mutex);
            open = !state_->stopping;
            if (open) state_->connections.insert(sock);
        }
        if (!open) {
            static const std::string busy =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
                "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: 16\r\n\r\n{\"error\":\"busy\"}";
#ifdef _WIN32
            ::send(sock, busy.data(), static_cast<int>(busy.size()), 0);
#else
            ::send(sock, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
#endif
            close_connection(sock);
            return false;
        }
        DeadlineStream stream(sock);
        bool ok = false;
        for (std::size_t served = 0; served < KEEP_ALIVE_MAX; ++served) {
            // Between requests a kept-alive client has a moment to send the
            // next; the deadline counts from its first byte.
            if (served > 0 && !stream.wait_for_data(IO_TIMEOUT_MS)) break;
            stream.set_deadline(Clock::now() + std::chrono::milliseconds(GraphicsFeed::REQUEST_DEADLINE_MS));
            bool closed = false;
            // Only a request that parsed keeps the connection: after a bad
            // one the rest of the bytes are no request either.
            bool parsed = false;
            ok = process_request(stream, served + 1 == KEEP_ALIVE_MAX, closed,
                                 [&](httplib::Request&) { parsed = true; });
            if (!ok || closed || !parsed) break;
        }
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->connections.erase(sock);
        }
        close_connection(sock);
        return ok;
    }

    std::shared_ptr<FeedState> state_;
};

QStringList feed_origins(const AppConfig& config) {
    QStringList origins;
    for (const auto& entry : setting(config, settings::graphics_feed_origins))
        if (entry.is_string()) origins << QString::fromStdString(entry.get<std::string>());
    return origins;
}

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

Result<void> GraphicsFeed::start(int port, const QString& file_path, const QStringList& origins) {
    if (thread_) return fail(QStringLiteral("Der Grafik-Feed läuft bereits auf Port %1.").arg(port_).toStdString());
    if (port < 0 || port > 65535) return fail(QStringLiteral("Port %1 ist ungültig.").arg(port).toStdString());
    auto state = std::make_shared<FeedState>();
    state->json = feed_json(speaker_);
    auto server = std::make_shared<FeedServer>(state);
    FeedServer& http = *server;
    http.set_socket_options(listen_socket_options);
    http.set_payload_max_length(64 * 1024);
    // Each open stream holds a thread; a few more answer /speaker meanwhile.
    http.new_task_queue = [] { return new FeedPool(MAX_STREAMS + 4, MAX_WAITING); };
    http.set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});

    http.Get("/speaker", [state](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(state->mutex);
        answer(res, 200, state->json);
    });
    http.Get("/events", [state](const httplib::Request&, httplib::Response& res) { serve_events(state, res); });
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) answer(res, res.status, R"({"error":)" + std::to_string(res.status) + "}");
    });

    int bound = -1;
    if (port == 0) {
        bound = http.bind_to_any_port("127.0.0.1");
    } else if (http.bind_to_port("127.0.0.1", port)) {
        bound = port;
    }
    if (bound <= 0) return fail(QStringLiteral("Port %1 ist belegt oder nicht erlaubt.").arg(port).toStdString());
    http.widen_backlog();

    std::vector<std::string> extra;
    for (const QString& origin : origins) extra.push_back(origin_key(origin.trimmed().toStdString()));
    guard_callers(
        http, [bound, extra](const httplib::Request& req) { return own_caller(req, bound, extra); },
        [](httplib::Response& res) { answer(res, 403, R"({"error":"forbidden"})"); }, refuse);

    std::unique_ptr<QThread> thread(QThread::create([server] { server->listen_after_bind(); }));
    thread->setObjectName(QStringLiteral("graphics feed"));
    release_at_thread_end(thread.get());
    thread->start();
    // A stop before the accept loop runs would be lost; the loop starts at once.
    while (!server->is_running() && !thread->isFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    state_ = std::move(state);
    server_ = std::move(server);
    thread_ = std::move(thread);
    port_ = bound;
    file_path_ = file_path;
    (void)write_file(speaker_);
    return {};
}

void GraphicsFeed::stop() {
    if (!thread_) return;
    {
        // Every wait of a connection's thread ends at once: reads and writes
        // of a cut socket fail, streams see the flag, queued ones close.
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        for (socket_t sock : state_->connections) cut(sock);
    }
    state_->changed.notify_all();
    if (server_->is_running()) server_->stop();
    if (thread_->wait(STOP_WAIT_MS)) acquire_thread_end(thread_.get());
    else retire_thread(std::move(thread_));
    thread_.reset();
    server_.reset();
    state_.reset();
    (void)write_file(std::nullopt);
    file_path_.clear();
    port_ = 0;
}

Result<void> GraphicsFeed::set_speaker(const std::optional<FeedSpeaker>& speaker) {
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

Result<void> GraphicsFeed::write_file(const std::optional<FeedSpeaker>& speaker) {
    file_error_.clear();
    if (file_path_.isEmpty()) return {};
    Result<void> written =
        write_file_atomically(file_path_, speaker ? speaker->name.toUtf8().toStdString() : std::string());
    file_error_ = QString::fromStdString(written.error());
    return written;
}

}  // namespace tarn
