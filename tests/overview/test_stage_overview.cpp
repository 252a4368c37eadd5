// The stage overview against two real runners, the demo event's two stages,
// each with a camera the test can stop: a row per stage, red for a camera
// that stops delivering and for a runner that stops answering, every
// command at its own runner, and the view offscreen.
#include "app/tarn_speaker_app.h"
#include "overview/stage_overview_window.h"
#include "runner/runner_fixture.h"
#include "support/modal_driver.h"
#include "support/scripted_capture.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <atomic>
#include <csignal>
#include <thread>

namespace tarn::test {
namespace {

// A network camera: the demo video as an MJPEG stream, looping, until paused.
class TestCamera {
public:
    // Decodes the whole video into JPEG frames up front, then serves them on /camera.mjpg as a
    // multipart stream, one part about every 100 ms, cycling through the frames.
    explicit TestCamera(const std::string& video) {
        cv::VideoCapture capture(video);
        for (cv::Mat frame; capture.read(frame);) {
            std::vector<uchar> bytes;
            cv::imencode(".jpg", frame, bytes, {cv::IMWRITE_JPEG_QUALITY, 80});
            frames_.emplace_back(bytes.begin(), bytes.end());
        }
        server_.Get("/camera.mjpg", [this](const httplib::Request&, httplib::Response& res) {
            // Each request gets its own counter, so every client starts at frame 0. The shared_ptr
            // keeps the counter alive in the provider's copies.
            auto next = std::make_shared<std::size_t>(0);
            res.set_chunked_content_provider(
                "multipart/x-mixed-replace;boundary=frame", [this, next](size_t, httplib::DataSink& sink) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    // Returning false ends the response, so the destructor's stop() does not wait
                    // on a stream that never closes.
                    if (stopping_) return false;
                    // While paused, the connection stays open but nothing is written. This is the
                    // "camera delivers no picture" case the overview must flag.
                    if (paused_) return true;
                    // With 3 frames the indices run 0, 1, 2, 0, 1… as the counter grows.
                    const std::string& jpeg = frames_[(*next)++ % frames_.size()];
                    const std::string head =
                        "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
                        "\r\n\r\n";
                    // Each part is the boundary, its headers, the JPEG and a closing CRLF. A
                    // failed write, such as a client that has gone, ends the response.
                    return sink.write(head.data(), head.size()) && sink.write(jpeg.data(), jpeg.size()) &&
                           sink.write("\r\n", 2);
                });
        });
        // The port is bound before the thread starts, so url() is valid as soon as the constructor
        // returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~TestCamera() {
        // stopping_ is set first so that open responses end before stop() and join().
        stopping_ = true;
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/camera.mjpg"; }
    void pause(bool paused) { paused_ = paused; }
    bool has_frames() const { return !frames_.empty(); }

private:
    std::vector<std::string> frames_;
    httplib::Server server_;
    // These flags are atomic because the test thread writes them while server threads read them.
    std::atomic<bool> paused_{false}, stopping_{false};
    std::thread thread_;
    int port_ = -1;
};

struct Stage {
    const char* id;
    const char* name;
};
// Index i of STAGES is also runners[i] and row i of an overview built from entries().
constexpr Stage STAGES[] = {{"stage-main", "Hauptbühne"}, {"stage-forum", "Forum"}};

// Two runners for the whole suite: loading the speakers is what takes long.
class OverviewFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_ = new Suite;
        std::string error;
        const std::string video = s_->dir.filePath("stage.avi").toStdString();
        if (!standin::write_demo_video(video, samples_dir(), &error)) return;
        const auto photos = standin::demo_photos(samples_dir(), &error);
        s_->server = std::make_unique<standin::StandinServer>(standin::demo_fixture());
        for (const auto& [name, bytes] : photos) s_->server->add_photo(name, bytes);
        if (s_->server->start() <= 0) return;
        for (std::size_t i = 0; i < std::size(STAGES); ++i) {
            auto& r = s_->runners[i];
            r.camera = std::make_unique<TestCamera>(video);
            r.home = std::make_unique<QTemporaryDir>();
            r.process = std::make_unique<RunnerProcess>(r.home->path());
            r.process->set_home(r.home->path());
            // The callback gets the free control port and returns the runner's config: this
            // stage's id and name, its own camera URL and a token that differs per runner. Its
            // result is stored as r.port, which SetUp requires to be positive.
            r.port = r.process->start_listening([&](int port) {
                return nlohmann::json{{"proxy_url", s_->server->url()},
                                      {"event_id", "demo-event"},
                                      {"stage_id", STAGES[i].id},
                                      {"stage_name", STAGES[i].name},
                                      {"camera", {{"url", r.camera->url()}, {"name", "Kamera"}}},
                                      {"control", {{"port", port}, {"token", token(i)}}}};
            });
        }
    }
    // Deleting the Suite stops the runner processes before the rest of the suite goes.
    static void TearDownTestSuite() {
        delete s_;
        s_ = nullptr;
    }

    // Whatever an earlier case left stopped runs again.
    void SetUp() override {
        ASSERT_TRUE(s_->server) << "the stand-in did not start";
        for (std::size_t i = 0; i < std::size(STAGES); ++i) {
            auto& r = s_->runners[i];
            ASSERT_TRUE(r.camera && r.camera->has_frames());
            ASSERT_GT(r.port, 0) << "the runner's control does not listen:\n" << r.process->output();
            // Undoes what a case may have left: a paused camera, a runner frozen by SIGSTOP, or
            // detection stopped by a command.
            r.camera->pause(false);
            ::kill(static_cast<pid_t>(r.process->pid()), SIGCONT);
            httplib::Client client("127.0.0.1", r.port);
            // The POST's answer is not checked; all_green in the cases waits for "running"
            // instead.
            client.Post("/detection/start", {{"Authorization", "Bearer " + token(i)}}, "{}", "application/json");
        }
    }

    static std::string token(std::size_t i) { return "token-of-runner-" + std::to_string(i); }
    // Entries carry an empty name, the runner's loopback address, its token and no fingerprint, in
    // STAGES order.
    static std::vector<RunnerEntry> entries() {
        std::vector<RunnerEntry> list;
        for (std::size_t i = 0; i < std::size(STAGES); ++i) {
            list.push_back(
                {"", QString("http://127.0.0.1:%1").arg(s_->runners[i].port), QString::fromStdString(token(i)), {}});
        }
        return list;
    }
    // Both rows answering, their camera delivering, detection running on
    // the speakers loaded.
    static bool all_green(const StageOverview& overview) {
        for (const auto& row : overview.rows())
            if (row.red || row.detection_phase != "running") return false;
        return true;
    }
    static std::size_t clears(const char* stage) {
        std::size_t n = 0;
        // The bool adds as 0 or 1. A change with no speaker uid counts as a clear of that stage.
        for (const auto& change : s_->server->speaker_changes()) n += change.stage_id == stage && !change.speaker_uid;
        return n;
    }

    struct Runner {
        std::unique_ptr<TestCamera> camera;
        std::unique_ptr<QTemporaryDir> home;
        std::unique_ptr<RunnerProcess> process;
        int port = 0;
    };
    struct Suite {
        TempHome home;
        QTemporaryDir dir;
        std::unique_ptr<standin::StandinServer> server;
        Runner runners[std::size(STAGES)];
        ~Suite() {
            // Stops both runner processes before any runner's camera or home directory is
            // destroyed.
            for (auto& r : runners) r.process.reset();
        }
    };
    static inline Suite* s_ = nullptr;
};

TEST_F(OverviewFixture, ARowPerStageAndEveryCommandAtItsOwnRunner) {
    StageOverview overview(entries());
    overview.start();
    ASSERT_TRUE(wait_until([&] { return all_green(overview); }, RUNNER_WAIT_MS));
    for (std::size_t i = 0; i < std::size(STAGES); ++i)
        EXPECT_EQ(overview.rows()[i].stage_name.toStdString(), STAGES[i].name);

    // The forum stops; the main stage runs on.
    QSignalSpy answers(&overview, &StageOverview::command_answered);
    // Only row 1, the forum, is stopped; row 0 must keep running.
    overview.stop_detection(1);
    ASSERT_TRUE(wait_until([&] { return !overview.rows()[1].detection_running; }));
    EXPECT_TRUE(overview.rows()[0].detection_running);
    ASSERT_TRUE(wait_until([&] { return answers.size() > 0; }));
    // In command_answered, argument 0 is the row and argument 2 the HTTP status; 202 means the
    // runner took the stop.
    EXPECT_EQ(answers[0][0].toInt(), 1);
    EXPECT_EQ(answers[0][2].toInt(), 202);
    overview.start_detection(1);
    ASSERT_TRUE(wait_until([&] { return overview.rows()[1].detection_running; }));

    // The main stage is cleared at the service; the forum hears nothing of it.
    const std::size_t forum_clears = clears("stage-forum");
    overview.clear(0);
    ASSERT_TRUE(s_->runners[0].process->wait_for_line("Speaker löschen"));
    ASSERT_TRUE(wait_until([&] { return clears("stage-main") > 0; }));
    EXPECT_EQ(clears("stage-forum"), forum_clears);
    EXPECT_EQ(s_->runners[1].process->output().find("Speaker löschen"), std::string::npos);

    // The log tail is the runner's own.
    QSignalSpy logs(&overview, &StageOverview::log_fetched);
    overview.fetch_log(0);
    ASSERT_TRUE(wait_until([&] { return logs.size() > 0; }));
    // log_fetched carries the row first, then the log lines.
    EXPECT_EQ(logs[0][0].toInt(), 0);
    EXPECT_TRUE(logs[0][1].toStringList().join('\n').contains("Speaker löschen"));
}

TEST_F(OverviewFixture, AStoppedCameraOrASilentRunnerTurnsRedAndBackWhenItDeliversAgain) {
    StageOverview overview(entries());
    overview.start();
    ASSERT_TRUE(wait_until([&] { return all_green(overview); }, RUNNER_WAIT_MS));

    const struct {
        const char* what;
        // stop(true) breaks the delivery; stop(false) restores it.
        std::function<void(bool)> stop;
        const char* reason;
    } cases[] = {
        {"camera", [](bool stop) { s_->runners[1].camera->pause(stop); }, "Kamera liefert kein Bild"},
        {"runner",
         [](bool stop) { ::kill(static_cast<pid_t>(s_->runners[1].process->pid()), stop ? SIGSTOP : SIGCONT); },
         "Runner antwortet nicht"},
    };
    // The GUI thread's longest wait for its event loop: a request that
    // blocked it on the silent runner would show as seconds.
    QElapsedTimer clock;
    // A 20 ms timer tick records the longest gap between ticks. A request that blocked the GUI
    // thread on the frozen runner would push this gap far beyond 1000 ms.
    clock.start();
    qint64 last = 0, longest = 0;
    QTimer heartbeat;
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        longest = std::max(longest, clock.elapsed() - last);
        last = clock.elapsed();
    });
    heartbeat.start(20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.stop(true);
        EXPECT_TRUE(wait_until([&] { return overview.rows()[1].red; }));
        EXPECT_EQ(overview.rows()[1].red_reason.toStdString(), c.reason);
        EXPECT_FALSE(overview.rows()[0].red);
        c.stop(false);
        // Each case must return to all green, so the next case starts from a healthy row 1.
        EXPECT_TRUE(wait_until([&] { return all_green(overview); }));
    }
    EXPECT_LT(longest, 1000);
}

// A runner with a certificate no authority signed is trusted by its pinned
// fingerprint, as the technician copies it from openssl, and by nothing else.
TEST_F(OverviewFixture, ARunnerBehindTlsIsTrustedByItsFingerprintOnly) {
    std::string cert, key;
    ASSERT_TRUE(standin::make_self_signed_cert(s_->dir.path().toStdString(), &cert, &key));
    QProcess openssl;
    openssl.start("openssl", {"x509", "-noout", "-fingerprint", "-sha256", "-in", QString::fromStdString(cert)});
    ASSERT_TRUE(openssl.waitForFinished(10000));
    const QString fingerprint = QString::fromLatin1(openssl.readAllStandardOutput()).section('=', 1).trimmed();
    ASSERT_FALSE(parse_fingerprint(fingerprint).isEmpty()) << fingerprint.toStdString();

    QTemporaryDir home;
    RunnerProcess runner(home.path());
    runner.set_home(home.path());
    // A second runner, with TLS and the forum's camera. Only its certificate and key set it apart.
    const int port = runner.start_listening([&](int free) {
        return nlohmann::json{
            {"proxy_url", s_->server->url()},
            {"event_id", "demo-event"},
            {"stage_id", "stage-forum"},
            {"camera", {{"url", s_->runners[1].camera->url()}}},
            {"control", {{"port", free}, {"token", "tls-token"}, {"tls_cert", cert}, {"tls_key", key}}}};
    });
    ASSERT_GT(port, 0) << runner.output();
    const QString address = QString("https://127.0.0.1:%1").arg(port);
    const struct {
        const char* what;
        QByteArray pin;
        bool trusted;
    } cases[] = {
        {"its fingerprint", parse_fingerprint(fingerprint), true},
        {"another fingerprint", QByteArray(32, '\x5a'), false},
        {"no fingerprint", {}, false},
    };
    std::vector<RunnerEntry> list;
    // The three rows share one address and token and differ only in the pin: the right one, 32
    // bytes of a fixed value, or none.
    for (const auto& c : cases) list.push_back({c.what, address, "tls-token", c.pin});
    StageOverview overview(list);
    overview.start();
    // Only row 0 answering is awaited; the other rows are not expected to answer.
    ASSERT_TRUE(wait_until([&] { return overview.rows()[0].answering; }, RUNNER_WAIT_MS)) << runner.output();
    QSignalSpy answers(&overview, &StageOverview::command_answered);
    // A stop is sent on every row. Only a row whose pin matches may get a 202.
    for (int row = 0; row < 3; ++row) overview.stop_detection(row);
    ASSERT_TRUE(wait_until([&] { return answers.size() == 3; }));
    for (const auto& answer : answers) {
        // Answers can come in any order, so each answer finds its case by the row it carries.
        const auto& c = cases[answer[0].toInt()];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(answer[2].toInt() == 202, c.trusted);
        // has_status is set only for the row that reached the runner.
        EXPECT_EQ(overview.rows()[static_cast<std::size_t>(answer[0].toInt())].has_status, c.trusted);
    }
}

TEST_F(OverviewFixture, TheMainWindowOpensItOnTheRunnersOfTheSettings) {
    // Rejects any modal dialog the app opens, so none blocks the test.
    test::ModalDriver close_dialogs{test::ModalDriver::reject};
    nlohmann::json runners = nlohmann::json::array();
    for (const auto& entry : entries())
        runners.push_back({{"address", entry.address.toStdString() + "/"}, {"token", entry.token.toStdString()}});
    runners.push_back({{"name", "ohne Adresse"}, {"token", "x"}});
    // This entry and the one before it must be left out, so the table has just the two runners.
    runners.push_back({{"address", "ftp://127.0.0.1:21"}});
    write_file(s_->home.user_dir() + "/config.json", nlohmann::json{{"stage_runners", runners}}.dump());
    ScriptedDevices none;
    StdoutCapture quiet;
    AppEnvironment env;
    env.cameras = none.env(System::Linux);
    env.updates.release_url = "http://127.0.0.1:9/repos/tarn/test/releases/latest";
    TarnSpeakerApp w(env);
    w.show();
    QTest::mouseClick(w.overview_btn, Qt::LeftButton);
    auto* window = w.findChild<StageOverviewWindow*>();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    ASSERT_EQ(window->table->rowCount(), 2) << "the entries without an http(s) address are left out";
    EXPECT_TRUE(wait_until([&] { return all_green(window->overview()); }));
    // A second click must raise the window already open, not create another.
    QTest::mouseClick(w.overview_btn, Qt::LeftButton);
    EXPECT_EQ(w.findChildren<StageOverviewWindow*>().size(), 1) << "a second click raises the one open";
    w.close();
}

TEST_F(OverviewFixture, TheViewShowsEachStageAndItsButtonsSteerIt) {
    StageOverviewWindow window(std::make_unique<StageOverview>(entries()));
    window.show();
    ASSERT_TRUE(wait_until([&] { return all_green(window.overview()); }, RUNNER_WAIT_MS));
    ASSERT_EQ(window.table->rowCount(), 2);
    for (int row = 0; row < 2; ++row) {
        EXPECT_EQ(window.table->item(row, StageOverviewWindow::Stage)->text().toStdString(), STAGES[row].name);
        // "läuft" is the Phase column's text for a running detection.
        EXPECT_EQ(window.table->item(row, StageOverviewWindow::Phase)->text().toStdString(), "läuft");
    }

    // Buttons are found by object names like "stop_1", an action followed by a row.
    auto* stop = window.findChild<QPushButton*>("stop_1");
    ASSERT_TRUE(stop);
    QTest::mouseClick(stop, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !window.overview().rows()[1].detection_running; }));
    EXPECT_TRUE(window.overview().rows()[0].detection_running);
    EXPECT_TRUE(wait_until(
        [&] { return window.table->item(1, StageOverviewWindow::Phase)->text() == QString::fromUtf8("gestoppt"); }));
    EXPECT_TRUE(
        wait_until([&] { return window.command_note->text() == QString::fromUtf8("Forum: Stop übernommen."); }));
    // A clear while the stage does not detect is refused by its runner, and
    // the window says so where the operator looks.
    QTest::mouseClick(window.findChild<QPushButton*>("clear_1"), Qt::LeftButton);
    EXPECT_TRUE(wait_until([&] {
        return window.command_note->text() == QString::fromUtf8("Forum: Clear abgelehnt — Detection läuft nicht.");
    })) << window.command_note->text().toStdString();
    EXPECT_TRUE(window.command_note->isVisible());
    // The note shows the runner's refusal as plain text, so no markup in it is rendered.
    EXPECT_EQ(window.command_note->textFormat(), Qt::PlainText);
    QTest::mouseClick(window.findChild<QPushButton*>("start_1"), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return window.overview().rows()[1].detection_running; }));

    // A click on a row shows that stage's log, as plain text.
    window.table->setCurrentCell(1, StageOverviewWindow::Stage);
    emit window.table->cellClicked(1, StageOverviewWindow::Stage);
    EXPECT_TRUE(wait_until([&] { return window.log_view->toPlainText().contains("Bühne Forum"); }));
    EXPECT_TRUE(window.log_view->isVisible());
    // The log shown is the forum runner's own, without the main stage's name.
    EXPECT_FALSE(window.log_view->toPlainText().contains("Hauptbühne"));
}

}  // namespace
}  // namespace tarn::test
