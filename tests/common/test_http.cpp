#include "common/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace tarn;

TEST(Http, UrlClassification) {
    struct Case {
        const char* url;
        bool http, https, loopback;
    };
    const Case cases[] = {
        {"https://svc.example/prod", true, true, false},
        {"HTTP://127.0.0.1:8080/prod", true, false, true},
        {"http://127.8.9.10/", true, false, true},
        {"http://localhost:1/x", true, false, true},
        {"http://[::1]:80/", true, false, true},
        {"http://[0:0:0:0:0:0:0:1]/", true, false, true},
        {"http://[::2]/", true, false, false},
        {"http://127.0.0.256/", true, false, false},
        {"http://128.0.0.1/", true, false, false},
        {"http://10.0.0.1/", true, false, false},
        {"http://localhost.evil.example/", true, false, false},
        {"file:///etc/passwd", false, false, false},
        {"ftp://127.0.0.1/x", false, false, false},
        {"/relative/path", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_http_url(c.url), c.http);
        EXPECT_EQ(is_https_url(c.url), c.https);
        EXPECT_EQ(is_loopback_url(c.url), c.loopback);
    }
}

TEST(Http, PathSegmentsStayOneSegment) {
    const std::pair<const char*, const char*> cases[] = {
        {"abc-123_x.y~z", "abc-123_x.y~z"},
        {"a/b", "a%2Fb"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"x?y#z", "x%3Fy%23z"},
        {"B\xC3\xBChne 1", "B%C3%BChne%201"},
        {"%41", "%2541"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(path_segment(in), out) << in;
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file:///etc/passwd");
        });
        server.Get("/to-ok", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
        server.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("fine", "text/plain");
        });
        server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(100000, 'x'), "text/plain");
        });
        server.Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
            ++held;
            std::unique_lock<std::mutex> lock(hold_mutex);
            release.wait_for(lock, std::chrono::seconds(20), [this] { return released; });
            res.set_content("late", "text/plain");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(hold_mutex);
            released = true;
        }
        release.notify_all();
        server.stop();
        thread.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    httplib::Server server;
    int port = 0;
    std::thread thread;
    std::atomic<int> held{0};
    std::mutex hold_mutex;
    std::condition_variable release;
    bool released = false;
};

TEST_F(HttpServerTest, RedirectsAreFollowedOnlyToHttp) {
    HttpRequest request;
    request.follow_redirects = true;
    request.url = url("/to-ok");
    HttpResponse ok = http_request(request);
    EXPECT_TRUE(ok.ok()) << ok.error;
    EXPECT_EQ(ok.body, "fine");

    request.url = url("/to-file");
    HttpResponse refused = http_request(request);
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(refused.body.empty());

    HttpRequest direct;
    direct.url = "file:///etc/passwd";
    EXPECT_FALSE(http_request(direct).ok());
}

TEST_F(HttpServerTest, BodyLimitAndStatus) {
    HttpRequest request;
    request.url = url("/big");
    request.max_body_bytes = 1000;
    HttpResponse capped = http_request(request);
    EXPECT_FALSE(capped.ok());
    EXPECT_NE(capped.error.find("larger than 1000"), std::string::npos) << capped.error;

    request.url = url("/missing");
    HttpResponse missing = http_request(request);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.error, "HTTP 404");
}

TEST_F(HttpServerTest, CancelEndsAnExchangeThatWaitsForTheServer) {
    for (int held_before : {0, 1}) {
        std::atomic<bool> cancel{false};
        std::thread canceller([&] {
            while (held.load() == held_before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            cancel = true;
        });
        std::string error;
        if (held_before == 0) {
            HttpRequest request;
            request.url = url("/hold");
            request.timeout_ms = 60000;
            request.cancelled = [&] { return cancel.load(); };
            error = http_request(request).error;
        } else {
            HttpStreamRequest request;
            request.url = url("/hold");
            request.on_chunk = [](const char*, std::size_t, std::uint64_t) { return true; };
            request.cancelled = [&] { return cancel.load(); };
            error = http_stream(request).error;
        }
        canceller.join();
        EXPECT_EQ(error, "cancelled");
    }
}
