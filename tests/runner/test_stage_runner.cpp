// The stage runner as a child process: it follows the stage with nobody
// present, its control refuses whom it must, its metrics are what
// Prometheus reads, and SIGTERM or a configuration that cannot run end it
// as the service manager expects.
#include "runner_fixture.h"

#include <QRegularExpression>

#include <mutex>
#include <thread>

#include <fstream>
#include <set>
#include <sstream>

namespace tarn::test {
namespace {

// The value of one sample of the text format; nothing when absent.
std::optional<double> sample(const std::string& metrics, const std::string& series) {
    // Walks the exposition text line by line and returns the first line that starts with the whole
    // series, labels included, followed by a space. So `a_count{stage="m"}` never matches
    // `a_count_total` or a line with more labels. Example: series `a{s="m"}` and line `a{s="m"} 3`
    // give 3. std::stod throws on a value it cannot parse.
    std::istringstream lines(metrics);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, series.size() + 1, series + " ") == 0) return std::stod(line.substr(series.size() + 1));
    }
    return std::nullopt;
}

std::set<std::string> speakers_published(const standin::StandinServer& server) {
    std::set<std::string> uids;
    for (const auto& change : server.speaker_changes())
        if (change.speaker_uid) uids.insert(*change.speaker_uid);
    return uids;
}

// The shared libraries the process has mapped.
std::string mapped_libraries(qint64 pid) {
    // Reads the Linux per-process memory map as text. If the file cannot be opened, the result is
    // empty, which the Qt core check in the test below catches.
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str();
}

TEST_F(RunnerFixture, FollowsTheStageHeadlessAndFlushesTheLastWishOnSigterm) {
    RunnerProcess runner(dir.path());
    // start_listening retries free ports until the control listens and fails the test otherwise.
    // config() is called only after control_port was set, so the configuration carries the chosen
    // port.
    start_listening(runner, [&] { return config(); });

    // The video's turns reach the service without anyone present.
    ASSERT_TRUE(wait_until([&] { return speakers_published(*server).size() >= 2; }, RUNNER_WAIT_MS)) << runner.output();
    // At least two distinct speakers were required above; each must also be one of the three the
    // video shows.
    for (const std::string& uid : speakers_published(*server))
        EXPECT_TRUE(uid == "spk-anna" || uid == "spk-lena" || uid == "spk-sophie") << uid;
    // Qt core must appear so that an unread map is not taken for the absence of the GUI libraries
    // checked next.
    const std::string libraries = mapped_libraries(runner.pid());
    EXPECT_NE(libraries.find("libQt6Core"), std::string::npos) << "the maps were not read";
    EXPECT_EQ(libraries.find("libQt6Widgets"), std::string::npos);
    EXPECT_EQ(libraries.find("libQt6Gui"), std::string::npos);
    // The window's log texts, as lines.
    EXPECT_TRUE(runner.wait_for_line("[OK] Detection gestartet (")) << runner.output();
    EXPECT_TRUE(runner.wait_for_line("] Speaker erkannt: ")) << runner.output();

    // The status names what the service shows.
    EXPECT_TRUE(wait_until([&] {
        // Polled until true. The on-air uid must equal the service's active speaker for the stage,
        // and its source must be detection, not a manual assignment.
        const nlohmann::json s = status();
        const auto on_air = server->active_speaker("stage-main");
        return s.is_object() && s["on_air"].is_object() && on_air && s["on_air"]["uid"] == *on_air &&
               s["on_air"]["source"] == "detection" && s["item"]["id"] == "prog-keynote" &&
               s["detection"]["phase"] == "running" && s["camera"]["delivering"] == true;
    })) << status().dump();

    // The stage changes its programme: the runner follows within its poll.
    server->set_current_program("stage-main", "prog-closing");
    // config() sets a 1000 ms programme poll, so the change should appear well within the wait.
    EXPECT_TRUE(wait_until([&] { return status()["item"]["id"] == "prog-closing"; }, RUNNER_WAIT_MS))
        << status().dump() << runner.output();
    EXPECT_TRUE(runner.wait_for_line("Programm: ")) << runner.output();

    // After a known run: detection stopped and nothing under way, every
    // publication the service saw is counted once.
    ASSERT_EQ(post("/detection/stop"), 202);
    // Stopping first keeps the counters still while they are scraped; a null pending means no
    // publication is in flight.
    ASSERT_TRUE(wait_until([&] {
        const nlohmann::json s = status();
        return s["detection"]["running"] == false && s["pending"].is_null();
    })) << status().dump();
    auto scraped = client().Get("/metrics");
    ASSERT_TRUE(scraped && scraped->status == 200);
    const std::string metrics = scraped->body;
    int set_by_service = 0;
    // Only changes that set a speaker count; clears carry no uid.
    for (const auto& change : server->speaker_changes()) set_by_service += change.speaker_uid.has_value();
    // The label set is left open so each series can add labels or close the brace itself.
    const std::string stage = "{stage=\"stage-main\"";
    // Every publication the service saw is counted once on the runner and has exactly one latency
    // observation.
    EXPECT_EQ(sample(metrics, "tarn_stage_publications_total" + stage + ",source=\"detection\"}"), set_by_service)
        << metrics;
    EXPECT_EQ(sample(metrics, "tarn_stage_publication_latency_seconds_count" + stage + "}"), set_by_service);
    EXPECT_EQ(sample(metrics, "tarn_stage_publication_refusals_total" + stage + "}"), 0);
    const auto analyses = sample(metrics, "tarn_stage_analyses_total" + stage + "}");
    ASSERT_TRUE(analyses);
    // Each publication follows an analysis, so analyses are at least the publications, and each
    // analysis has one duration observation.
    EXPECT_GE(*analyses, set_by_service);
    EXPECT_EQ(sample(metrics, "tarn_stage_analysis_duration_seconds_count" + stage + "}"), *analyses);
    EXPECT_EQ(sample(metrics, "tarn_stage_detection_running" + stage + "}"), 0);
    // value_or(0) turns a missing series into a failed comparison rather than an exception.
    EXPECT_GT(sample(metrics, "tarn_stage_frames_total" + stage + "}").value_or(0), 10);
    EXPECT_GT(sample(metrics, "process_cpu_seconds_total").value_or(0), 0);
    EXPECT_GT(sample(metrics, "process_resident_memory_bytes").value_or(0), 1e6);

    // SIGTERM right after the operator's clear, while the service answers
    // slowly: the clear still reaches the stage, and the run ends with 0.
    ASSERT_EQ(post("/detection/start"), 202);
    ASSERT_TRUE(wait_until([&] { return status()["detection"]["running"] == true; })) << status().dump();
    server->add_fault({"", "/prod/stage/stage-main/speaker", 0, 600});
    ASSERT_EQ(post("/clear"), 202);
    runner.terminate();
    EXPECT_EQ(runner.wait_for_exit(10000), 0) << runner.output();
    // The last change the service recorded must be the clear, and no speaker may remain active.
    ASSERT_FALSE(server->speaker_changes().empty());
    EXPECT_FALSE(server->speaker_changes().back().speaker_uid.has_value()) << runner.output();
    EXPECT_FALSE(server->active_speaker("stage-main").has_value());
    EXPECT_NE(runner.output().find("Stage-Runner wird beendet..."), std::string::npos);
    EXPECT_NE(runner.output().find("Speaker gelöscht."), std::string::npos) << runner.output();

    // Prometheus' own parser takes the text.
    const QString promtool = QStandardPaths::findExecutable("promtool");
    // Skips rather than fails when promtool is absent; every earlier check has already run.
    if (promtool.isEmpty()) GTEST_SKIP() << "promtool is not installed (Debian's prometheus; make deps installs it)";
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(promtool, {"check", "metrics"});
    ASSERT_TRUE(check.waitForStarted(10000));
    // The text scraped before shutdown goes in on stdin. Closing the write channel ends the input
    // so promtool can finish.
    check.write(metrics.data(), static_cast<qint64>(metrics.size()));
    check.closeWriteChannel();
    ASSERT_TRUE(check.waitForFinished(30000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAll().toStdString() << "\n" << metrics;
}

TEST_F(RunnerFixture, TheControlRefusesWhomItMust) {
    RunnerProcess runner(dir.path());
    start_listening(runner, [&] { return config(); });
    // Waits until detection runs and the programme's speakers are loaded, so the 422 case below
    // turns on the uid and not on loading.
    ASSERT_TRUE(wait_until(
        [&] {
            const nlohmann::json s = status();
            return s.is_object() && s["detection"]["running"] == true && s["item"]["phase"] == "loaded";
        },
        RUNNER_WAIT_MS))
        << runner.output();

    // The Host a local client sends. Every case without its own Host gets it, so only the header
    // under test differs from a valid request.
    const std::string own_host = "127.0.0.1:" + std::to_string(control_port);
    const std::string bearer = std::string("Bearer ") + TOKEN;
    struct Case {
        const char* what;
        const char* method;
        const char* path;
        httplib::Headers headers;
        int status;
    };
    // 401 covers a missing or wrong Authorization (wrong token, other scheme, header twice). 403
    // covers a Host, Origin or Sec-Fetch-Site that points elsewhere, even with the right token.
    // 422 is an unknown speaker, 405 a wrong method, and 404 an unknown path.
    const Case cases[] = {
        {"a write without token", "POST", "/clear", {}, 401},
        {"a write with another token", "POST", "/clear", {{"Authorization", "Bearer s3cr3t-t0kem"}}, 401},
        {"a token of another scheme", "POST", "/clear", {{"Authorization", std::string("Basic ") + TOKEN}}, 401},
        {"the token twice", "POST", "/clear", {{"Authorization", bearer}, {"Authorization", bearer}}, 401},
        {"a write with the token under another Host",
         "POST",
         "/clear",
         {{"Authorization", bearer}, {"Host", "stage.example:" + std::to_string(control_port)}},
         403},
        {"a write with the token from another site's page",
         "POST",
         "/clear",
         {{"Authorization", bearer}, {"Origin", "https://evil.example"}},
         403},
        {"a read under a rebound name", "GET", "/status", {{"Host", "evil.example"}}, 403},
        {"a read from another site's page", "GET", "/metrics", {{"Origin", "https://evil.example"}}, 403},
        {"an embedded read of another site", "GET", "/status", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"a speaker not loaded", "POST", "/assign", {{"Authorization", bearer}}, 422},
        {"a read as a write", "POST", "/status", {{"Authorization", bearer}}, 405},
        {"a write as a read", "GET", "/clear", {}, 405},
        {"no such path", "GET", "/admin", {}, 404},
    };
    for (const Case& c : cases) {
        // A fresh client per case, so nothing from one request carries into the next.
        httplib::Client http = client();
        httplib::Headers headers = c.headers;
        if (!headers.count("Host")) headers.emplace("Host", own_host);
        // Every POST sends the same body naming a speaker who is not loaded. The /assign case
        // therefore reaches 422 only after authorization passes.
        auto answer = std::string(c.method) == "GET"
                          ? http.Get(c.path, headers)
                          : http.Post(c.path, headers, R"({"uid":"spk-nobody"})", "application/json");
        // Without an answer there is no status to compare, so the test stops here.
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->status, c.status) << c.what << ": " << answer->body;
    }
    // None of the refused writes may have produced the control's log line for clearing.
    EXPECT_EQ(runner.output().find("Steuerung: Speaker löschen"), std::string::npos) << "a refused write acted";

    // The token and a loaded speaker: the operator's assignment.
    EXPECT_EQ(post("/assign", R"({"uid":"spk-sophie"})"), 202);
    EXPECT_TRUE(runner.wait_for_line("Manuell zugewiesen: Sophie Wagner")) << runner.output();

    // The event stream: the state at once, then the change.
    std::mutex stream_mutex;
    std::string streamed;
    bool stopped_seen = false;
    // Appends the stream under the mutex. The callback returns false to end the stream once a
    // stopped phase arrives; otherwise it ends when the runner closes it or after the 30 s read
    // timeout.
    std::thread reader([&] {
        httplib::Client http = client();
        http.set_read_timeout(30);
        http.Get("/events", [&](const char* data, size_t size) {
            std::lock_guard<std::mutex> lock(stream_mutex);
            streamed.append(data, size);
            stopped_seen = streamed.find(R"("phase":"stopped")") != std::string::npos;
            return !stopped_seen;
        });
    });
    // Every read of streamed takes the same lock as the reader thread.
    const auto stream_holds = [&](const char* part) {
        std::lock_guard<std::mutex> lock(stream_mutex);
        return streamed.find(part) != std::string::npos;
    };
    EXPECT_TRUE(wait_until([&] { return stream_holds(R"("phase":"running")"); })) << streamed;

    // While detection is stopped there is nothing to clear or correct.
    ASSERT_EQ(post("/detection/stop"), 202);
    ASSERT_TRUE(wait_until([&] { return status()["detection"]["running"] == false; })) << status().dump();
    EXPECT_TRUE(wait_until([&] { return stream_holds(R"("phase":"stopped")"); })) << streamed;
    // With detection stopped, both writes answer 409 even with a valid token and a loaded speaker.
    EXPECT_EQ(post("/clear"), 409);
    EXPECT_EQ(post("/assign", R"({"uid":"spk-anna"})"), 409);

    runner.terminate();
    EXPECT_EQ(runner.wait_for_exit(10000), 0) << runner.output();
    // Joined only after the runner has ended, so the stream has closed even if no stopped phase
    // was seen.
    reader.join();
    // The stream must open with a retry field.
    EXPECT_EQ(streamed.compare(0, 6, "retry:"), 0) << streamed;
}

// With a certificate the control speaks TLS only: a client that trusts the
// certificate reads and writes, plain HTTP gets no answer.
TEST_F(RunnerFixture, TheControlWithACertificateSpeaksTlsOnly) {
    std::string cert, key;
    // The returned certificate and key paths go into the configuration, and the certificate also
    // serves as the client's CA.
    ASSERT_TRUE(standin::make_self_signed_cert(dir.path().toStdString(), &cert, &key));
    RunnerProcess runner(dir.path());
    start_listening(runner, [&] {
        nlohmann::json configuration = config();
        configuration["control"]["tls_cert"] = cert;
        configuration["control"]["tls_key"] = key;
        return configuration;
    });

    // The client trusts the self-signed certificate as its only CA, with verification on.
    httplib::SSLClient tls("127.0.0.1", control_port);
    tls.set_ca_cert_path(cert.c_str());
    tls.enable_server_certificate_verification(true);
    tls.set_connection_timeout(2);
    // Repeats the TLS request until it gets a 200; listening alone does not prove the TLS setup
    // answers.
    ASSERT_TRUE(wait_until(
        [&] {
            auto answer = tls.Get("/status");
            return answer && answer->status == 200;
        },
        RUNNER_WAIT_MS))
        << runner.output();
    // An empty text body is enough; only the token matters for this write.
    auto stopped = tls.Post("/detection/stop", {{"Authorization", std::string("Bearer ") + TOKEN}}, "", "text/plain");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, 202);
    EXPECT_TRUE(runner.wait_for_line("Steuerung: Detection stoppen")) << runner.output();

    httplib::Client plain = client();
    auto answer = plain.Get("/status");
    // A plain client on the TLS port passes if it gets no answer or any status other than 200.
    EXPECT_FALSE(answer && answer->status == 200) << "plain HTTP was answered";

    runner.terminate();
    EXPECT_EQ(runner.wait_for_exit(10000), 0) << runner.output();
}

// One line says why; the code tells the service manager whether to try
// again (69) or not (78).
TEST_F(RunnerFixture, AConfigurationThatCannotRunEndsWithOneLine) {
    // A file with a video's name but text inside; per the cases below it ends with 69, not 78.
    const QString not_a_video = dir.filePath("notes.avi");
    write_file(not_a_video, "not a video\n");
    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> change;
        const char* text;  // instead of the configuration, when set
        int code;
        const char* line;
    };
    const Case cases[] = {
        {"no such file", nullptr, nullptr, 78, "Konfiguration nicht lesbar"},
        {"not JSON", nullptr, "{\"stage_id\": ", 78, "kein JSON-Objekt"},
        {"no stage", [](nlohmann::json& c) { c.erase("stage_id"); }, nullptr, 78, "Keine Bühne"},
        {"a stage the event does not have", [](nlohmann::json& c) { c["stage_id"] = "stage-keller"; }, nullptr, 78,
         "Bühne stage-keller gibt es im Event demo-event nicht."},
        {"a camera source that is refused", [](nlohmann::json& c) { c["camera"]["url"] = "pipe:0"; }, nullptr, 78,
         "Kamera abgelehnt: "},
        {"a camera without picture", [&](nlohmann::json& c) { c["camera"]["url"] = not_a_video.toStdString(); },
         nullptr, 69, "Kamera liefert kein Bild: "},
        {"control beyond loopback without TLS", [](nlohmann::json& c) { c["control"]["address"] = "0.0.0.0"; }, nullptr,
         78, "braucht control.token, control.tls_cert und control.tls_key"},
    };
    for (const Case& c : cases) {
        RunnerProcess runner(dir.path());
        // A case's text comes first, then its change to config(). A case with neither points at a
        // file that does not exist.
        if (c.text) {
            runner.start_text(c.text);
        } else if (c.change) {
            nlohmann::json configuration = config();
            c.change(configuration);
            runner.start(configuration);
        } else {
            runner.start_file(dir.filePath("absent.json"));
        }
        // wait_for_exit gives -1 while the runner still runs or after a crash, so either fails the
        // comparison.
        EXPECT_EQ(runner.wait_for_exit(60000), c.code) << c.what << "\n" << runner.output();
        const std::string out = runner.output();
        // Keeps the lines that begin with a time stamp and the ERROR tag; each case must print
        // exactly one.
        const auto errors =
            QString::fromStdString(out).split('\n').filter(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d \\[ERROR\\] "));
        ASSERT_EQ(errors.size(), 1) << c.what << "\n" << out;
        EXPECT_TRUE(errors[0].contains(QString::fromUtf8(c.line))) << c.what << "\n" << out;
    }
}

}  // namespace
}  // namespace tarn::test
