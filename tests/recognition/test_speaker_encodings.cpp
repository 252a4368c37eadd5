#include "recognition/face_engine.h"
#include "recognition/speaker_encodings.h"
#include "support/face_fixtures.h"
#include "support/standin_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>

using namespace tarn;
using nlohmann::json;

namespace {

// Encodes a generated image to JPEG bytes in memory, so that it can be served as a photo.
std::string jpeg(const cv::Mat& image) {
    std::vector<uchar> bytes;
    cv::imencode(".jpg", image, bytes);
    return std::string(bytes.begin(), bytes.end());
}

// An empty photo leaves out photo_url entirely, which makes a speaker without photo; otherwise the
// URL keeps the "{origin}" placeholder until records() resolves it.
json speaker(const std::string& uid, const std::string& name, const std::string& photo) {
    json s = {{"uid", uid}, {"name", name}};
    if (!photo.empty()) s["photo_url"] = "{origin}/photos/" + photo;
    return s;
}

class EncodingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<standin::StandinServer>(json::object());
        for (const char* name : {"anna.jpg", "lena.jpg", "marie.jpg"}) {
            server->add_photo(name, test::portrait_bytes().at(name));
        }
        server->add_photo("text.jpg", "this is not an image", "text/plain");
        server->add_photo("blank.jpg", jpeg(cv::Mat(300, 300, CV_8UC3, cv::Scalar(120, 140, 160))));
        server->add_photo("group.jpg", jpeg(test::compose_frame({900, 500}, {{"anna.jpg", {40, 40, 330, 420}},
                                                                             {"lena.jpg", {500, 40, 330, 420}}})));
        ASSERT_GT(server->start(), 0);
    }

    // The records as the client would hand them on, photo URLs resolved.
    std::vector<SpeakerRecord> records(const std::vector<json>& list) const {
        std::vector<SpeakerRecord> out;
        // s is a copy, so the placeholder is replaced without changing the caller's list.
        for (json s : list) {
            if (s.contains("photo_url")) {
                std::string url = s["photo_url"];
                // Overwrites the first 8 characters, exactly the length of "{origin}":
                // "{origin}/photos/anna.jpg" becomes the server origin followed by
                // "/photos/anna.jpg".
                url.replace(0, 8, server->origin());
                s["photo_url"] = url;
            }
            out.push_back(s);
        }
        return out;
    }

    // Only targets starting with "/photos/" count, so other requests in the server log are not
    // taken for downloads.
    std::size_t photo_requests() const {
        const auto r = server->requests();
        return static_cast<std::size_t>(
            std::count_if(r.begin(), r.end(), [](const auto& q) { return q.target.rfind("/photos/", 0) == 0; }));
    }

    test::TempHome home;
    std::unique_ptr<standin::StandinServer> server;
};

}  // namespace

TEST_F(EncodingsTest, BuildsFromPhotosAndSkipsSpeakersWithoutAFace) {
    auto list = records({speaker("a", "Anna", "anna.jpg"), speaker("b", "Ben", ""), speaker("l", "Lena", "lena.jpg"),
                         json{{"uid", "m"}, {"photo_url", "{origin}/photos/marie.jpg"}},
                         speaker("x", "Xaver", "missing.jpg"), speaker("t", "Text", "text.jpg"),
                         speaker("w", "Wand", "blank.jpg"), speaker("g", "Gruppe", "group.jpg")});
    test::StdoutCapture out;
    const auto built = build_speaker_encodings(list, "prog-1");
    const std::string printed = out.take();

    // Keyed by uid, so the checks do not depend on the returned order; four entries remain (a, l,
    // m, g) once Ben (no photo), Xaver (404), Text (not an image) and Wand (no face) are left out.
    std::map<std::string, SpeakerEncoding> by_uid;
    for (const auto& e : built) by_uid[e.bubble_uid] = e;
    ASSERT_EQ(by_uid.size(), 4u) << printed;
    EXPECT_EQ(by_uid["a"].encodings.size(), 1u);
    EXPECT_EQ(by_uid["l"].encodings.size(), 1u);
    // Record "m" has no name key and sits at index 4 of the list, so its name falls back to
    // "Speaker 4".
    EXPECT_EQ(by_uid["m"].name, "Speaker 4") << "no name key at position 4";
    EXPECT_EQ(by_uid["g"].encodings.size(), 2u) << "a group photo gives one descriptor per face";
    EXPECT_EQ(by_uid["a"].event_id, "prog-1");

    for (const char* line :
         {"\n  Building face encodings for 8 speakers...\n\n", "  Download error (Xaver): HTTP 404\n",
          "] Encoding: Text... Error: not an image\n", "] Encoding: Wand... no face detected\n",
          "] Encoding: Anna... OK\n", "\n  Encoded 4/8 speakers\n  Saved 4 speaker encodings to cache.\n"}) {
        EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
    }
    EXPECT_EQ(printed.find("Ben"), std::string::npos) << "no line for a speaker without photo";

    // Speakers without a face never make the uid sets equal: rebuilt every time.
    server->clear_log();
    test::StdoutCapture again;
    build_speaker_encodings(list, "prog-1");
    EXPECT_NE(again.take().find("  Cache UIDs don't match fresh data \u2014 rebuilding encodings...\n"),
              std::string::npos);
    // Fresh photo downloads after the log was cleared show that the second call rebuilt instead of
    // loading the cache.
    EXPECT_GT(photo_requests(), 0u);
}

TEST_F(EncodingsTest, UnchangedSpeakersComeFromTheCache) {
    test::StdoutCapture quiet;
    const auto first = build_speaker_encodings(
        records({speaker("a", "Anna", "anna.jpg"), speaker("l", "Lena", "lena.jpg")}), "prog-2");
    quiet.take();
    // Clearing the log makes photo_requests count only the second build; the reordered, renamed
    // records must still come from the cache with the first build's order, names and descriptors.
    server->clear_log();
    test::StdoutCapture out;
    const auto second = build_speaker_encodings(
        records({speaker("l", "Lena Neu", "lena.jpg"), speaker("a", "Anna Neu", "anna.jpg")}), "prog-2");
    EXPECT_EQ(out.take(), "  Loaded 2 speakers from cache.\n");
    EXPECT_EQ(second, first) << "cached order, names and descriptors";
    EXPECT_EQ(photo_requests(), 0u);
}

TEST_F(EncodingsTest, ProgressCountsSkippedResultsAndEmptyCacheRebuilds) {
    // The speaker without photo finishes first (no download; Anna's photo is
    // held back), so the photo's line shows position 2.
    server->add_fault({"GET", "/photos/anna.jpg", 0, 500, std::nullopt, 1});
    test::StdoutCapture out;
    build_speaker_encodings(records({speaker("a", "Anna", "anna.jpg"), speaker("b", "Ben", "")}), "prog-3");
    const std::string printed = out.take();
    EXPECT_NE(printed.find("  [2/2] Encoding: Anna... OK\n"), std::string::npos) << printed;

    test::StdoutCapture quiet;
    // A saved but empty cache for "prog-4" must lead to a plain rebuild, without the uid-mismatch
    // message.
    ASSERT_TRUE(save_encodings("prog-4", {}));
    quiet.take();
    test::StdoutCapture rebuilt;
    EXPECT_EQ(build_speaker_encodings(records({speaker("a", "Anna", "anna.jpg")}), "prog-4").size(), 1u);
    const std::string text = rebuilt.take();
    EXPECT_NE(text.find("Building face encodings for 1 speakers"), std::string::npos);
    EXPECT_EQ(text.find("Cache UIDs"), std::string::npos) << "an empty cache rebuilds without that line";
}

TEST_F(EncodingsTest, ALoadLetGoOfDescribesNoFurtherPhoto) {
    // Photos that take a while to describe, and one describer: the load is
    // let go of once every photo has been asked for.
    cv::Mat large;
    cv::resize(test::portrait("anna.jpg"), large, {}, 4.0, 4.0, cv::INTER_CUBIC);
    std::vector<json> list;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "large-" + std::to_string(i) + ".jpg";
        server->add_photo(name, jpeg(large));
        list.push_back(speaker("u" + std::to_string(i), "Speaker " + std::to_string(i), name));
    }
    // With one thread, photos are described one after another; cancelled turns true once all six
    // photos have been requested, so at most two "Encoding" lines can appear.
    EncodingOptions options;
    options.threads = 1;
    options.cancelled = [this] { return photo_requests() >= 6; };
    test::StdoutCapture out;
    build_speaker_encodings(records(list), "prog-let-go", options);
    const std::string printed = out.take();
    std::size_t described = 0;
    for (std::size_t at = printed.find("] Encoding: "); at != std::string::npos;
         at = printed.find("] Encoding: ", at + 1))
        ++described;
    // The one under way when the load was let go of, and one taken just then.
    EXPECT_LE(described, 2u) << printed;
    EXPECT_EQ(printed.find("Saved"), std::string::npos) << "no cache of a load let go of";
}

TEST_F(EncodingsTest, RecordWithoutUidEndsTheBuild) {
    test::StdoutCapture quiet;
    // A record without "uid" is not skipped: the whole build throws std::runtime_error.
    EXPECT_THROW(build_speaker_encodings({json{{"name", "Nobody"}}}, "prog-5"), std::runtime_error);
}

TEST(PhotoDescriptors, LargeAndSmallPhotosFindTheirFace) {
    const cv::Mat face = test::portrait("marie.jpg");
    const auto reference = photo_descriptors(test::models(), face);
    ASSERT_EQ(reference.size(), 1u);
    // Scale 10 enlarges with INTER_CUBIC and 0.45 shrinks with INTER_AREA; each must still yield
    // exactly one face, with a descriptor within distance 0.3 of the unscaled reference.
    for (double scale : {10.0, 0.45}) {
        cv::Mat resized;
        cv::resize(face, resized, {}, scale, scale, scale < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
        const auto found = photo_descriptors(test::models(), resized);
        ASSERT_EQ(found.size(), 1u) << "scale " << scale << " " << resized.cols << "x" << resized.rows;
        EXPECT_LT(descriptor_distance(found[0], reference[0]), 0.3) << scale;
    }
}
