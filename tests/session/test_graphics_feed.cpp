/*
 * Tests GraphicsFeed, a local HTTP server that gives the current speaker as JSON at /speaker and
 * as server-sent events at /events, and that writes the speaker's name to an optional text file.
 * Each test starts its own feed on port 0 and reads the port back from port(). Ordinary requests
 * go through an httplib client. RawConnection sends raw HTTP for requests a client library will
 * not send, such as a second Host, several Origins or a request that never ends. PlainListener
 * holds ports the way another program would. The tests check status codes, headers, which callers
 * are refused, the stream cap, slow senders, and that stop ends every connection and thread.
 */
#include "session/graphics_feed.h"

#include "common/thread_retire.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tarn;
using json = nlohmann::json;

namespace {

// The name holds markup, quotes, accented letters and a line break, so the JSON and the file must
// carry it as it is. The time carries a +02:00 offset that the JSON's since must keep.
FeedSpeaker anna() {
    FeedSpeaker s;
    s.uid = "spk-anna";
    s.name = QString::fromUtf8("<b>Anna</b> \"AB\" Bérger\nzweite Zeile");
    s.photo_url = "https://example.org/anna.jpg";
    s.stage = QString::fromUtf8("Hauptbühne");
    s.program = "Keynote";
    s.since = QDateTime(QDate(2026, 5, 4), QTime(10, 2, 3), Qt::OffsetFromUTC, 7200);
    return s;
}

// A short connect timeout and a long read timeout, so a client waiting on /events is not cut while
// the test is still working.
httplib::Client client(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(30);
    return c;
}

// The machine's IPv4 addresses other than loopback.
std::vector<std::string> outside_addresses() {
    // Left empty when getifaddrs fails, which makes the loopback test skip.
    std::vector<std::string> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        // The first octet 127 covers the whole loopback block, not only 127.0.0.1.
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        found.emplace_back(text);
    }
    freeifaddrs(list);
    return found;
}

// A listening socket of another program: no options, as most servers are.
class PlainListener {
public:
    // Binds with no socket options at all, so the address is held the way an ordinary server holds
    // it. Port 0 lets the system pick a free port, and getsockname reads that port back.
    PlainListener(const char* address, int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &a.sin_addr);
        socklen_t size = sizeof(a);
        // ok only when bind, listen and getsockname all succeed. port_ is still read when they
        // fail, and then it holds whatever was in a.
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), size) == 0 && listen(fd_, 4) == 0 &&
              getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) == 0;
        port_ = ntohs(a.sin_port);
    }
    ~PlainListener() { close(fd_); }
    bool ok() const { return ok_; }
    int port() const { return port_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    int port_ = 0;
};

// A connection that speaks raw HTTP, for requests no client library sends:
// another Host, two Origins, one header line at a time.
class RawConnection {
public:
    explicit RawConnection(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        // A blocking connect to loopback. A refused connection only leaves connected() false, and
        // later sends fail.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~RawConnection() { close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    bool send_text(const std::string& text) {
        // MSG_NOSIGNAL: if the server has already closed, the send just fails instead of raising
        // SIGPIPE and ending the test process.
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }
    // What the server sent until it closed, or until `ms` passed; `closed`
    // tells which. With `head_only`, until the answer's head is in.
    std::string read_all(int ms, bool* closed = nullptr, bool head_only = false) {
        std::string text;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Without head_only, the loop runs until the server closes or the time is up. With
        // head_only, it also stops once the blank line ending the head has arrived, because a
        // stream never closes.
        while (!head_only || text.find("\r\n\r\n") == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // Each poll waits only for the time still left. A timeout or a poll error ends the
            // loop with closed set to false.
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
            char buffer[4096];
            const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
            // recv returning 0 is an orderly close by the server. An error counts as closed as
            // well.
            if (n <= 0) {
                if (closed) *closed = true;
                return text;
            }
            text.append(buffer, size_t(n));
        }
        if (closed) *closed = false;
        return text;
    }
    std::string read_head(int ms = 15000) { return read_all(ms, nullptr, true); }
    // Whether the server closed the connection; does not wait.
    bool closed_by_server() {
        pollfd p{fd_, POLLIN, 0};
        // Returns at once when nothing is readable, so the sender thread can check every
        // connection on each round.
        if (poll(&p, 1, 0) <= 0) return false;
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
        // Data that arrives is read and thrown away, and the connection counts as still open. Only
        // end of stream, or an error other than would-block, counts as closed.
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// The status of the answer's first line, 0 for none.
int status_of(const std::string& answer) {
    // Only an answer that starts with "HTTP/1.1 " gets a status. atoi reads the digits after that
    // 9-character prefix, for example 403 from "HTTP/1.1 403 Forbidden".
    if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::atoi(answer.c_str() + 9);
}

std::string header_of(const std::string& answer, const std::string& name) {
    // The key starts with CRLF, so the status line never matches, and only the first header of
    // that name is found. The name is matched case-sensitively.
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = answer.find(key);
    if (at == std::string::npos) return "<none>";
    const std::size_t from = at + key.size();
    // If the header is the last text with no CRLF after it, find returns npos and substr takes the
    // rest of the answer.
    return answer.substr(from, answer.find("\r\n", from) - from);
}

int threads_of_this_process() {
    int count = 0;
    // Each entry in /proc/self/task is one thread of this process. This works on Linux only, and
    // the count is 0 when the directory cannot be opened.
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

}  // namespace

// Checks the file across the whole life of the feed: start empties old content, set_speaker writes
// the name, clearing empties the file, stop empties it, and a restart writes the kept speaker
// again.
TEST(GraphicsFeed, AnswersTheSpeakerAsJsonAndKeepsTheFile) {
    QTemporaryDir dir;
    const QString file = QDir(dir.path()).filePath("name.txt");
    test::write_file(file, "Name von gestern");
    GraphicsFeed feed;
    ASSERT_TRUE(feed.start(0, file));
    ASSERT_TRUE(feed.running());
    EXPECT_EQ(test::read_file(file), "") << "nobody yet: yesterday's name is gone";
    auto c = client(feed.port());

    auto res = c.Get("/speaker");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{}");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");

    EXPECT_TRUE(feed.set_speaker(anna()));
    res = c.Get("/speaker");
    ASSERT_TRUE(res);
    const json body = json::parse(res->body);
    EXPECT_EQ(body, (json{{"uid", "spk-anna"},
                          {"name", anna().name.toStdString()},
                          {"since", "2026-05-04T10:02:03+02:00"},
                          {"photo_url", "https://example.org/anna.jpg"},
                          {"stage", "Hauptbühne"},
                          {"programme", "Keynote"}}));
    // The file holds the name as it is, line break included, with no JSON escaping.
    EXPECT_EQ(test::read_file(file), anna().name.toStdString());

    EXPECT_TRUE(feed.set_speaker(std::nullopt));
    EXPECT_EQ(c.Get("/speaker")->body, "{}");
    EXPECT_EQ(test::read_file(file), "");

    EXPECT_TRUE(feed.set_speaker(anna()));
    feed.stop();
    EXPECT_FALSE(feed.running());
    EXPECT_EQ(test::read_file(file), "") << "a feed that is gone names nobody";
    ASSERT_TRUE(feed.start(0, file));
    EXPECT_EQ(test::read_file(file), anna().name.toStdString()) << "a restart tells the speaker again";

    feed.stop();
    // The server starts even when the file cannot be written. file_error names the path that
    // failed, and /speaker still answers.
    ASSERT_TRUE(feed.start(0, QDir(dir.path()).filePath("missing/name.txt"))) << "the server runs without its file";
    EXPECT_TRUE(feed.file_error().contains("missing/name.txt")) << feed.file_error().toStdString();
    EXPECT_EQ(client(feed.port()).Get("/speaker")->status, 200);
}

TEST(GraphicsFeed, AnswersOnlyGetOnItsTwoPaths) {
    GraphicsFeed feed;
    ASSERT_TRUE(feed.start(0));
    struct Case {
        const char* method;
        const char* path;
        int status;
    };
    // The query string is ignored, and a trailing slash makes a different, unknown path. A known
    // path with a method other than GET gets 405, while an unknown path gets 404 even with POST.
    const Case cases[] = {
        {"GET", "/speaker?x=1", 200}, {"GET", "/nope", 404},
        {"GET", "/speaker/", 404},    {"GET", "/", 404},
        {"POST", "/speaker", 405},    {"PUT", "/events", 405},
        {"PATCH", "/speaker", 405},   {"DELETE", "/speaker", 405},
        {"OPTIONS", "/speaker", 405}, {"HEAD", "/speaker", 405},
        {"TRACE", "/speaker", 405},   {"POST", "/nope", 404},
    };
    // One kept-alive connection for all: a refused request's body must not
    // spill into the next request.
    auto c = client(feed.port());
    c.set_keep_alive(true);
    for (const Case& k : cases) {
        httplib::Request req;
        req.method = k.method;
        req.path = k.path;
        // Only the methods that carry a body send one, so the test sees whether the refused body
        // is left on the connection and mixed into the next request.
        if (std::string(k.method) == "POST" || std::string(k.method) == "PUT" || std::string(k.method) == "PATCH") {
            req.body = R"({"name":"<script>alert(1)</script>"})";
            req.set_header("Content-Type", "application/json");
        }
        auto res = c.send(req);
        ASSERT_TRUE(res) << k.method << " " << k.path << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, k.status) << k.method << " " << k.path;
        EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << k.method << " " << k.path;
        // A HEAD answer has no body, so only its Cache-Control and, on 405, its Allow header are
        // checked.
        if (std::string(k.method) != "HEAD") {
            EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8") << k.method;
            EXPECT_TRUE(json::accept(res->body)) << k.method << " " << k.path << ": " << res->body;
        }
        // Every 405 names GET as the only allowed method.
        if (k.status == 405) { EXPECT_EQ(res->get_header_value("Allow"), "GET"); }
    }
}

TEST(GraphicsFeed, StreamsTheStateOnConnectAndEachChangeUntilStopped) {
    GraphicsFeed feed;
    ASSERT_TRUE(feed.start(0));
    std::mutex mutex;
    std::string received;
    std::string content_type;
    auto received_has = [&](const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex);
        return received.find(part) != std::string::npos;
    };
    // Declared before stop_first, so it is destroyed after it. feed.stop() runs first and ends the
    // stream, and then the future's destructor, which waits for the async thread, does not hang.
    std::future<httplib::Error> stream;
    // Ends the stream before the future's end waits for it, also when an
    // assertion leaves early.
    struct StopFirst {
        GraphicsFeed& feed;
        ~StopFirst() { feed.stop(); }
    } stop_first{feed};
    // The port is copied into the lambda, so the thread does not read the feed while the test
    // changes it.
    stream = std::async(std::launch::async, [&, port = feed.port()] {
        auto c = client(port);
        // A client that takes compression: the events must still come at once.
        httplib::Headers headers = {{"Accept-Encoding", "gzip, deflate, br"}, {"Accept", "text/event-stream"}};
        auto res = c.Get(
            "/events", headers,
            [&](const httplib::Response& r) {
                std::lock_guard<std::mutex> lock(mutex);
                content_type = r.get_header_value("Content-Type");
                return true;
            },
            [&](const char* data, size_t size) {
                std::lock_guard<std::mutex> lock(mutex);
                received.append(data, size);
                return true;
            });
        return res.error();
    });
    // The first event is the state at the moment of connection: {} while nobody is set.
    ASSERT_TRUE(test::wait_until([&] { return received_has("data: {}\n\n"); })) << "the current state on connect";
    EXPECT_TRUE(feed.set_speaker(anna()));
    ASSERT_TRUE(test::wait_until([&] { return received_has("spk-anna"); })) << "a change, at once";
    EXPECT_TRUE(feed.set_speaker(std::nullopt));
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard<std::mutex> lock(mutex);
        // The clear must be the last event received, not only somewhere in the text, because an
        // earlier {} is already there from the connect.
        return received.size() > 10 && received.compare(received.size() - 10, 10, "data: {}\n\n") == 0;
    })) << received;

    feed.stop();
    // Five seconds, far below any heartbeat interval, shows that stop closed the stream itself.
    ASSERT_EQ(stream.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "a stop ends the open stream, it does not wait for the next heartbeat";
    stream.get();

    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(content_type, "text/event-stream");
    // Every event is one data line of JSON, whatever the name holds.
    std::vector<json> events;
    std::size_t pos = 0;
    // Each event runs from "data: " (6 characters) to the blank line. The parse fails if a line
    // break in the name split the JSON over two lines.
    while ((pos = received.find("data: ", pos)) != std::string::npos) {
        const std::size_t end = received.find("\n\n", pos);
        ASSERT_NE(end, std::string::npos);
        events.push_back(json::parse(received.substr(pos + 6, end - pos - 6)));
        pos = end;
    }
    // Exactly three events: connect, set and clear. None was repeated or lost.
    ASSERT_EQ(events.size(), 3u) << received;
    EXPECT_EQ(events[0], json::object());
    EXPECT_EQ(events[1]["name"], anna().name.toStdString());
    EXPECT_EQ(events[2], json::object());
}

TEST(GraphicsFeed, ListensOnLoopbackOnly) {
    GraphicsFeed feed;
    ASSERT_TRUE(feed.start(0));
    // Loopback answers first, so a failure on the other addresses comes from the bind and not from
    // a feed that is down.
    ASSERT_TRUE(client(feed.port()).Get("/speaker"));
    const auto addresses = outside_addresses();
    if (addresses.empty()) GTEST_SKIP() << "this machine has no address but loopback";
    for (const std::string& address : addresses) {
        httplib::Client c(address, feed.port());
        c.set_connection_timeout(3);
        const auto res = c.Get("/speaker");
        // Every non-loopback IPv4 address of the machine must refuse the connection or fail to
        // answer.
        EXPECT_FALSE(res) << address << " answered " << res->status;
    }
}

TEST(GraphicsFeed, ATakenPortIsSaidAndAFreedOneServesAgain) {
    GraphicsFeed first;
    ASSERT_TRUE(first.start(0));
    const int port = first.port();
    PlainListener plain("127.0.0.1", 0);
    PlainListener wildcard("0.0.0.0", 0);
    ASSERT_TRUE(plain.ok() && wildcard.ok());
    const std::pair<const char*, int> taken[] = {
        {"by another feed (another instance of the program)", port},
        {"by a program on loopback", plain.port()},
        {"by a program on every address", wildcard.port()},
    };
    for (const auto& [by, p] : taken) {
        GraphicsFeed second;
        const Result<void> started = second.start(p);
        // The error must contain the port number, so the operator is told which port is taken.
        EXPECT_NE(started.error().find(std::to_string(p)), std::string::npos) << by << ": " << started.error();
        EXPECT_FALSE(second.running()) << by;
    }
    EXPECT_EQ(client(port).Get("/speaker")->status, 200) << "the first feed serves on";

    // The settings change the port, or the window restarts: the port is free
    // again at once, connections in their closing wait or not.
    first.stop();
    GraphicsFeed again;
    EXPECT_TRUE(again.start(port));
    EXPECT_EQ(client(port).Get("/speaker")->status, 200);
    // A second start on a feed that is already running fails.
    EXPECT_FALSE(again.start(port)) << "started twice";
}

// Web pages in the operator's browser, and names rebound to loopback, read
// nothing; graphics programs, local pages and tools on this machine do.
TEST(GraphicsFeed, AnswersOnlyItsOwnCallers) {
    GraphicsFeed feed;
    // Configured origins. The surrounding spaces and the :* port form are accepted, as the cases
    // below show: the studio page is allowed with any port or none, and the overlay page only with
    // its default port.
    ASSERT_TRUE(feed.start(0, {}, {"https://overlay.example.org/", " https://studio.example.org:* "}));
    const std::string port = std::to_string(feed.port());
    const std::string own = "127.0.0.1:" + port;
    struct Case {
        std::string headers;  // after the request line
        int status;
        std::string allow_origin;  // the answer's Access-Control-Allow-Origin
    };
    // Host must name loopback as an address or as localhost (in any case) with the feed's exact
    // port. With an Origin header, it must be null, loopback over http, or one of the configured
    // origins. Without an Origin, Sec-Fetch-Site must not show another site. Each allowed Origin
    // is echoed back, and a refused request gets no CORS header.
    const Case cases[] = {
        {"Host: " + own + "\r\n", 200, "<none>"},
        {"Host: localhost:" + port + "\r\n", 200, "<none>"},
        {"Host: LocalHost:" + port + "\r\n", 200, "<none>"},
        // DNS rebinding: another name that resolves to loopback
        {"Host: evil.example:" + port + "\r\n", 403, "<none>"},
        {"Host: localhost.evil.example:" + port + "\r\n", 403, "<none>"},
        {"Host: 127.0.0.1\r\n", 403, "<none>"},
        {"Host: 127.0.0.1:" + std::to_string(feed.port() + 1) + "\r\n", 403, "<none>"},
        {"Host: 127.0.0.1:" + port + "0\r\n", 403, "<none>"},
        {"", 403, "<none>"},
        {"Host: " + own + "\r\nHost: evil.example\r\n", 403, "<none>"},
        // local pages: a file in a browser source, a page on a local server
        {"Host: " + own + "\r\nOrigin: null\r\n", 200, "null"},
        {"Host: " + own + "\r\nOrigin: http://localhost:8080\r\n", 200, "http://localhost:8080"},
        {"Host: " + own + "\r\nOrigin: http://127.0.0.1\r\n", 200, "http://127.0.0.1"},
        // the configured ones
        {"Host: " + own + "\r\nOrigin: https://overlay.example.org\r\n", 200, "https://overlay.example.org"},
        {"Host: " + own + "\r\nOrigin: https://studio.example.org:8443\r\n", 200, "https://studio.example.org:8443"},
        {"Host: " + own + "\r\nOrigin: https://studio.example.org\r\n", 200, "https://studio.example.org"},
        // every other page
        {"Host: " + own + "\r\nOrigin: https://evil.example\r\n", 403, "<none>"},
        {"Host: " + own + "\r\nOrigin: https://localhost:8080\r\n", 403, "<none>"},
        {"Host: " + own + "\r\nOrigin: http://localhost.evil.example\r\n", 403, "<none>"},
        {"Host: " + own + "\r\nOrigin: http://127.0.0.1.evil.example:80\r\n", 403, "<none>"},
        {"Host: " + own + "\r\nOrigin: http://localhost:80x\r\n", 403, "<none>"},
        {"Host: " + own + "\r\nOrigin: https://overlay.example.org:444\r\n", 403, "<none>"},
        {"Host: " + own + "\r\nOrigin: https://studio.example.org.evil.example:8443\r\n", 403, "<none>"},
        {"Host: " + own + "\r\nOrigin: null\r\nOrigin: https://evil.example\r\n", 403, "<none>"},
        // a page's <img> or <script>: no Origin, but the browser says whose
        {"Host: " + own + "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n", 403, "<none>"},
        {"Host: " + own + "\r\nSec-Fetch-Site: same-site\r\n", 403, "<none>"},
        // the operator typing the address
        {"Host: " + own + "\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n", 200, "<none>"},
    };
    // Both paths follow the same caller rules, so a page cannot read through the stream what
    // /speaker refuses it.
    for (const char* path : {"/speaker", "/events"}) {
        for (const Case& k : cases) {
            RawConnection c(feed.port());
            ASSERT_TRUE(c.connected());
            ASSERT_TRUE(
                c.send_text(std::string("GET ") + path + " HTTP/1.1\r\n" + k.headers + "Connection: close\r\n\r\n"));
            // A stream stays open: its head is enough.
            const std::string answer =
                k.status == 200 && std::string(path) == "/events" ? c.read_head() : c.read_all(15000);
            EXPECT_EQ(status_of(answer), k.status) << path << " with\n" << k.headers;
            EXPECT_EQ(header_of(answer, "Access-Control-Allow-Origin"), k.allow_origin) << path << " with\n"
                                                                                        << k.headers;
            // A refusal carries a JSON error body, like the feed's other answers.
            if (k.status == 403) { EXPECT_NE(answer.find(R"({"error":"forbidden"})"), std::string::npos) << answer; }
        }
    }
}

// A page may open EventSources until the graphics program's own is refused:
// a refused caller must not count, and a stream that ends frees its place.
TEST(GraphicsFeed, OnlyCallersItAnswersHoldStreams) {
    GraphicsFeed feed;
    ASSERT_TRUE(feed.start(0));
    const std::string own = "Host: 127.0.0.1:" + std::to_string(feed.port()) + "\r\n";
    std::vector<std::unique_ptr<RawConnection>> pages;
    // Twice the cap of refused requests stay open on the client side. If refused callers counted
    // toward the cap, the streams opened below would get 503.
    for (int i = 0; i < 2 * GraphicsFeed::MAX_STREAMS; ++i) {
        auto c = std::make_unique<RawConnection>(feed.port());
        ASSERT_TRUE(c->send_text("GET /events HTTP/1.1\r\n" + own +
                                 "Origin: https://evil.example\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(status_of(c->read_head()), 403);
        pages.push_back(std::move(c));  // still open on the page's side
    }
    auto open_stream = [&] {
        auto c = std::make_unique<RawConnection>(feed.port());
        c->send_text("GET /events HTTP/1.1\r\n" + own + "Origin: null\r\n\r\n");
        return c;
    };
    std::vector<std::unique_ptr<RawConnection>> streams;
    // Exactly MAX_STREAMS accepted streams fit, opened after the refused ones.
    for (int i = 0; i < GraphicsFeed::MAX_STREAMS; ++i) {
        streams.push_back(open_stream());
        const std::string head = streams.back()->read_head();
        ASSERT_EQ(status_of(head), 200) << "stream " << i << " after the refused pages: " << head;
    }
    auto extra = open_stream();
    // One more stream from an allowed caller is refused with 503 once the cap is full.
    EXPECT_EQ(status_of(extra->read_head()), 503) << "the cap holds for callers it answers";
    // Destroying the connection closes its socket, but the server only notices when it next
    // writes.
    streams.pop_back();
    // The server sees the client gone when it next writes to it.
    bool someone = false;
    std::unique_ptr<RawConnection> replacement;
    // Each attempt switches the speaker, so the feed writes an event to every stream and finds the
    // closed one. Then it tries a new stream, until one is accepted with 200.
    ASSERT_TRUE(test::wait_until([&] {
        if (replacement) return true;
        someone = !someone;
        EXPECT_TRUE(feed.set_speaker(someone ? std::optional<FeedSpeaker>(anna()) : std::nullopt));
        auto c = open_stream();
        if (status_of(c->read_head()) == 200) replacement = std::move(c);
        return replacement != nullptr;
    })) << "a closed stream frees its place";
}

// A client that sends its request a line at a time, and a crowd of
// connections, hold a thread for a bounded time; /speaker answers meanwhile.
TEST(GraphicsFeed, SlowSendersAndFloodsLeaveItAnswering) {
    GraphicsFeed feed;
    ASSERT_TRUE(feed.start(0));
    const int port = feed.port();
    // slow_count exceeds MAX_STREAMS + 4 + MAX_WAITING by eight, so the slow connections outnumber
    // those figures however the server uses them.
    const int threads = GraphicsFeed::MAX_STREAMS + 4;
    const int slow_count = threads + GraphicsFeed::MAX_WAITING + 8;
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < slow_count; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(slow.back()->connected());
        // A request line and Host with no blank line after them, so the request is never complete.
        slow.back()->send_text("GET /speaker HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
    }
    // One header line every 300 ms from each, until the server closes it.
    std::atomic<bool> quit{false};
    std::vector<std::atomic<bool>> closed(slow.size());
    // Keeps each slow connection alive with one more header line per round. A connection the
    // server has closed is marked and left alone, and the thread ends once all are closed.
    std::thread sender([&] {
        while (!quit) {
            bool all = true;
            for (std::size_t i = 0; i < slow.size(); ++i) {
                if (!closed[i] && slow[i]->closed_by_server()) closed[i] = true;
                if (!closed[i]) {
                    all = false;
                    slow[i]->send_text("X-Slow: 1\r\n");
                }
            }
            if (all) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    // Declared after the thread, so it is destroyed first: it sets quit and joins the thread
    // before sender, closed and slow are destroyed.
    struct JoinFirst {
        std::atomic<bool>& quit;
        std::thread& t;
        ~JoinFirst() {
            quit = true;
            t.join();
        }
    } join_first{quit, sender};

    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(20);
    auto res = c.Get("/speaker");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    // A fresh connection was refused or waited behind the slow ones for
    // about one deadline; never for as long as they keep sending.
    int tries = 1;
    // A 503 is retried up to 50 times, 100 ms apart, about five seconds in all. A 200 must come
    // long before the slow senders stop on their own.
    while (res->status == 503 && tries < 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        res = c.Get("/speaker");
        ASSERT_TRUE(res);
        ++tries;
    }
    EXPECT_EQ(res->status, 200);
    // Generous for a loaded machine, and far below "as long as they send".
    EXPECT_TRUE(test::wait_until(
        [&] {
            // closed is only written by the sender thread, and it is atomic, so reading it here
            // needs no lock.
            for (const auto& k : closed)
                if (!k) return false;
            return true;
        },
        60000))
        << "every slow sender is cut, however long it goes on";
}

TEST(GraphicsFeed, AStopEndsEveryConnectionAndLeavesNoThread) {
    // Counted before the feed starts, so any thread the feed adds shows up in the last check.
    const int before = threads_of_this_process();
    GraphicsFeed feed;
    ASSERT_TRUE(feed.start(0));
    const int port = feed.port();
    const std::string own = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (int i = 0; i < 3; ++i) {  // streams
        connections.push_back(std::make_unique<RawConnection>(port));
        connections.back()->send_text("GET /events HTTP/1.1\r\n" + own + "\r\n");
        ASSERT_EQ(status_of(connections.back()->read_head()), 200);
    }
    // More half-sent requests than MAX_STREAMS + 4 + MAX_WAITING, so some are waiting when stop is
    // called, not only being served.
    for (int i = 0; i < GraphicsFeed::MAX_STREAMS + 4 + GraphicsFeed::MAX_WAITING; ++i) {  // half-sent requests
        connections.push_back(std::make_unique<RawConnection>(port));
        connections.back()->send_text("GET /speaker HTTP/1.1\r\n" + own);
    }
    feed.stop();
    // Checked right after stop returns: no retired thread may still be running.
    EXPECT_EQ(retired_threads_running(), 0) << "nothing was left to end on its own";
    for (auto& c : connections) {
        bool closed = false;
        // Each connection must see the server close it within five seconds. A timeout leaves
        // closed false and fails the check.
        c->read_all(5000, &closed);
        EXPECT_TRUE(closed) << "the connection is closed by the stop";
    }
    // Other threads may take a moment to leave /proc/self/task, so the count is polled for up to
    // five seconds.
    EXPECT_TRUE(test::wait_until([&] { return threads_of_this_process() <= before; }, 5000))
        << threads_of_this_process() << " threads, " << before << " before the start";
}
