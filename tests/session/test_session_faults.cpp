// The stage's run without a window, through the operator's edge flows that
// once put a wrong name on a display or lost an action: the stand-in data
// service on loopback, composed pictures as the camera. After each, what the
// service holds is what the session, the feed and the timeline say.
#include "common/paths.h"
#include "common/settings.h"
#include "common/thread_retire.h"
#include "recognition/detection_worker.h"
#include "session_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

using namespace tarn;
using namespace tarn::test;
using nlohmann::json;

namespace {

constexpr int SERVICE_TIMEOUT_MS = 3000;

class SessionFaults : public ::testing::Test {
protected:
    void SetUp() override {
        server = serve_conference();
        ASSERT_TRUE(server) << "the stand-in did not start";
        choose_main_stage(config, *server);
        config.set("event_name", "Konferenz");
        config.set("cooldown_seconds", 0.5);
        config.set("detection_interval_ms", 300);
        config.set("program_poll_interval_ms", 1000);
        make_session();
    }

    void make_session() {
        ServiceEnvironment env;
        env.timeout_ms = timeout_ms;
        env.output = {200, 1000, 0};
        camera.reset();
        session = std::make_unique<StageSession>(config, env);
        QObject::connect(session.get(), &StageSession::log_msg,
                         [this](const QString& message, LogLevel) { log << message; });
        QObject::connect(session.get(), &StageSession::assignments_changed, [this](bool any) { reset_offered = any; });
        camera = std::make_unique<StageCamera>(*session);
        camera->show(picture_of("lena.jpg"));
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
        const int before = count("Face-Encodings bereit");
        session->load_speakers();
        ASSERT_TRUE(wait_until([&] { return count("Face-Encodings bereit") > before; }, 120000)) << log_text();
    }

    // Publications of a speaker (or clears: nothing) to a stage since `from`.
    int published(const std::string& stage, const std::optional<std::string>& uid, std::size_t from = 0) const {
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
    QString shown_uid() const { return session->current_speaker() ? session->current_speaker()->uid : QString(); }

    // Detection running and Lena published on the main stage.
    void lena_on_stage() {
        load();
        session->start_detection();
        ASSERT_TRUE(wait_until([&] { return published("stage-main", "spk-lena") == 1; }, 60000)) << log_text();
        ASSERT_TRUE(wait_until([&] { return shown_uid() == "spk-lena"; }));
    }

    // Nothing under way any more, and the stage, the record and the display
    // say the same.
    void expect_settled(const std::optional<std::string>& uid, int ms = 30000) {
        ASSERT_TRUE(wait_until([&] { return session->quiet(); }, ms)) << log_text();
        EXPECT_EQ(server->active_speaker(config.get_string("stage_id")).value_or(""), uid.value_or("")) << log_text();
        EXPECT_EQ(shown_uid().toStdString(), uid.value_or(""));
        if (session->graphics_feed()) {
            EXPECT_EQ(feed_speaker(session->graphics_feed()->port()).value("uid", ""), uid.value_or(""));
        }
    }

    // Three analyses more, and what they proposed has been answered.
    void analyses_pass() {
        const long long from = session->analyses();
        ASSERT_TRUE(wait_until([&] { return session->analyses() >= from + 3; }, 60000)) << log_text();
        ASSERT_TRUE(wait_until([&] { return session->quiet(); })) << log_text();
    }

    // The stopped worker's thread has ended and what it left in the queue
    // has been handled.
    void stopped_worker_heard() {
        ASSERT_TRUE(wait_until([] { return retired_threads_running() == 0; }));
        QCoreApplication::processEvents();
        ASSERT_TRUE(wait_until([&] { return session->quiet(); })) << log_text();
    }

    // The worker has looked at its frame slot over more than an interval (a
    // look follows a pause of 16 ms): a picture it ought not to analyse
    // would have been analysed by now.
    void looks_span_an_interval() {
        const DetectionWorker* worker = session->detection_worker();
        ASSERT_TRUE(worker);
        const std::uint64_t looked = worker->passes() + 2 + static_cast<std::uint64_t>(worker->interval * 1000 / 16);
        ASSERT_TRUE(wait_until([&] { return worker->passes() >= looked; }, 60000));
        QCoreApplication::processEvents();
    }

    // The manual-assignment dialog's outcome, as the window hands it on.
    bool assign(const std::optional<FaceClickInfo>& click, const QString& uid, const QString& name) {
        const AssignmentScene scene = session->assignment_scene(click);
        return session->assign_manually(scene, uid, name);
    }

    TempHome home;
    std::unique_ptr<standin::StandinServer> server;
    Configuration config;
    std::unique_ptr<StageSession> session;
    std::unique_ptr<StageCamera> camera;
    QStringList log;
    bool reset_offered = false;
    long timeout_ms = SERVICE_TIMEOUT_MS;
};

const FaceClickInfo LENAS_FACE{"recognized", "Lena Hoffmann", "spk-lena"};

// Told on the worker's thread. The slots capture nothing: the connection is
// made on this thread and called on the worker's, and only the atomics are
// shared.
std::atomic<int> analysed{0};
std::atomic<bool> hold{false}, held{false};

void count_analyses(const DetectionWorker* worker) {
    analysed = 0;
    QObject::connect(
        worker, &DetectionWorker::analysed, worker, [] { ++analysed; }, Qt::DirectConnection);
}

}  // namespace

// A clear that the service refuses or never answers: the stage keeps its
// speaker, and so does the display, which says that the clear is tried
// again; once it is taken, everything is cleared.
TEST_F(SessionFaults, ARefusedClearIsNotShownAsDone) {
    struct Row {
        const char* what;
        int status;
        int delay_ms;
    };
    const Row rows[] = {
        {"a server error", 500, 0}, {"a refusal", 404, 0}, {"no answer in time", 0, SERVICE_TIMEOUT_MS + 500}};
    lena_on_stage();
    const int port = standin::free_loopback_port();
    config.set("graphics_feed_port", port);
    session->start_graphics_feed();
    // Nobody on stage from now on, so the clear is not replaced.
    camera->show(picture_of(""));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        log.clear();
        session->assign_manually(session->assignment_scene(std::nullopt), "spk-lena", "Lena Hoffmann");
        expect_settled("spk-lena");
        server->add_fault({"DELETE", "/prod/stage/stage-main/speaker", row.status, row.delay_ms});
        session->clear_speaker();
        ASSERT_TRUE(logged(QString::fromUtf8("Speaker konnte nicht gelöscht werden"), 30000)) << log_text();
        EXPECT_EQ(count(QString::fromUtf8("Speaker gelöscht.")), 0);
        EXPECT_EQ(shown_uid(), "spk-lena") << "the display keeps who the stage may still show";
        EXPECT_EQ(feed_speaker(port).value("uid", ""), "spk-lena");
        EXPECT_TRUE(session->on_air_note().startsWith(QString::fromUtf8("Nicht übernommen"))) << log_text();
        EXPECT_TRUE(session->on_air_note().contains("Lena Hoffmann"));
        EXPECT_EQ(session->detection_phase(), DetectionPhase::PublishFailing);
        ASSERT_TRUE(session->timeline().open_segment());

        server->clear_faults();
        ASSERT_TRUE(logged(QString::fromUtf8("Speaker gelöscht."), 30000)) << log_text();
        expect_settled(std::nullopt);
        EXPECT_EQ(count(QString::fromUtf8("Speaker konnte nicht gelöscht werden")), 1) << "once, not per attempt";
        EXPECT_TRUE(session->on_air_note().isEmpty());
        EXPECT_FALSE(session->timeline().open_segment());
        EXPECT_EQ(session->detection_phase(), DetectionPhase::Running);
    }
}

// Stop while detection's publication is on the wire: the service takes it,
// and so does the display; after Start the speaker is published again as
// the first of the run.
TEST_F(SessionFaults, StopWhileAPublicationIsOnTheWire) {
    load();
    server->add_fault({"PATCH", "/prod/stage/stage-main/speaker", 0, 1500, std::nullopt, 1});
    session->start_detection();
    ASSERT_TRUE(wait_until([&] { return requests_to("stage-main") == 1; }, 60000)) << log_text();
    session->stop_detection();
    ASSERT_TRUE(wait_until([&] { return server->active_speaker("stage-main") == "spk-lena"; }));
    expect_settled("spk-lena");
    EXPECT_EQ(count("Speaker erkannt: Lena Hoffmann"), 1) << log_text();
    EXPECT_FALSE(session->timeline().open_segment()) << "the timeline records what detection followed";

    session->start_detection();
    ASSERT_TRUE(wait_until([&] { return published("stage-main", "spk-lena") == 2; }, 30000)) << log_text();
    ASSERT_TRUE(wait_until([&] { return session->timeline().open_segment().has_value(); }));
    EXPECT_EQ(session->timeline().open_segment()->uid, "spk-lena");
}

// Stop and Start while the same speaker talks: no gap stays in the
// timeline.
TEST_F(SessionFaults, StopAndStartWhileTheSameSpeakerTalks) {
    lena_on_stage();
    session->stop_detection();
    ASSERT_FALSE(session->timeline().open_segment());
    session->start_detection();
    ASSERT_TRUE(wait_until([&] { return session->timeline().open_segment().has_value(); }, 30000)) << log_text();
    EXPECT_EQ(session->timeline().open_segment()->uid, "spk-lena");
    EXPECT_EQ(published("stage-main", "spk-lena"), 2);
    expect_settled("spk-lena");
}

// A reload of the item that is loaded keeps the operator's correction; an
// item that follows drops it, saying so once.
TEST_F(SessionFaults, AReloadOfTheSameItemKeepsTheCorrection) {
    lena_on_stage();
    ASSERT_TRUE(assign(LENAS_FACE, "spk-anna", "Anna Berger"));
    expect_settled("spk-anna");
    EXPECT_TRUE(logged("Manuell zugewiesen: Anna Berger (Session only)"));

    load();
    EXPECT_TRUE(reset_offered) << "Reset stays offered";
    EXPECT_TRUE(session->has_manual_assignments());
    analyses_pass();
    EXPECT_EQ(published("stage-main", "spk-lena"), 1) << "Lena's face is still Anna";
    expect_settled("spk-anna");

    server->set_current_program("stage-main", "prog-closing");
    ASSERT_TRUE(logged("Programm: Abschluss", 120000)) << log_text();
    EXPECT_FALSE(reset_offered);
    EXPECT_FALSE(session->has_manual_assignments());
    EXPECT_EQ(count(QString::fromUtf8("Manuelle Zuordnungen verworfen")), 1) << log_text();
}

// The dialog's choice acts on the faces of the moment it opened, and not on
// another item's engine.
TEST_F(SessionFaults, AnAssignmentActsOnTheSceneOfItsDialog) {
    camera->show(picture_of("sophie.jpg"));  // nobody of the programme
    load();
    session->start_detection();
    ASSERT_TRUE(wait_until([&] { return session->get_unknown_faces().size() == 1; }, 60000)) << log_text();
    const AssignmentScene scene = session->assignment_scene(std::nullopt);
    // While the dialog is open, the picture cuts to Lena.
    camera->show(picture_of("lena.jpg"));
    ASSERT_TRUE(wait_until([&] { return published("stage-main", "spk-lena") == 1; }, 30000)) << log_text();
    // And to nobody when the operator assigns.
    camera->show(picture_of(""));
    ASSERT_TRUE(wait_until([&] { return session->get_unknown_faces().empty() && session->analyses() > 0; }));
    analyses_pass();
    ASSERT_TRUE(session->get_unknown_faces().empty());
    const auto engine = session->engine();
    const std::size_t base = engine->base_encoding_count();
    ASSERT_TRUE(session->assign_manually(scene, "spk-anna", "Anna Berger"));
    const auto uids = engine->known_uids();
    ASSERT_EQ(uids.size(), base + 1) << "the stranger's face, not Lena's";
    EXPECT_EQ(uids.back(), "spk-anna");
    expect_settled("spk-anna");

    // A dialog opened before the next item was loaded is refused.
    const AssignmentScene old = session->assignment_scene(LENAS_FACE);
    server->set_current_program("stage-main", "prog-closing");
    ASSERT_TRUE(logged("Programm: Abschluss", 120000)) << log_text();
    const std::size_t changes = server->speaker_changes().size();
    EXPECT_FALSE(session->assign_manually(old, "spk-lena", "Lena Hoffmann"));
    EXPECT_TRUE(logged("Zuordnung verworfen"));
    EXPECT_FALSE(session->has_manual_assignments());
    analyses_pass();
    EXPECT_EQ(published("stage-main", "spk-lena", changes), 0);
}

// One state says whether the stage takes what it is sent: a refused manual
// assignment that is taken at the next attempt leaves no failure behind.
TEST_F(SessionFaults, OnePublishingStateForEveryRequest) {
    lena_on_stage();
    server->add_fault({"PATCH", "/prod/stage/stage-main/speaker", 500, 0, std::nullopt, 1});
    ASSERT_TRUE(assign(LENAS_FACE, "spk-anna", "Anna Berger"));
    ASSERT_TRUE(wait_until([&] { return session->detection_phase() == DetectionPhase::PublishFailing; })) << log_text();
    EXPECT_EQ(shown_uid(), "spk-lena");
    EXPECT_TRUE(logged("Speaker konnte nicht gesetzt werden"));
    expect_settled("spk-anna");
    EXPECT_EQ(session->detection_phase(), DetectionPhase::Running);
}

// Two assignments in a row, the first taken late, the second refused once:
// the stage ends with the second, and the display with it.
TEST_F(SessionFaults, TwoAssignmentsInARowEndWithTheSecond) {
    lena_on_stage();
    camera->pull_out();
    server->add_fault({"PATCH", "/prod/stage/stage-main/speaker", 0, 1000, std::nullopt, 1});
    server->add_fault({"PATCH", "/prod/stage/stage-main/speaker", 500, 0, std::nullopt, 1});
    const std::size_t from = server->speaker_changes().size();
    ASSERT_TRUE(assign(std::nullopt, "spk-anna", "Anna Berger"));
    ASSERT_TRUE(assign(std::nullopt, "spk-lena", "Lena Hoffmann"));
    expect_settled("spk-lena");
    const auto changes = server->speaker_changes();
    ASSERT_EQ(changes.size(), from + 2) << "the first, then the second once taken";
    EXPECT_EQ(changes[from].speaker_uid, "spk-anna");
    EXPECT_EQ(changes[from + 1].speaker_uid, "spk-lena");
}

// A clear pressed while a request is on the wire, then another stage chosen
// or the session closed: the clear still reaches the stage left.
TEST_F(SessionFaults, AClearIsNotLostAtAStageChangeOrAtTheClose) {
    for (const bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "close" : "stage change");
        server->clear_log();
        log.clear();
        config.set("stage_id", "stage-main");
        config.set("stage_name", "Hauptbühne");
        make_session();
        lena_on_stage();
        camera->pull_out();
        server->add_fault({"PATCH", "/prod/stage/stage-main/speaker", 0, 800, std::nullopt, 1});
        ASSERT_TRUE(assign(std::nullopt, "spk-anna", "Anna Berger"));
        session->clear_speaker();
        if (closing) {
            QElapsedTimer took;
            took.start();
            session.reset();
            EXPECT_LT(took.elapsed(), StageSession::CLOSE_BOUND_MS + 1000);
            EXPECT_EQ(server->active_speaker("stage-main"), std::nullopt);
            EXPECT_TRUE(logged(QString::fromUtf8("Bühne Hauptbühne: Speaker gelöscht.")));
        } else {
            session->choose_event({"ev-1", "Konferenz", "stage-two", "Forum"});
            EXPECT_FALSE(session->current_speaker());
            ASSERT_TRUE(logged(QString::fromUtf8("Bühne Hauptbühne: Speaker gelöscht."), 5000)) << log_text();
            EXPECT_EQ(server->active_speaker("stage-main"), std::nullopt);
            EXPECT_EQ(published("stage-two", "spk-anna"), 0);
        }
    }
}

// A publication made with the previous item's engine that lands after the
// next item loaded carries the item and photo it was made with.
TEST_F(SessionFaults, APublicationKeepsTheItemOfItsEngine) {
    const int port = standin::free_loopback_port();
    config.set("graphics_feed_port", port);
    config.set("cooldown_seconds", 0.0);
    timeout_ms = 20000;
    make_session();
    session->start_graphics_feed();
    load();
    // Long enough for the next item to load meanwhile, shorter than the client waits.
    server->add_fault({"PATCH", "/prod/stage/stage-main/speaker", 0, 10000, std::nullopt, 1});
    session->start_detection();
    ASSERT_TRUE(wait_until([&] { return requests_to("stage-main") == 1; }, 60000)) << log_text();
    server->set_current_program("stage-main", "prog-closing");
    ASSERT_TRUE(logged("Programm: Abschluss", 120000)) << log_text();
    ASSERT_EQ(count("Speaker erkannt"), 0) << "the next item loaded while the publication was on the wire";
    expect_settled("spk-lena");
    const json shown = feed_speaker(port);
    EXPECT_EQ(shown.value("programme", ""), "Keynote");
    EXPECT_NE(shown.value("photo_url", "").find("/photos/lena.jpg"), std::string::npos);
    ASSERT_TRUE(session->timeline().open_segment());
    EXPECT_EQ(session->timeline().open_segment()->program, "Keynote");
}

// Another stage chosen while detection runs and somebody else steps on the
// old stage: nothing more reaches the old stage, the new stage's speakers
// are never set as the old stage's, and Clear acts on the stage now shown.
TEST_F(SessionFaults, AStageChangedWhileDetectionRunsPublishesNothingToTheOldStage) {
    lena_on_stage();
    const std::size_t before = server->speaker_changes().size();
    // Anna steps on the old stage: analyses of her are made, their proposals
    // wait in the queue (no event is served) when the stage is left.
    camera->pull_out();
    const DetectionWorker* worker = session->detection_worker();
    ASSERT_TRUE(worker);
    count_analyses(worker);
    QTest::qWait(static_cast<int>(config.get_double("cooldown_seconds", 0) * 1000));
    QElapsedTimer waited;
    waited.start();
    while (analysed < 3 && waited.elapsed() < 60000) {
        session->push_frame(picture_of("anna.jpg"));
        QThread::msleep(50);
    }
    ASSERT_GE(analysed, 3);
    session->choose_event({"ev-1", "Konferenz", "stage-two", "Forum"});
    EXPECT_FALSE(session->detection_running());
    EXPECT_EQ(count(QString::fromUtf8("Detection gestoppt: andere Bühne gewählt.")), 1) << log_text();
    EXPECT_FALSE(session->current_speaker()) << "the old stage's speaker is not the new stage's";
    ASSERT_TRUE(logged("Programm: Panel", 120000)) << log_text();
    ASSERT_TRUE(session->loaded());
    EXPECT_EQ(session->loaded()->stage_id, "stage-two");
    stopped_worker_heard();
    EXPECT_EQ(server->speaker_changes().size(), before) << "nothing published anywhere after the change";

    const int to_main = requests_to("stage-main");
    session->clear_speaker();
    ASSERT_TRUE(logged(QString::fromUtf8("Speaker gelöscht.")));
    EXPECT_EQ(requests_to("stage-main"), to_main) << "Clear acts on the stage shown";
    EXPECT_EQ(requests_to("stage-two"), 1);

    // Started again, detection works for the new stage.
    camera->show(picture_of("lena.jpg"));
    camera->plug_in();
    session->start_detection();
    ASSERT_TRUE(wait_until([&] { return published("stage-two", "spk-lena") == 1; }, 60000)) << log_text();
    EXPECT_EQ(published("stage-main", "spk-lena", before), 0);
    expect_settled("spk-lena");
}

// What a worker proposed just before Stop is still in the session's queue
// at Stop: it reaches no stage, and the display stays as Stop left it.
TEST_F(SessionFaults, AProposalOfAStoppedWorkerIsNotPublished) {
    lena_on_stage();
    // No analysis until frames come again, so that the clear stays.
    camera->pull_out();
    ASSERT_TRUE(wait_until([&] { return session->detection_phase() == DetectionPhase::NoCameraPicture; }, 5000));
    session->clear_speaker();
    expect_settled(std::nullopt);

    const DetectionWorker* worker = session->detection_worker();
    ASSERT_TRUE(worker);
    count_analyses(worker);
    // Frames by hand, and no event served until Stop: Lena's proposal (the
    // cooldown has passed, her clear was taken) waits in the queue.
    QElapsedTimer waited;
    waited.start();
    while (analysed < 3 && waited.elapsed() < 60000) {
        session->push_frame(picture_of("lena.jpg"));
        QThread::msleep(50);
    }
    ASSERT_GE(analysed, 3);
    session->stop_detection();
    stopped_worker_heard();
    expect_settled(std::nullopt);
    EXPECT_EQ(published("stage-main", "spk-lena"), 1);
}

// The camera stops while a speaker is on stage; the operator clears: the
// last picture is not analysed any more, and an analysis that began before
// its picture grew too old proposes nobody, so nobody is published until
// frames come again.
TEST_F(SessionFaults, ACameraThatStoppedIsNotAnalysedAnyMore) {
    lena_on_stage();
    camera->pull_out();
    ASSERT_TRUE(wait_until([&] { return session->detection_phase() == DetectionPhase::NoCameraPicture; }, 5000));
    session->clear_speaker();
    expect_settled(std::nullopt);
    const long long stale = session->analyses();
    looks_span_an_interval();
    EXPECT_EQ(session->analyses(), stale) << "a picture too old is not analysed";

    // One picture more, whose analysis lasts until the picture is too old:
    // the worker's thread is held between the analysis and its proposal.
    const DetectionWorker* worker = session->detection_worker();
    ASSERT_TRUE(worker);
    hold = true;
    held = false;
    QObject::connect(
        worker, &DetectionWorker::analysed, worker,
        [] {
            if (!hold.exchange(false)) return;
            QThread::msleep(DetectionWorker::MAX_FRAME_AGE_MS + 300);
            held = true;
        },
        Qt::DirectConnection);
    session->push_frame(picture_of("lena.jpg"));
    ASSERT_TRUE(wait_until([&] { return held.load(); }, 30000));
    looks_span_an_interval();
    ASSERT_TRUE(wait_until([&] { return session->quiet(); })) << log_text();
    EXPECT_EQ(session->analyses(), stale + 1) << "analysed once, while it was fresh";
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
    EXPECT_EQ(shown_uid(), "spk-lena") << "the stage still shows her";
    EXPECT_LE(published("stage-main", "spk-lena"), 2) << "once more after the change, not at every retry";
}

// A reload after a programme change fails, and so does the operator's
// "Sprecher laden" meanwhile: the item the stage runs is still tried at every
// poll, and loads once it can.
TEST_F(SessionFaults, AFailedOperatorLoadDoesNotEndTheRetriesOfAFailedReload) {
    lena_on_stage();
    server->set_current_program("stage-main", "prog-break");
    ASSERT_TRUE(logged("Fehler: Keine Speaker im Programm.", 30000)) << log_text();
    session->load_speakers();
    ASSERT_TRUE(wait_until([&] { return count("Fehler: Keine Speaker im Programm.") == 2; }, 30000)) << log_text();
    ASSERT_TRUE(wait_until([&] { return !session->load_pending(); }));
    EXPECT_EQ(session->program_state().phase, ProgramPhase::ReloadFailed);
    EXPECT_EQ(session->detection_phase(), DetectionPhase::RunningOnPrevious) << "not \"Aktiv\"";

    nlohmann::ordered_json healed = {{"Program_name_public", "Pause"}, {"Speakers", {"spk-anna"}}};
    server->set_record("programs", "prog-break", healed);
    ASSERT_TRUE(logged("Programm: Pause", 30000)) << log_text();
    EXPECT_EQ(session->program_state().phase, ProgramPhase::Loaded);
    EXPECT_EQ(session->detection_phase(), DetectionPhase::Running);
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

    // A manual load that meets a short outage: two questions fail, so the
    // load's own fails whether or not a poll under way takes the first.
    server->add_fault({"GET", "/prod/stage/stage-main/program", 500, 0, std::nullopt, 2});
    session->load_speakers();
    ASSERT_TRUE(wait_until([&] { return session->program_state().phase == ProgramPhase::NoProgram; }, 30000));
    ASSERT_TRUE(wait_until([&] { return session->program_state().phase == ProgramPhase::Loaded; }, 30000))
        << "the next poll sees the loaded item running";
}

// Manual assignments outlive a stop and start of detection, and so does the
// means to reset them.
TEST_F(SessionFaults, AssignmentsKeptOverARestartCanBeReset) {
    load();
    session->start_detection();
    ASSERT_TRUE(assign(LENAS_FACE, "spk-anna", "Anna Berger"));
    session->stop_detection();
    reset_offered = false;
    session->start_detection();
    EXPECT_TRUE(reset_offered) << "Reset is offered again";
    EXPECT_TRUE(session->has_manual_assignments());
    session->reset_assignments();
    EXPECT_FALSE(reset_offered);
    EXPECT_FALSE(session->has_manual_assignments());
}

// A stage without id is never stored.
TEST_F(SessionFaults, AStageWithoutIdIsNeverStored) {
    session->choose_event({"ev-1", "Konferenz", "", "Ohne ID"});
    EXPECT_EQ(config.get_string("stage_id"), "stage-main");
    EXPECT_EQ(config.get_string("stage_name"), QString::fromUtf8("Hauptbühne").toStdString());
    EXPECT_EQ(count(QString::fromUtf8("Keine Bühne ausgewählt.")), 1) << log_text();
}

// What the run leaves behind follows what the stage took: the timeline's
// segments while detection follows the stage, and the feed for live
// graphics, which a taken port only mentions.
class SessionOutputs : public SessionFaults {};

TEST_F(SessionOutputs, TheTimelineAndTheFeedFollowTheStage) {
    const int port = standin::free_loopback_port();
    ASSERT_GT(port, 0);
    config.set("graphics_feed_port", port);
    session->start_graphics_feed();
    ASSERT_TRUE(session->graphics_feed());
    EXPECT_EQ(feed_speaker(port), json::object()) << "nobody yet";

    lena_on_stage();
    ASSERT_EQ(session->timeline().segments().size(), 1u);
    const TimelineSegment& on = session->timeline().segments()[0];
    EXPECT_EQ(on.uid, "spk-lena");
    EXPECT_EQ(on.program, "Keynote");
    EXPECT_EQ(on.stage, QString::fromUtf8("Hauptbühne"));
    EXPECT_FALSE(on.end);
    const json now = feed_speaker(port);
    EXPECT_EQ(now.value("uid", ""), "spk-lena");
    EXPECT_EQ(now.value("name", ""), "Lena Hoffmann");
    EXPECT_EQ(now.value("programme", ""), "Keynote");
    EXPECT_NE(now.value("photo_url", "").find("/photos/lena.jpg"), std::string::npos);

    // A second run on the same port says so and goes on.
    Configuration other{AppConfig(config)};
    StageSession second(other);
    QStringList said;
    QObject::connect(&second, &StageSession::log_msg, [&](const QString& m, LogLevel) { said << m; });
    second.start_graphics_feed();
    EXPECT_FALSE(second.graphics_feed());
    ASSERT_EQ(said.size(), 1);
    EXPECT_TRUE(said[0].startsWith("Grafik-Feed nicht gestartet")) << said[0].toStdString();

    // Stop: the stage and the feed keep her, the timeline follows no more.
    session->stop_detection();
    EXPECT_TRUE(session->timeline().segments()[0].end);
    EXPECT_EQ(feed_speaker(port).value("uid", ""), "spk-lena");

    session->start_detection();
    ASSERT_TRUE(wait_until([&] { return session->timeline().open_segment().has_value(); }, 30000)) << log_text();
    session->clear_speaker();
    ASSERT_TRUE(logged(QString::fromUtf8("Speaker gelöscht.")));
    EXPECT_FALSE(session->timeline().open_segment()) << "a gap after the clear";
    EXPECT_EQ(feed_speaker(port), json::object());

    // Another stage: the feed names nobody for it until it takes somebody.
    ASSERT_TRUE(wait_until([&] { return shown_uid() == "spk-lena"; }, 30000));
    session->choose_event({"ev-1", "Konferenz", "stage-two", "Forum"});
    EXPECT_EQ(feed_speaker(port), json::object());
    EXPECT_FALSE(session->timeline().open_segment());
}

// Settings saved while detection runs reach it from the configuration,
// whoever saved them; a save that fails changes nothing.
TEST_F(SessionFaults, SavedSettingsReachRunningDetection) {
    session->start_detection();
    const DetectionWorker* worker = session->detection_worker();
    ASSERT_TRUE(worker);
    EXPECT_FALSE(worker->lip_detection());
    ASSERT_TRUE(ensure_user_dir());
    const Result<void> saved =
        config.save_settings({{settings::lip_detection.key, true}, {settings::lip_threshold.key, 10.0}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(worker->lip_detection());
    EXPECT_EQ(worker->lip_threshold(), 10.0);

    const QString folder = home.user_dir();
    QDir(folder).removeRecursively();
    test::write_file(folder, "a file where the folder belongs");
    EXPECT_FALSE(config.save_settings({{settings::lip_threshold.key, 50.0}}));
    EXPECT_EQ(worker->lip_threshold(), 10.0);
}
