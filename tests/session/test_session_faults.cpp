// The stage's run without a window, through the operator's edge flows that
// once put a wrong name on a display: the stand-in data service on loopback,
// a generated stage video as the camera.
#include "common/http.h"
#include "common/paths.h"
#include "common/settings.h"
#include "common/thread_retire.h"
#include "recognition/detection_worker.h"
#include "session/graphics_feed.h"
#include "session/stage_session.h"
#include "standin/standin_server.h"
#include "support/face_fixtures.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <opencv2/videoio.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

using namespace tarn;
using namespace tarn::test;
using nlohmann::json;

namespace {

// Lena is on stage in the video. Main stage: a keynote with Anna and Lena,
// then a break (no speakers) or the closing with Anna. Second stage: a panel
// with Lena and Marie.
json fixture() {
    return json::parse(R"({
      "events": {"ev-1": {"Event_Title": "Konferenz"}},
      "stages": {"ev-1": [{"uid": "stage-main", "name": "Hauptbühne"}, {"uid": "stage-two", "name": "Forum"}]},
      "current_programs": {"stage-main": "prog-keynote", "stage-two": "prog-panel"},
      "programs": {
        "prog-keynote": {"Program_name_public": "Keynote", "Speakers": ["spk-anna", "spk-lena"]},
        "prog-closing": {"Program_name_public": "Abschluss", "Speakers": ["spk-anna"]},
        "prog-break": {"Program_name_public": "Pause", "Speakers": []},
        "prog-panel": {"Program_name_public": "Panel", "Speakers": ["spk-lena", "spk-marie"]}
      },
      "speakers": {
        "spk-anna": {"uid": "spk-anna", "name": "Anna Berger", "photo_url": "{origin}/photos/anna.jpg"},
        "spk-lena": {"uid": "spk-lena", "name": "Lena Hoffmann", "photo_url": "{origin}/photos/lena.jpg"},
        "spk-marie": {"uid": "spk-marie", "name": "Marie Schäfer"}
      }
    })");
}

// A generated video played into the session as a camera delivers it, until
// it is pulled out.
class Camera {
public:
    explicit Camera(StageSession& session) : session_(session) {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            cv::Mat frame;
            if (!video_.read(frame)) {
                video_.set(cv::CAP_PROP_POS_FRAMES, 0);
                if (!video_.read(frame)) return;
            }
            session_.push_frame(frame);
        });
    }
    bool open(const std::string& path) { return video_.open(path); }
    void plug_in() { timer_.start(100); }
    void pull_out() { timer_.stop(); }

private:
    StageSession& session_;
    cv::VideoCapture video_;
    QTimer timer_;
};

class SessionFaults : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<standin::StandinServer>(fixture());
        ASSERT_GT(server->start(), 0);
        for (const char* name : {"anna.jpg", "lena.jpg"}) server->add_photo(name, portrait_bytes().at(name));
        config.set("proxy_url", server->url());
        config.set("event_id", "ev-1");
        config.set("event_name", "Konferenz");
        config.set("stage_id", "stage-main");
        config.set("stage_name", "Hauptbühne");
        config.set("cooldown_seconds", 0.5);
        config.set("detection_interval_ms", 300);
        config.set("program_poll_interval_ms", 1000);
        session = std::make_unique<StageSession>(config);
        QObject::connect(session.get(), &StageSession::log_msg,
                         [this](const QString& message, const QString&) { log << message; });
        QObject::connect(session.get(), &StageSession::current_speaker_changed, [this] { ++current_changes; });

        const std::string video = dir.filePath("stage.avi").toStdString();
        cv::VideoWriter writer(video, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, cv::Size(1280, 720));
        ASSERT_TRUE(writer.isOpened());
        const cv::Mat frame = compose_frame({1280, 720}, {{"lena.jpg", {480, 120, 300, 390}}});
        for (int i = 0; i < 20; ++i) writer.write(frame);
        writer.release();
        camera = std::make_unique<Camera>(*session);
        ASSERT_TRUE(camera->open(video));
        camera->plug_in();
    }

    void TearDown() override {
        camera.reset();
        session.reset();
    }

    bool logged(const QString& part, int ms = 15000) const {
        return wait_until([&] { return count(part) > 0; }, ms);
    }
    int count(const QString& part) const {
        int n = 0;
        for (const auto& line : log) n += line.contains(part);
        return n;
    }
    std::string log_text() const { return log.join("\n").toStdString(); }

    // The stage's speakers loaded (at most two minutes: photos are encoded).
    void load() {
        session->load_speakers();
        ASSERT_TRUE(logged("Face-Encodings bereit", 120000)) << log_text();
    }

    // Publications to a stage since `from` (an index into the change list).
    int published(const std::string& stage, const std::string& uid, std::size_t from = 0) const {
        const auto changes = server->speaker_changes();
        int n = 0;
        for (std::size_t i = from; i < changes.size(); ++i) {
            n += changes[i].stage_id == stage && changes[i].speaker_uid == uid;
        }
        return n;
    }
    int requests_to(const std::string& stage) const {
        int n = 0;
        for (const auto& r : server->requests()) n += r.target == "/prod/stage/" + stage + "/speaker";
        return n;
    }

    // Detection running and Lena published on the main stage.
    void lena_on_stage() {
        load();
        session->start_detection();
        ASSERT_TRUE(wait_until([&] { return published("stage-main", "spk-lena") == 1; }, 60000)) << log_text();
        ASSERT_TRUE(wait_until([&] { return session->current_speaker() && session->current_speaker()->name_shown; }));
    }

    // Several analyses' worth of time.
    static void analyses_pass() { QTest::qWait(1500); }

    TempHome home;
    QTemporaryDir dir;
    std::unique_ptr<standin::StandinServer> server;
    AppConfig config;
    std::unique_ptr<StageSession> session;
    std::unique_ptr<Camera> camera;
    QStringList log;
    int current_changes = 0;
};

}  // namespace

// Another stage chosen while detection runs: detection ends on the old
// stage, nothing more reaches it, the new stage's speakers are never set as
// the old stage's, and Clear acts on the stage now shown.
TEST_F(SessionFaults, AStageChangedWhileDetectionRunsPublishesNothingToTheOldStage) {
    lena_on_stage();
    const std::size_t before = server->speaker_changes().size();
    session->choose_event({"ev-1", "Konferenz", "stage-two", "Forum"});
    EXPECT_FALSE(session->detection_running());
    EXPECT_EQ(count(QString::fromUtf8("Detection gestoppt: andere Bühne gewählt.")), 1) << log_text();
    EXPECT_FALSE(session->current_speaker()) << "the old stage's speaker is not the new stage's";
    ASSERT_TRUE(logged("Programm: Panel", 120000)) << log_text();
    ASSERT_TRUE(session->loaded());
    EXPECT_EQ(session->loaded()->stage_id, "stage-two");
    analyses_pass();
    EXPECT_EQ(server->speaker_changes().size(), before) << "nothing published anywhere after the change";

    const int to_main = requests_to("stage-main");
    session->clear_speaker();
    ASSERT_TRUE(logged(QString::fromUtf8("Speaker gelöscht.")));
    EXPECT_EQ(requests_to("stage-main"), to_main) << "Clear acts on the stage shown";
    EXPECT_EQ(requests_to("stage-two"), 1);

    // Started again, detection works for the new stage.
    session->start_detection();
    ASSERT_TRUE(wait_until([&] { return published("stage-two", "spk-lena") == 1; }, 60000)) << log_text();
    EXPECT_EQ(published("stage-main", "spk-lena", before), 0);
}

namespace {
// Set on the worker's thread the moment it reports a speaker.
std::atomic<bool> speaker_reported{false};
}  // namespace

// A report that the worker sent just before Stop is still in the session's
// queue at Stop: it is not heard, and the display stays as Stop left it.
TEST_F(SessionFaults, AReportOfAStoppedWorkerIsNotHeard) {
    lena_on_stage();
    // No analysis until frames come again, so that the clear stays.
    camera->pull_out();
    ASSERT_TRUE(wait_until([&] { return session->detection_phase() == DetectionPhase::NoCameraPicture; }, 5000));
    session->clear_speaker();
    ASSERT_TRUE(logged(QString::fromUtf8("Speaker gelöscht.")));
    ASSERT_FALSE(session->current_speaker());

    const DetectionWorker* worker = session->detection_worker();
    ASSERT_TRUE(worker);
    speaker_reported = false;
    // Captures nothing: this thread makes the connection, the worker's reads it.
    QObject::connect(worker, &DetectionWorker::speaker_found, worker, [] { speaker_reported = true; },
                     Qt::DirectConnection);
    // Frames by hand, and no event served until Stop: the report of Lena
    // that follows waits in the queue.
    const cv::Mat lena = compose_frame({1280, 720}, {{"lena.jpg", {480, 120, 300, 390}}});
    QElapsedTimer waited;
    waited.start();
    while (!speaker_reported && waited.elapsed() < 60000) {
        session->push_frame(lena);
        QThread::msleep(50);
    }
    ASSERT_TRUE(speaker_reported) << "Lena was not reported again after the clear";
    session->stop_detection();
    ASSERT_TRUE(wait_until([] { return retired_threads_running() == 0; }));
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(session->current_speaker()) << "the stopped worker's report was heard";
    EXPECT_EQ(count("Speaker erkannt"), 1) << log_text();
}

// The camera stops while a speaker is on stage; the operator clears: the
// last picture is not analysed again, so nobody is published until frames
// come again.
TEST_F(SessionFaults, ACameraThatStoppedIsNotAnalysedAnyMore) {
    lena_on_stage();
    camera->pull_out();
    ASSERT_TRUE(wait_until([&] { return session->detection_phase() == DetectionPhase::NoCameraPicture; }, 5000));
    session->clear_speaker();
    ASSERT_TRUE(logged(QString::fromUtf8("Speaker gelöscht.")));
    QTest::qWait(static_cast<int>(config.get_double("cooldown_seconds", 0) * 1000));
    analyses_pass();
    EXPECT_EQ(published("stage-main", "spk-lena"), 1) << "the stale picture published Lena again";
    EXPECT_FALSE(session->current_speaker());

    camera->plug_in();
    ASSERT_TRUE(wait_until([&] { return published("stage-main", "spk-lena") == 2; }, 30000)) << log_text();
    EXPECT_EQ(session->detection_phase(), DetectionPhase::Running);
}

// A programme change into a break (an item without speakers): its reload
// fails and is retried at every poll, without the change's side effects.
TEST_F(SessionFaults, AFailedReloadIsRetriedWithoutRepeatingTheChange) {
    lena_on_stage();
    const int changes_before = current_changes;
    server->set_current_program("stage-main", "prog-break");
    ASSERT_TRUE(logged("Fehler: Keine Speaker im Programm.", 30000)) << log_text();
    const int polls_before = static_cast<int>(server->requests().size());
    // Four more polls, each retrying the load.
    ASSERT_TRUE(wait_until(
        [&] {
            int programs = 0;
            const auto requests = server->requests();
            for (std::size_t i = static_cast<std::size_t>(polls_before); i < requests.size(); ++i) {
                programs += requests[i].target == "/prod/program/prog-break";
            }
            return programs >= 4;
        },
        30000))
        << log_text();
    EXPECT_EQ(count(QString::fromUtf8("Programmwechsel erkannt")), 1);
    EXPECT_EQ(count("Fehler: Keine Speaker im Programm."), 1) << "the same failure is said once";
    EXPECT_EQ(session->program_state().phase, ProgramPhase::ReloadFailed);
    EXPECT_LE(current_changes - changes_before, 3) << "the display is not blanked at every retry";
    EXPECT_LE(published("stage-main", "spk-lena"), 2) << "once more after the change, not at every retry";
}

// Detection started after a failed reload recognises with the last good
// speakers and says so.
TEST_F(SessionFaults, DetectionAfterAFailedReloadUsesTheLastGoodSpeakers) {
    load();
    server->set_current_program("stage-main", "prog-break");
    ASSERT_TRUE(logged("Fehler: Keine Speaker im Programm.", 30000)) << log_text();
    session->start_detection();
    EXPECT_EQ(session->detection_phase(), DetectionPhase::RunningOnPrevious);
    ASSERT_TRUE(session->engine());
    EXPECT_GT(session->engine()->gallery_size(), 0u);
    ASSERT_TRUE(wait_until([&] { return published("stage-main", "spk-lena") == 1; }, 60000)) << log_text();
}

// The programme panel shows what is loaded and running, or that none is.
TEST_F(SessionFaults, TheProgrammeStateFollowsTheStage) {
    load();
    ASSERT_EQ(session->program_state().phase, ProgramPhase::Loaded);

    // The closing's load fails, then the stage runs the keynote again.
    server->add_fault({"GET", "/prod/program/prog-closing", 500});
    server->set_current_program("stage-main", "prog-closing");
    ASSERT_TRUE(wait_until([&] { return session->program_state().phase == ProgramPhase::ReloadFailed; }, 30000))
        << log_text();
    server->set_current_program("stage-main", "prog-keynote");
    ASSERT_TRUE(wait_until([&] { return session->program_state().phase == ProgramPhase::Loaded; }, 30000))
        << log_text();
    EXPECT_EQ(session->loaded()->program_name, "Keynote");

    // A manual load that meets a short outage the poller does not see: it
    // starts right after a poll, a second before the next one.
    const auto polls = [&] {
        int n = 0;
        for (const auto& r : server->requests()) n += r.target == "/prod/stage/stage-main/program";
        return n;
    };
    const int seen = polls();
    ASSERT_TRUE(wait_until([&] { return polls() > seen; }));
    server->add_fault({"GET", "/prod/stage/stage-main/program", 500, 0, std::nullopt, 1});
    session->load_speakers();
    ASSERT_TRUE(wait_until([&] { return session->program_state().phase == ProgramPhase::NoProgram; }, 30000));
    ASSERT_TRUE(wait_until([&] { return session->program_state().phase == ProgramPhase::Loaded; }, 30000))
        << "the next poll sees the loaded item running";
}

// Manual assignments outlive a stop and start of detection, and so does the
// means to reset them.
TEST_F(SessionFaults, AssignmentsKeptOverARestartCanBeReset) {
    load();
    std::vector<bool> said;
    QObject::connect(session.get(), &StageSession::assignments_changed, [&](bool any) { said.push_back(any); });
    session->start_detection();
    session->engine()->set_uid_override("spk-lena", "spk-anna", "Anna Berger");
    session->assign_manually("spk-anna", "Anna Berger");
    session->stop_detection();
    said.clear();
    session->start_detection();
    ASSERT_FALSE(said.empty());
    EXPECT_TRUE(said.back()) << "Reset is offered again";
    EXPECT_TRUE(session->has_manual_assignments());
    session->reset_assignments();
    EXPECT_FALSE(said.back());
    EXPECT_FALSE(session->has_manual_assignments());
}

// A stage without id is never stored.
TEST_F(SessionFaults, AStageWithoutIdIsNeverStored) {
    session->choose_event({"ev-1", "Konferenz", "", "Ohne ID"});
    EXPECT_EQ(config.get_string("stage_id"), "stage-main");
    EXPECT_EQ(config.get_string("stage_name"), QString::fromUtf8("Hauptbühne").toStdString());
    EXPECT_EQ(count(QString::fromUtf8("Keine Bühne ausgewählt.")), 1) << log_text();
}

// A manual assignment reaches the stage; the display follows the service.
TEST_F(SessionFaults, AManualAssignmentIsPublishedBeforeItIsShown) {
    load();
    session->start_detection();
    session->engine()->set_uid_override("spk-lena", "spk-anna", "Anna Berger");
    session->engine()->confirm_update("spk-anna");
    session->assign_manually("spk-anna", "Anna Berger");
    ASSERT_TRUE(wait_until([&] { return session->current_speaker() && session->current_speaker()->uid == "spk-anna"; },
                           30000))
        << log_text();
    EXPECT_EQ(server->active_speaker("stage-main"), "spk-anna");
    EXPECT_TRUE(logged("Manuell zugewiesen: Anna Berger (Session only)"));

    // Refused by the service: shown as a failed publication, the display stays.
    server->add_fault({"PATCH", "/prod/stage/stage-main/speaker", 500});
    session->engine()->set_uid_override("spk-lena", "spk-marie", "Marie Schäfer");
    session->assign_manually("spk-marie", QString::fromUtf8("Marie Schäfer"));
    ASSERT_TRUE(wait_until([&] { return session->detection_phase() == DetectionPhase::PublishFailing; }, 30000));
    EXPECT_EQ(session->current_speaker()->uid, "spk-anna");
    EXPECT_TRUE(logged("Speaker konnte nicht gesetzt werden"));
    EXPECT_EQ(server->active_speaker("stage-main"), "spk-anna");
}

namespace {

// A port nobody listens on now.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

json feed(int port) {
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/speaker";
    const HttpResponse response = http_request(request);
    return response.ok() ? json::parse(response.body, nullptr, false) : json();
}

}  // namespace

// What the run leaves behind follows the publications: the timeline's
// segments and the feed for live graphics, which a taken port only mentions.
class SessionOutputs : public SessionFaults {};

TEST_F(SessionOutputs, TheTimelineAndTheFeedFollowThePublications) {
    const int port = free_port();
    ASSERT_GT(port, 0);
    config.set("graphics_feed_port", port);
    session->start_graphics_feed();
    ASSERT_TRUE(session->graphics_feed());
    EXPECT_EQ(feed(port), json::object()) << "nobody yet";

    lena_on_stage();
    ASSERT_EQ(session->timeline().segments().size(), 1u);
    const TimelineSegment& on = session->timeline().segments()[0];
    EXPECT_EQ(on.uid, "spk-lena");
    EXPECT_EQ(on.program, "Keynote");
    EXPECT_EQ(on.stage, QString::fromUtf8("Hauptbühne"));
    EXPECT_FALSE(on.end);
    const json now = feed(port);
    EXPECT_EQ(now.value("uid", ""), "spk-lena");
    EXPECT_EQ(now.value("name", ""), "Lena Hoffmann");
    EXPECT_EQ(now.value("programme", ""), "Keynote");
    EXPECT_NE(now.value("photo_url", "").find("/photos/lena.jpg"), std::string::npos);

    // A second run on the same port says so and goes on.
    AppConfig other = config;
    StageSession second(other);
    QStringList said;
    QObject::connect(&second, &StageSession::log_msg, [&](const QString& m, const QString&) { said << m; });
    second.start_graphics_feed();
    EXPECT_FALSE(second.graphics_feed());
    ASSERT_EQ(said.size(), 1);
    EXPECT_TRUE(said[0].startsWith("Grafik-Feed nicht gestartet")) << said[0].toStdString();

    session->clear_speaker();
    ASSERT_TRUE(logged(QString::fromUtf8("Speaker gelöscht.")));
    EXPECT_TRUE(session->timeline().segments()[0].end) << "a gap after the clear";
    EXPECT_EQ(feed(port), json::object());
}
