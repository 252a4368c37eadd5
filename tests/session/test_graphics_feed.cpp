#include "session/graphics_feed.h"

#include "support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

using namespace tarn;
using json = nlohmann::json;

namespace {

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

httplib::Client client(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(30);
    return c;
}

// The machine's IPv4 addresses other than loopback.
std::vector<std::string> outside_addresses() {
    std::vector<std::string> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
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
    PlainListener(const char* address, int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &a.sin_addr);
        socklen_t size = sizeof(a);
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

}  // namespace

TEST(GraphicsFeed, AnswersTheSpeakerAsJsonAndKeepsTheFile) {
    QTemporaryDir dir;
    const QString file = QDir(dir.path()).filePath("name.txt");
    test::write_file(file, "Name von gestern");
    GraphicsFeed feed;
    ASSERT_EQ(feed.start(0, file), "");
    ASSERT_TRUE(feed.running());
    EXPECT_EQ(test::read_file(file), "") << "nobody yet: yesterday's name is gone";
    auto c = client(feed.port());

    auto res = c.Get("/speaker");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{}");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");

    EXPECT_EQ(feed.set_speaker(anna()), "");
    res = c.Get("/speaker");
    ASSERT_TRUE(res);
    const json body = json::parse(res->body);
    EXPECT_EQ(body, (json{{"uid", "spk-anna"},
                          {"name", anna().name.toStdString()},
                          {"since", "2026-05-04T10:02:03+02:00"},
                          {"photo_url", "https://example.org/anna.jpg"},
                          {"stage", "Hauptbühne"},
                          {"programme", "Keynote"}}));
    EXPECT_EQ(test::read_file(file), anna().name.toStdString());

    feed.set_speaker(std::nullopt);
    EXPECT_EQ(c.Get("/speaker")->body, "{}");
    EXPECT_EQ(test::read_file(file), "");

    feed.set_speaker(anna());
    feed.stop();
    EXPECT_FALSE(feed.running());
    EXPECT_EQ(test::read_file(file), "") << "a feed that is gone names nobody";
    ASSERT_EQ(feed.start(0, file), "");
    EXPECT_EQ(test::read_file(file), anna().name.toStdString()) << "a restart tells the speaker again";

    feed.stop();
    ASSERT_EQ(feed.start(0, QDir(dir.path()).filePath("missing/name.txt")), "") << "the server runs without its file";
    EXPECT_TRUE(feed.file_error().contains("missing/name.txt")) << feed.file_error().toStdString();
    EXPECT_EQ(client(feed.port()).Get("/speaker")->status, 200);
}

TEST(GraphicsFeed, AnswersOnlyGetOnItsTwoPaths) {
    GraphicsFeed feed;
    ASSERT_EQ(feed.start(0), "");
    struct Case {
        const char* method;
        const char* path;
        int status;
    };
    const Case cases[] = {
        {"GET", "/speaker?x=1", 200}, {"GET", "/nope", 404},      {"GET", "/speaker/", 404},
        {"GET", "/", 404},            {"POST", "/speaker", 405},  {"PUT", "/events", 405},
        {"PATCH", "/speaker", 405},   {"DELETE", "/speaker", 405}, {"OPTIONS", "/speaker", 405},
        {"HEAD", "/speaker", 405},    {"TRACE", "/speaker", 405}, {"POST", "/nope", 404},
    };
    // One kept-alive connection for all: a refused request's body must not
    // spill into the next request.
    auto c = client(feed.port());
    c.set_keep_alive(true);
    for (const Case& k : cases) {
        httplib::Request req;
        req.method = k.method;
        req.path = k.path;
        if (std::string(k.method) == "POST" || std::string(k.method) == "PUT" || std::string(k.method) == "PATCH") {
            req.body = R"({"name":"<script>alert(1)</script>"})";
            req.set_header("Content-Type", "application/json");
        }
        auto res = c.send(req);
        ASSERT_TRUE(res) << k.method << " " << k.path << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, k.status) << k.method << " " << k.path;
        EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << k.method << " " << k.path;
        if (std::string(k.method) != "HEAD") {
            EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8") << k.method;
            EXPECT_TRUE(json::accept(res->body)) << k.method << " " << k.path << ": " << res->body;
        }
        if (k.status == 405) {
            EXPECT_EQ(res->get_header_value("Allow"), "GET");
        }
    }
}

TEST(GraphicsFeed, StreamsTheStateOnConnectAndEachChangeUntilStopped) {
    GraphicsFeed feed;
    ASSERT_EQ(feed.start(0), "");
    std::mutex mutex;
    std::string received;
    std::string content_type;
    auto received_has = [&](const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex);
        return received.find(part) != std::string::npos;
    };
    std::future<httplib::Error> stream;
    // Ends the stream before the future's end waits for it, also when an
    // assertion leaves early.
    struct StopFirst {
        GraphicsFeed& feed;
        ~StopFirst() { feed.stop(); }
    } stop_first{feed};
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
    ASSERT_TRUE(test::wait_until([&] { return received_has("data: {}\n\n"); })) << "the current state on connect";
    feed.set_speaker(anna());
    ASSERT_TRUE(test::wait_until([&] { return received_has("spk-anna"); })) << "a change, at once";
    feed.set_speaker(std::nullopt);
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size() > 10 && received.compare(received.size() - 10, 10, "data: {}\n\n") == 0;
    })) << received;

    feed.stop();
    ASSERT_EQ(stream.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "a stop ends the open stream, it does not wait for the next heartbeat";
    stream.get();

    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(content_type, "text/event-stream");
    // Every event is one data line of JSON, whatever the name holds.
    std::vector<json> events;
    std::size_t pos = 0;
    while ((pos = received.find("data: ", pos)) != std::string::npos) {
        const std::size_t end = received.find("\n\n", pos);
        ASSERT_NE(end, std::string::npos);
        events.push_back(json::parse(received.substr(pos + 6, end - pos - 6)));
        pos = end;
    }
    ASSERT_EQ(events.size(), 3u) << received;
    EXPECT_EQ(events[0], json::object());
    EXPECT_EQ(events[1]["name"], anna().name.toStdString());
    EXPECT_EQ(events[2], json::object());
}

TEST(GraphicsFeed, ListensOnLoopbackOnly) {
    GraphicsFeed feed;
    ASSERT_EQ(feed.start(0), "");
    ASSERT_TRUE(client(feed.port()).Get("/speaker"));
    const auto addresses = outside_addresses();
    if (addresses.empty()) GTEST_SKIP() << "this machine has no address but loopback";
    for (const std::string& address : addresses) {
        httplib::Client c(address, feed.port());
        c.set_connection_timeout(3);
        const auto res = c.Get("/speaker");
        EXPECT_FALSE(res) << address << " answered " << res->status;
    }
}

TEST(GraphicsFeed, ATakenPortIsSaidAndAFreedOneServesAgain) {
    GraphicsFeed first;
    ASSERT_EQ(first.start(0), "");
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
        const QString error = second.start(p);
        EXPECT_TRUE(error.contains(QString::number(p))) << by << ": " << error.toStdString();
        EXPECT_FALSE(second.running()) << by;
    }
    EXPECT_EQ(client(port).Get("/speaker")->status, 200) << "the first feed serves on";

    // The settings change the port, or the window restarts: the port is free
    // again at once, connections in their closing wait or not.
    first.stop();
    GraphicsFeed again;
    EXPECT_EQ(again.start(port), "");
    EXPECT_EQ(client(port).Get("/speaker")->status, 200);
    EXPECT_FALSE(again.start(port).isEmpty()) << "started twice";
}
