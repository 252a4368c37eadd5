#include "common/paths.h"
#include "data/speaker_loader.h"
#include "support/face_fixtures.h"
#include "support/standin_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>

using namespace tarn;
using nlohmann::json;

namespace {

// stage-live leads to three speakers, one without a photo; stage-empty leads to an empty Speakers
// list; stage-idle has a null programme, and stage-unknown is not listed at all.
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
    // The photos are registered before the client is made, so every load in a test can fetch them.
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
    // The two numbers are handed on as the engine's confidence_threshold and cooldown_seconds, as
    // checked below.
    SpeakerLoader loader(client, "stage-live", 0.45, 3.0);
    test::StdoutCapture quiet;
    const SpeakerLoad load = loader.run();
    quiet.take();
    ASSERT_EQ(load.outcome, SpeakerLoad::Outcome::Loaded) << load.reason;
    // The speaker without a photo is still listed, but only two are encoded and put in the
    // gallery.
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
    // rfind with position 0 is a prefix test; exactly two photo requests show that encoding and
    // pictures share one download per photo.
    for (const auto& r : server->requests()) photo_requests += r.target.rfind("/photos/", 0) == 0;
    EXPECT_EQ(photo_requests, 2);
}

TEST_F(LoaderTest, OutcomesWithoutSpeakers) {
    struct Case {
        const char* stage;
        SpeakerLoad::Outcome outcome;
        const char* reason;
    };
    // A stage with no programme and an unknown stage both count as NoProgram with an empty reason,
    // while a programme without speakers is a failure with a message; none of them yields an
    // engine.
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
    // A plain file where the cache folder belongs makes creating the folder fail, while the load
    // must still finish with both faces in the gallery.
    QDir().mkpath(user_dir());
    test::write_file(face_cache_dir(), "not a folder");
    SpeakerLoader loader(client, "stage-live");
    test::StdoutCapture out;
    const SpeakerLoad load = loader.run();
    EXPECT_NE(out.take().find("  Cache not saved: cannot create "), std::string::npos);
    ASSERT_EQ(load.outcome, SpeakerLoad::Outcome::Loaded);
    EXPECT_EQ(load.engine->gallery_size(), 2u);
}
