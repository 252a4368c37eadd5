#include "common/http.h"
#include "common/portrait.h"
#include "standin/standin_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QTemporaryDir>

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
    // Each input must stay one segment. Bytes outside letters, digits and -_.~ are percent-encoded
    // one by one. That includes %, so an existing escape is not read again. . and .. are encoded
    // whole, so they cannot step up a folder.
    const std::pair<const char*, const char*> cases[] = {
        {"abc-123_x.y~z", "abc-123_x.y~z"},   {"a/b", "a%2Fb"}, {"..", "%2E%2E"}, {".", "%2E"}, {"x?y#z", "x%3Fy%23z"},
        {"B\xC3\xBChne 1", "B%C3%BChne%201"}, {"%41", "%2541"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(path_segment(in), out) << in;
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.Get("/to-file",
                   [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
        server.Get("/to-ok", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
        server.Get("/ok",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("fine", "text/plain"); });
        server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(100000, 'x'), "text/plain");
        });
        server.Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
            // The count shows a test that this request reached the server. The wait ends when
            // TearDown sets released, or after 20 seconds at most.
            ++held;
            std::unique_lock<std::mutex> lock(hold_mutex);
            release.wait_for(lock, std::chrono::seconds(20), [this] { return released; });
            res.set_content("late", "text/plain");
        });
        // bind_to_any_port picks a free port, and listen_after_bind then serves on the background
        // thread until stop().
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

// A redirect to a path on the same http server is followed. One to a file: URL is refused with an
// empty body, and a file: URL requested directly fails too.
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

// The 100000-byte reply passes max_body_bytes of 1000, so the error names the limit. A route the
// server lacks yields status 404 and the error text 'HTTP 404'.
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
    // held is never reset, so it reads 0 before the first /hold request and 1 before the second.
    // The canceller waits for the count to move past that value, which means the server holds this
    // request. Only then does it set cancel. The 60-second timeout leaves cancel as the only early
    // end.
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

// A photo's host is anyone's: its redirects lead to https only, and into
// this machine only from this machine. Hosts by name are pinned to the
// loopback stand-ins, so every byte stays here.
TEST(PhotoRedirects, LeadToHttpsOnlyAndIntoThisMachineOnlyFromIt) {
    QTemporaryDir dir;
    std::string cert, key;
    // The certificate names cdn.tarn.test, and it is passed as ca_file below, so TLS connections
    // to that name can be verified.
    ASSERT_TRUE(standin::make_self_signed_cert(dir.path().toStdString(), &cert, &key, {"cdn.tarn.test"}));
    standin::StandinServer plain(nlohmann::json::object());
    standin::StandinServer tls(nlohmann::json::object());
    for (auto* server : {&plain, &tls}) server->add_photo("a.jpg", "the photo", "image/jpeg");
    ASSERT_GT(plain.start(), 0);
    ASSERT_GT(tls.start_tls(cert, key), 0);
    const std::string p = std::to_string(plain.port()), t = std::to_string(tls.port());
    struct Case {
        const char* what;
        std::string from;  // a URL of the plain or the TLS stand-in, which redirects
        std::string to;
        bool followed;
    };
    const Case cases[] = {
        {"http to http elsewhere", "http://photos.tarn.test:" + p, "http://cdn.tarn.test:" + p + "/photos/a.jpg",
         false},
        {"http to a path of its own", "http://photos.tarn.test:" + p, "/photos/a.jpg", false},
        {"http to https elsewhere", "http://photos.tarn.test:" + p, "https://cdn.tarn.test:" + t + "/photos/a.jpg",
         true},
        {"https to https", "https://cdn.tarn.test:" + t, "/photos/a.jpg", true},
        {"https to http", "https://cdn.tarn.test:" + t, "http://cdn.tarn.test:" + p + "/photos/a.jpg", false},
        {"elsewhere into this machine", "http://photos.tarn.test:" + p, "http://127.0.0.1:" + p + "/photos/a.jpg",
         false},
        {"elsewhere into this machine over https", "https://cdn.tarn.test:" + t,
         "https://127.0.0.1:" + t + "/photos/a.jpg", false},
        {"this machine within itself", "http://127.0.0.1:" + p, "/photos/a.jpg", true},
        {"this machine within itself, from https to http", "https://127.0.0.1:" + t,
         "http://127.0.0.1:" + p + "/photos/a.jpg", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own redirecting path, so faults added for earlier cases do not apply.
        const std::string path = "/photos/moved-" + std::to_string(n++);
        standin::StandinServer& server = c.from.rfind("https", 0) == 0 ? tls : plain;
        server.add_fault({"GET", path, 302, 0, std::nullopt, -1, false, c.to});
        HttpRequest request;
        request.url = c.from + path;
        request.follow_redirects = true;
        request.redirect_allowed = portrait_redirect_allowed;
        request.ca_file = cert;
        request.resolve = {"photos.tarn.test:" + p + ":127.0.0.1", "cdn.tarn.test:" + p + ":127.0.0.1",
                           "cdn.tarn.test:" + t + ":127.0.0.1"};
        const HttpResponse response = http_request(request);
        EXPECT_EQ(response.ok(), c.followed) << response.error;
        EXPECT_EQ(response.body, c.followed ? "the photo" : "");
        if (!c.followed) { EXPECT_EQ(response.error, "redirect refused: its target is not allowed"); }
    }

    // The downloads of photos ask so: a redirect to a plain http host is
    // refused, not attempted.
    plain.add_fault({"GET", "/photos/away", 302, 0, std::nullopt, -1, false, "http://photos.example.invalid/a.jpg"});
    // The expected error is the refusal, not a failed lookup of the .invalid host.
    const HttpResponse away = download_portrait(plain.origin() + "/photos/away", 5000, "");
    EXPECT_EQ(away.error, "redirect refused: its target is not allowed");
}
