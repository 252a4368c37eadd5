#include "common/paths.h"
#include "data/speaker_loader.h"
#include "support/face_fixtures.h"
#include "support/queued_spy.h"
#include "support/standin_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QDir>
#include <QTest>

using namespace tarn;
using nlohmann::json;

namespace {

json loader_fixture() {
    return {
        {"current_programs", {{"stage-live", "prog-live"}, {"stage-empty", "prog-empty"}, {"stage-idle", nullptr}}},
        {"programs",
         {{"prog-live", {{"Speakers", {"spk-anna", "spk-lena", "spk-nophoto"}}}},
          {"prog-empty", {{"Speakers", json::array()}}}}},
        {"speakers",
         {{"spk-anna", {{"uid", "spk-anna"}, {"name", "Anna"}, {"photo_url", "{origin}/photos/anna.jpg"}}},
          {"spk-lena", {{"uid", "spk-lena"}, {"name", "Lena"}, {"photo_url", "{origin}/photos/lena.jpg"}}},
          {"spk-nophoto", {{"uid", "spk-nophoto"}, {"name", "Ohne Foto"}}}}},
    };
}

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = test::start_standin(loader_fixture());
        for (const char* name : {"anna.jpg", "lena.jpg"}) server->add_photo(name, test::portrait_bytes().at(name));
        client = std::make_shared<BubbleClient>(server->url());
    }


    test::TempHome home;
    std::unique_ptr<standin::StandinServer> server;
    std::shared_ptr<BubbleClient> client;
};

}  // namespace

TEST_F(LoaderTest, LoadsTheRunningProgrammeIntoANewEngineDownloadingEachPhotoOnce) {
    SpeakerLoader loader(client, "stage-live", 0.45, 3.0);
    test::StdoutCapture quiet;
    const SpeakerLoad load = loader.run();
    quiet.take();
    ASSERT_EQ(load.outcome, SpeakerLoad::Outcome::Loaded) << load.reason;
    EXPECT_EQ(load.speakers.size(), 3u) << "speakers without a face included";
    EXPECT_EQ(load.encoded, 2);
    EXPECT_EQ(load.program_id, "prog-live");
    ASSERT_TRUE(load.engine);
    EXPECT_EQ(load.engine->gallery_size(), 2u);
    EXPECT_DOUBLE_EQ(load.engine->confidence_threshold, 0.45);
    EXPECT_DOUBLE_EQ(load.engine->cooldown_seconds, 3.0);
    // The avatars come from the same downloads.
    ASSERT_EQ(load.pictures.size(), 2u);
    for (const auto& [url, picture] : load.pictures) {
        EXPECT_EQ(picture.type(), CV_8UC3) << url;
        EXPECT_EQ(picture.cols, picture.rows) << url;
    }
    int photo_requests = 0;
    for (const auto& r : server->requests()) photo_requests += r.target.rfind("/photos/", 0) == 0;
    EXPECT_EQ(photo_requests, 2);
}

TEST_F(LoaderTest, OutcomesWithoutSpeakers) {
    struct Case {
        const char* stage;
        SpeakerLoad::Outcome outcome;
        const char* reason;
    };
    const Case cases[] = {
        {"stage-idle", SpeakerLoad::Outcome::NoProgram, ""},
        {"stage-unknown", SpeakerLoad::Outcome::NoProgram, ""},
        {"stage-empty", SpeakerLoad::Outcome::Failed, "Keine Speaker im Programm."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        SpeakerLoader loader(client, c.stage);
        test::StdoutCapture quiet;
        const SpeakerLoad load = loader.run();
        EXPECT_EQ(load.outcome, c.outcome);
        EXPECT_EQ(load.reason, c.reason);
        EXPECT_FALSE(load.engine);
    }
}

// A cache that cannot be written costs the next load its head start, not
// this one its speakers.
TEST_F(LoaderTest, ACacheThatCannotBeWrittenCostsOnlyTheCache) {
    QDir().mkpath(user_dir());
    test::write_file(face_cache_dir(), "not a folder");
    SpeakerLoader loader(client, "stage-live");
    test::StdoutCapture out;
    const SpeakerLoad load = loader.run();
    EXPECT_NE(out.take().find("  Cache not saved: cannot create "), std::string::npos);
    ASSERT_EQ(load.outcome, SpeakerLoad::Outcome::Loaded);
    EXPECT_EQ(load.engine->gallery_size(), 2u);
}

class PollerTest : public ::testing::Test {
protected:
    std::unique_ptr<standin::StandinServer> server = test::start_standin();
    std::shared_ptr<BubbleClient> client = std::make_shared<BubbleClient>(server->url());
};

// Signals arrive in the order the poller emitted them, so a change made
// afterwards shows whether anything was reported before it.
TEST_F(PollerTest, ReportsChangesOnceAndNothingRunningEveryTime) {
    ProgramPoller poller(client, "stage-a", 50);
    test::QueuedSpy changed(&poller, &ProgramPoller::program_changed);
    test::QueuedSpy none(&poller, &ProgramPoller::no_program);
    test::QueuedSpy unchanged(&poller, &ProgramPoller::program_unchanged);
    poller.set_current("prog-1");
    poller.start();
    ASSERT_TRUE(unchanged.wait_for(2, 10000));

    server->set_current_program("stage-a", "prog-2");
    ASSERT_TRUE(changed.wait_for(1, 10000));
    EXPECT_EQ(changed[0][0].toString(), "prog-2") << "the running item was the current one: no change before";
    EXPECT_EQ(poller.current(), "prog-2");

    server->set_current_program("stage-a", std::nullopt);
    EXPECT_TRUE(none.wait_for(2, 10000));
    const int before = unchanged.count();
    server->set_current_program("stage-a", "prog-2");
    ASSERT_TRUE(unchanged.wait_for(before + 1, 10000));
    EXPECT_EQ(unchanged.last()[0].toString(), "prog-2");
    server->set_current_program("stage-a", "prog-3");
    ASSERT_TRUE(changed.wait_for(2, 10000));
    EXPECT_EQ(changed[1][0].toString(), "prog-3") << "the same item coming back is no change";
    poller.stop();
    const int asked = static_cast<int>(server->requests().size());
    QTest::qWait(300);
    EXPECT_EQ(static_cast<int>(server->requests().size()), asked) << "stopped: no more questions";
}

TEST_F(PollerTest, FailedQuestionsCountAsNoProgrammeUntilTheItemIsSeenAgain) {
    struct Case {
        const char* what;
        standin::Fault fault;
    };
    const std::vector<Case> cases = {
        {"status 500", {"GET", "/prod/stage/stage-a/program", 500, 0, std::nullopt, 2}},
        {"time-out", {"GET", "/prod/stage/stage-a/program", 0, 2000, std::nullopt, 2}},
        {"not JSON", {"GET", "/prod/stage/stage-a/program", 200, 0, "<html>", 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server->clear_faults();
        server->add_fault(c.fault);
        BubbleClientOptions options;
        options.timeout_ms = 300;
        ProgramPoller poller(std::make_shared<BubbleClient>(server->url(), options), "stage-a", 50);
        test::QueuedSpy changed(&poller, &ProgramPoller::program_changed);
        test::QueuedSpy none(&poller, &ProgramPoller::no_program);
        test::QueuedSpy unchanged(&poller, &ProgramPoller::program_unchanged);
        poller.set_current("prog-1");
        test::StdoutCapture quiet;
        poller.start();
        ASSERT_TRUE(unchanged.wait_for(1, 15000));
        poller.stop();
        EXPECT_EQ(none.count(), 2);
        EXPECT_EQ(unchanged[0][0].toString(), "prog-1");
        EXPECT_EQ(changed.count(), 0) << "the loaded item never stopped: nothing to reload";
    }
}

TEST_F(PollerTest, StartedWithoutCurrentReportsTheFirstItem) {
    ProgramPoller poller(client, "stage-a", 50);
    test::QueuedSpy changed(&poller, &ProgramPoller::program_changed);
    poller.start();
    ASSERT_TRUE(changed.wait_for(1, 10000));
    EXPECT_EQ(changed[0][0].toString(), "prog-1");
    poller.stop();
}

TEST_F(PollerTest, StopEndsALongWaitAtOnce) {
    ProgramPoller poller(client, "stage-a", 60000);
    poller.start();
    EXPECT_TRUE(poller.is_running());
    QTest::qWait(200);
    poller.stop();
    EXPECT_FALSE(poller.is_running());
    EXPECT_TRUE(server->requests().empty()) << "the first question waits a full interval";
}
