/*
 * Tests the face engine's switch rule, its matching against a flat gallery with uid overrides and
 * session encodings, and the encodings cache on disk. Matching and switching run on FaceEngine
 * objects built from small hand-made descriptors; the switch tests drive time through an injected
 * clock, so no test waits. The cache tests each get their own temporary home from a fixture, save
 * and reload through the public functions, and check what is printed. StdoutCapture keeps the
 * engine's console lines out of the test output, and some tests compare them word for word.
 */
#include "common/paths.h"
#include "recognition/face_engine.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <array>
#include <map>

using namespace tarn;

namespace {

// A descriptor at a chosen distance from another: only the first value moves.
Descriptor at_distance(const Descriptor& from, double distance) {
    // Only d[0] moves, so the distance to `from` equals `distance`. The match test expects exactly
    // 0.2 back for a shift of 0.2.
    Descriptor d = from;
    d[0] += distance;
    return d;
}

// Every component is v, so filled(0.25) lies equally far from filled(0.0) and filled(0.5). The tie
// cases in the match tests rely on this.
Descriptor filled(double v) {
    Descriptor d;
    d.fill(v);
    return d;
}

// The engine keeps a lambda that captures this object, so the clock must outlive the engine.
// Assigning `now` moves the engine's time at once.
struct FakeClock {
    double now = 1000.0;
    FaceEngine::Clock fn() {
        return [this] { return now; };
    }
};

// Anna has two encodings and Ben one, so the flat gallery holds three entries, in the order Anna,
// Anna, Ben.
std::vector<SpeakerEncoding> two_speakers() {
    return {{"uid-anna-0001", "Anna", "prog", {filled(0.0), filled(0.5)}},
            {"uid-ben-00002", "Ben", "prog", {filled(1.0)}}};
}

}  // namespace

// Rules checked: an empty uid is never published; the first switch always is; the last confirmed
// speaker stays blocked; any other speaker waits for the 2.0 s cooldown from the confirm, with the
// limit inclusive. For example, a confirm at 1000.0 blocks B at 1001.999 and allows it at 1002.0.
TEST(FaceEngine, SwitchRule) {
    FakeClock clock;
    test::StdoutCapture quiet;
    FaceEngine engine(two_speakers(), 0.55, 2.0, clock.fn());
    // Only the uid varies between calls. should_update is only asked here, so a call that returns
    // true changes nothing until confirm_update runs.
    auto allowed = [&](const std::string& uid) { return engine.should_update({uid, "", 0.5, 1, 0}); };

    EXPECT_FALSE(allowed(""));
    EXPECT_TRUE(allowed("A")) << "the first switch is never held back";
    engine.confirm_update("A");
    EXPECT_FALSE(allowed("A"));
    clock.now += 1.999;
    EXPECT_FALSE(allowed("B")) << "inside the cooldown";
    clock.now = 1002.0;
    EXPECT_TRUE(allowed("B")) << "at exactly the cooldown";
    // B was allowed but never confirmed, so A is still the last speaker. 1000 s later it is
    // blocked all the same.
    clock.now += 1000;
    EXPECT_FALSE(allowed("A")) << "the last speaker stays blocked at any time";

    engine.clear_last_speaker();
    EXPECT_TRUE(allowed("A"));
    engine.confirm_update("B");
    EXPECT_FALSE(allowed("A"));
    // Both speakers pass straight after B's confirm with no time passed, so the reset clears the
    // cooldown as well as the last speaker.
    engine.reset_session_overrides();
    EXPECT_TRUE(allowed("A")) << "after a reset the next speaker is published at once";
    EXPECT_TRUE(allowed("B"));
}

TEST(FaceEngine, MatchesAgainstTheFlatGalleryWithOverrides) {
    test::StdoutCapture out;
    FaceEngine engine(two_speakers());
    EXPECT_EQ(engine.gallery_size(), 3u);
    EXPECT_EQ(engine.base_encoding_count(), 3u);
    // known_uids repeats a uid once for each of its encodings, in gallery order.
    EXPECT_EQ(engine.known_uids(), (std::vector<std::string>{"uid-anna-0001", "uid-anna-0001", "uid-ben-00002"}));

    // Worked cases: filled(0.25) is 0.25 per component from both Anna entries and 0.75 from Ben.
    // The third face is filled(0.5) with d[0] lowered by 0.1, so it is nearest Anna's second
    // entry.
    auto m = engine.match({at_distance(filled(1.0), 0.2), filled(0.25), at_distance(filled(0.5), -0.1)});
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].uid, "uid-ben-00002");
    EXPECT_NEAR(m[0].distance, 0.2, 1e-12);
    // Equally far from Anna's two entries and nearer than Ben: the first wins.
    EXPECT_EQ(m[1].uid, "uid-anna-0001");
    EXPECT_EQ(m[2].name, "Anna");

    // Two overrides for the same uid: the second wins.
    engine.set_uid_override("uid-ben-00002", "uid-x", "Xaver");
    // Overrides are keyed by the recognised uid, so the second call replaces the first. Both calls
    // still print a line.
    engine.set_uid_override("uid-ben-00002", "uid-cleo", "Cleo");
    m = engine.match({filled(0.0), filled(1.0)});
    EXPECT_EQ(m[0].uid, "uid-anna-0001");
    EXPECT_EQ(m[1].uid, "uid-cleo");
    EXPECT_EQ(m[1].name, "Cleo");

    // The session encoding joins the gallery as a fourth entry. filled(2.9) lies 0.1 per component
    // from it and 1.9 from Ben.
    engine.add_session_encoding("uid-dora", "Dora", filled(3.0));
    EXPECT_EQ(engine.match({filled(2.9)})[0].name, "Dora");
    EXPECT_EQ(engine.gallery_size(), 4u);

    engine.reset_session_overrides();
    EXPECT_EQ(engine.gallery_size(), engine.base_encoding_count());
    EXPECT_TRUE(engine.uid_overrides().empty());
    // With the session entry gone, Ben at 1.0 is once more the nearest to filled(2.9).
    EXPECT_EQ(engine.match({filled(2.9)})[0].uid, "uid-ben-00002");

    // Each printed uid is cut to its first eight characters plus an ellipsis, so "uid-ben-00002"
    // shows as "uid-ben-…".
    EXPECT_EQ(out.take(),
              "  Face Engine ready: 2 speakers, 3 encodings\n\n"
              "  UID override: uid-ben-\u2026 \u2192 Xaver\n"
              "  UID override: uid-ben-\u2026 \u2192 Cleo\n"
              "  Session encoding added for Dora \u2014 total: 4\n"
              "  Session overrides reset \u2014 original recognition restored.\n");

    test::StdoutCapture quiet;
    // With an empty gallery, match still returns one result for each face, marked not found.
    FaceEngine empty({});
    EXPECT_FALSE(empty.match({filled(0.0)})[0].found);
}

// The operator corrects what a face shows: a correction reaches every face
// that shows the corrected speaker, and an override is still applied once.
TEST(FaceEngine, ACorrectionReachesEveryFaceThatShowsTheSpeaker) {
    using Overrides = std::vector<std::array<const char*, 2>>;  // from uid, to uid
    // `shown` follows the faces filled(0.0), (1.0), (2.0) and (3.0). The last one is the session
    // face added under Ben.
    struct Case {
        const char* what;
        Overrides steps;
        std::vector<const char*> shown;  // for faces of Anna, Ben, Cleo, the session face
    };
    const std::vector<Case> cases = {
        {"recognised as Anna, corrected to Ben", {{"anna", "ben"}}, {"ben", "ben", "cleo", "ben"}},
        {"Anna shown as Ben, then that face corrected to Cleo",
         {{"anna", "ben"}, {"ben", "cleo"}},
         {"cleo", "cleo", "cleo", "cleo"}},
        {"and once more, back to Anna",
         {{"anna", "ben"}, {"ben", "cleo"}, {"cleo", "anna"}},
         {"anna", "anna", "anna", "anna"}},
        {"an override made before is not looked up again",
         {{"ben", "cleo"}, {"anna", "ben"}},
         {"ben", "cleo", "cleo", "cleo"}},
        {"a correction of a speaker nobody is shown as",
         {{"anna", "ben"}, {"cleo", "anna"}},
         {"ben", "ben", "anna", "ben"}},
    };
    const std::vector<SpeakerEncoding> speakers = {{"anna", "Anna", "prog", {filled(0.0)}},
                                                   {"ben", "Ben", "prog", {filled(1.0)}},
                                                   {"cleo", "Cleo", "prog", {filled(2.0)}}};
    const std::map<std::string, std::string> names = {{"anna", "Anna"}, {"ben", "Ben"}, {"cleo", "Cleo"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::StdoutCapture quiet;
        // A fresh engine is built for each case, so no override carries over from one case to the
        // next.
        FaceEngine engine(speakers);
        // An unrecognised face assigned to Ben before any correction.
        engine.add_session_encoding("ben", "Ben", filled(3.0));
        // Overrides are set in order, and each takes the display name of its target.
        for (const auto& [from, to] : c.steps) engine.set_uid_override(from, to, names.at(to));
        // Case 4 shows that overrides do not chain at match time: anna→ben set after ben→cleo
        // still shows Anna's face as ben. Case 2 shows that a new override for ben rewrites an
        // earlier one that points to ben.
        const auto m = engine.match({filled(0.0), filled(1.0), filled(2.0), filled(3.0)});
        for (std::size_t i = 0; i < m.size(); ++i) {
            EXPECT_EQ(m[i].uid, c.shown[i]) << "face " << i;
            EXPECT_EQ(m[i].name, names.at(c.shown[i])) << "face " << i;
        }
        engine.reset_session_overrides();
        EXPECT_TRUE(engine.uid_overrides().empty());
        // After the reset, filled(3.0) falls to Cleo's entry at 2.0, the nearest one left.
        EXPECT_EQ(engine.match({filled(3.0)})[0].uid, "cleo") << "the session face is gone";
    }

    // The corrected face's own override is stored under the uid it showed.
    test::StdoutCapture quiet;
    FaceEngine engine(speakers);
    engine.set_uid_override("anna", "ben", "Ben");
    engine.set_uid_override("ben", "cleo", "Cleo");
    using Map = std::map<std::string, std::pair<std::string, std::string>>;
    // Setting ben→cleo also rewrote the stored anna→ben entry to point at cleo.
    EXPECT_EQ(engine.uid_overrides(), (Map{{"anna", {"cleo", "Cleo"}}, {"ben", {"cleo", "Cleo"}}}));
}

// Each test gets a fresh temporary home, so the cache files of one test never reach another.
class CacheTest : public ::testing::Test {
protected:
    test::TempHome home;
};

// The values are the smallest subnormal, the lowest finite double and a decimal with no exact
// binary form. Together with a multibyte UTF-8 name and an empty name, they must all read back bit
// for bit.
TEST_F(CacheTest, EveryFieldReadsBackUnchanged) {
    Descriptor odd = filled(0.1);
    odd[1] = 5e-324;
    odd[2] = -1.7976931348623157e308;
    odd[3] = 0.30000000000000004;
    const std::vector<SpeakerEncoding> speakers = {
        {"u1", "Zoë Ä\xF0\x9F\x98\x80", "prog/1", {odd, filled(-0.2)}},
        {"u2", "", "prog/1", {filled(0.7)}},
    };
    test::StdoutCapture out;
    ASSERT_TRUE(save_encodings("prog/1", speakers));
    const auto loaded = load_encodings("prog/1");
    EXPECT_EQ(out.take(), "  Saved 2 speaker encodings to cache.\n  Loaded 2 speakers from cache.\n");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, speakers);
    // A different key finds no file.
    EXPECT_FALSE(load_encodings("other"));
}

// Separators, dot-dots, an absolute path, a backslash, percent escapes and a 400-character key
// must all map to a file named "event_…" directly inside the cache folder. The key itself still
// reads back from the event_id stored in the file.
TEST_F(CacheTest, KeysNeverSteerThePath) {
    const QString cache = face_cache_dir();
    for (const std::string& key :
         std::vector<std::string>{"../escape", "a/b", "..", "/abs/path", "x\\y", "%2e%2e", std::string(400, 'k')}) {
        SCOPED_TRACE(key.substr(0, 20));
        const QString path = encodings_cache_path(key);
        EXPECT_EQ(QFileInfo(path).absolutePath(), QFileInfo(cache).absoluteFilePath());
        EXPECT_TRUE(QFileInfo(path).fileName().startsWith("event_"));
        test::StdoutCapture quiet;
        ASSERT_TRUE(save_encodings(key, {{"u", "n", key, {filled(0.5)}}}));
        EXPECT_EQ(load_encodings(key)->at(0).event_id, key);
    }
    // Different keys never share a file.
    EXPECT_NE(encodings_cache_path("a/b"), encodings_cache_path("a%2Fb"));
    EXPECT_NE(encodings_cache_path("a.b"), encodings_cache_path("a%2Eb"));
    EXPECT_EQ(QDir(home.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).size(), 1)
        << "only .tarn was written";
}

TEST_F(CacheTest, DamagedFilesAreIgnored) {
    test::StdoutCapture quiet;
    ASSERT_TRUE(save_encodings("k", {{"u", "n", "k", {filled(0.5)}}}));
    const std::string good = test::read_file(encodings_cache_path("k"));
    // Throws away the save message, so that each case's capture holds only the load output.
    quiet.take();

    std::string flipped = good;
    // Flips the lowest bit of the third byte from the end, past any header, so only a content
    // check can notice it.
    flipped[flipped.size() - 3] ^= 0x01;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"truncated", good.substr(0, good.size() - 10)},
        {"a flipped bit", flipped},
        {"foreign", "{\"speakers\": []}"},
        {"empty", ""},
        {"header only", good.substr(0, 52)},
    };
    // Each kind of damage must make the load return nothing and print a line with "is damaged".
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        test::write_file(encodings_cache_path("k"), bytes);
        test::StdoutCapture out;
        const auto loaded = load_encodings("k");
        const std::string printed = out.take();
        EXPECT_FALSE(loaded);
        EXPECT_NE(printed.find("is damaged"), std::string::npos) << printed;
    }
}

TEST_F(CacheTest, UnwritableCacheSaysWhy) {
    QDir().mkpath(user_dir());
    // A plain file where the cache folder should be makes creating the folder fail. The error then
    // names that path.
    test::write_file(face_cache_dir(), "a file where the folder belongs");
    test::StdoutCapture quiet;
    const Result<void> saved = save_encodings("k", {});
    EXPECT_FALSE(saved);
    EXPECT_EQ(saved.error(), "cannot create " + face_cache_dir().toStdString());
}
