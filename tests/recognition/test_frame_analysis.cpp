/*
 * Tests the frame analysis: finding faces in full-frame pixels, matching them against an engine
 * with its threshold and confidence, several faces shown as passive, the mouth difference,
 * agreement with the plain dlib calls, the detection_scale setting, cut detection from thumbnails,
 * and searching a region around a small face. Real portraits composed into frames exercise the
 * models, while synthetic descriptors with dummy boxes test matching without running the detector.
 */
#include "recognition/detection_worker.h"
#include "recognition/frame_analysis.h"
#include "support/face_fixtures.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

using namespace tarn;

namespace {

Descriptor filled(double v) {
    Descriptor d;
    d.fill(v);
    return d;
}

// Gives one dummy box to each descriptor, each 100 px lower than the last, so match_faces sees as
// many detections as descriptors.
FoundFaces synthetic(std::vector<Descriptor> descriptors) {
    FoundFaces f;
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        f.boxes.push_back({10, 110 + 100 * static_cast<int>(i), 110, 10 + 100 * static_cast<int>(i)});
    }
    f.descriptors = std::move(descriptors);
    return f;
}

// Silences the engine's ready message.
FaceEngine engine_of(std::vector<SpeakerEncoding> speakers, double threshold) {
    test::StdoutCapture quiet;
    return FaceEngine(speakers, threshold);
}

}  // namespace

TEST(FrameAnalysis, FindsFacesInFullFramePixels) {
    const cv::Rect where(500, 150, 280, 360);
    const FoundFaces found = find_faces(test::models(), test::compose_frame({1280, 720}, {{"anna.jpg", where}}));
    ASSERT_EQ(found.boxes.size(), 1u);
    ASSERT_EQ(found.descriptors.size(), 1u);
    const FaceDetection& box = found.boxes[0];
    // The face lies inside the pasted portrait, in full-frame coordinates.
    EXPECT_GE(box.left, where.x);
    EXPECT_LE(box.right, where.x + where.width);
    EXPECT_GE(box.top, where.y);
    EXPECT_LE(box.bottom, where.y + where.height);
    EXPECT_GT(box.right - box.left, 100);

    const FaceEngine engine = engine_of(
        {test::encoding_of("anna.jpg", "spk-anna", "Anna"), test::encoding_of("lena.jpg", "spk-lena", "Lena")}, 0.55);
    const MatchedFaces matched = match_faces(found, &engine);
    ASSERT_TRUE(matched.best);
    EXPECT_EQ(matched.best->uid, "spk-anna");
    EXPECT_EQ(matched.detections[0].status, "recognized");
    EXPECT_GT(matched.best->confidence, 0.3);

    // An empty frame yields no boxes.
    EXPECT_TRUE(find_faces(test::models(), test::compose_frame({640, 360}, {})).boxes.empty());
}

TEST(FrameAnalysis, ThresholdAndConfidence) {
    struct Case {
        double distance, threshold;
        const char* status;
        double confidence;
    };
    // Confidence does not scale with the threshold: 0.54 under 0.55 gives 0.1, while 0.62 under a
    // 0.65 threshold is still recognised, at 0.0. An exact match gives 1.0.
    const Case cases[] = {
        {0.54, 0.55, "recognized", 0.1},
        {0.56, 0.55, "unknown", 0},
        {0.62, 0.65, "recognized", 0.0},
        {0.0, 0.55, "recognized", 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.distance);
        const FaceEngine engine = engine_of({{"u1", "Eins", "p", {filled(0.0)}}}, c.threshold);
        Descriptor face = filled(0.0);
        // Only component 5 differs from the stored encoding, so the distance is exactly
        // c.distance.
        face[5] = c.distance;
        const MatchedFaces m = match_faces(synthetic({face}), &engine);
        EXPECT_EQ(m.detections[0].status, c.status);
        if (std::string(c.status) == "recognized") {
            ASSERT_TRUE(m.best);
            EXPECT_NEAR(m.best->confidence, c.confidence, 1e-9);
            EXPECT_EQ(m.detections[0].name, "Eins");
            EXPECT_TRUE(m.unknown.empty());
        } else {
            EXPECT_FALSE(m.best);
            EXPECT_EQ(m.detections[0].uid, "");
            ASSERT_EQ(m.unknown.size(), 1u);
            EXPECT_EQ(m.unknown[0], face);
        }
    }
}

TEST(FrameAnalysis, SeveralFacesArePassiveAndKeepTheirNames) {
    const FaceEngine engine = engine_of({{"u1", "Eins", "p", {filled(0.0)}}, {"u2", "Zwei", "p", {filled(1.0)}}}, 0.55);
    // filled(5.0) matches no one and goes to `unknown`. filled(0.995) is 0.005 per component from
    // u2, and filled(0.01) is 0.01 from u1, so u2 is the more confident match.
    const MatchedFaces m = match_faces(synthetic({filled(0.01), filled(5.0), filled(0.995)}), &engine);
    EXPECT_TRUE(m.multi_face);
    EXPECT_EQ(m.unknown.size(), 1u);
    const auto shown = displayed_detections(m);
    ASSERT_EQ(shown.size(), 3u);
    for (const auto& d : shown) EXPECT_EQ(d.status, "passive");
    EXPECT_EQ(shown[0].name, "Eins");
    EXPECT_EQ(shown[1].name, "");
    EXPECT_EQ(shown[2].uid, "u2");
    // The best face is the most confident one (strictly greater wins).
    EXPECT_EQ(m.best->uid, "u2");

    // With no engine, every face is reported unknown.
    const MatchedFaces none = match_faces(synthetic({filled(0.0)}), nullptr);
    EXPECT_EQ(none.detections[0].status, "unknown") << "no engine: every face unknown";
}

TEST(FrameAnalysis, MouthDifference) {
    cv::Mat a(200, 200, CV_8UC3, cv::Scalar(100, 100, 100));
    cv::Mat b = a.clone();
    FaceDetection box;
    box.top = 50, box.bottom = 150, box.left = 40, box.right = 140;
    // Mouth rows 50 + trunc(100 * 0.62) = 112 up to 150.
    b(cv::Rect(40, 112, 100, 38)) += cv::Scalar(30, 30, 30);
    b(cv::Rect(40, 50, 100, 62)) += cv::Scalar(90, 90, 90);  // above the mouth: ignored

    EXPECT_DOUBLE_EQ(*mouth_difference(a, a, box), 0.0);
    EXPECT_NEAR(*mouth_difference(b, a, box), 30.0, 1e-9);

    FaceDetection flat = box;
    // A box with zero height has no mouth band, so there is no value.
    flat.bottom = flat.top;
    EXPECT_FALSE(mouth_difference(b, a, flat));
    FaceDetection outside = box;
    // A box entirely outside the frame also gives no value.
    outside.left = 300, outside.right = 400;
    EXPECT_FALSE(mouth_difference(b, a, outside));
    // A previous frame of another size cuts another piece: no comparison.
    EXPECT_FALSE(mouth_difference(a, cv::Mat(120, 120, CV_8UC3, cv::Scalar(0, 0, 0)), box));
}

// The analysis shares detection and description out between two threads;
// its faces and descriptors must be those of the plain dlib calls.
TEST(FrameAnalysis, SameFacesAndDescriptorsAsThePlainDlibCalls) {
    struct Case {
        const char* what;
        cv::Mat frame;
        double scale;
    };
    const std::vector<Case> cases = {
        {"three faces",
         test::compose_frame({1280, 720}, {{"anna.jpg", {60, 160, 240, 300}},
                                           {"lena.jpg", {470, 170, 230, 290}},
                                           {"sophie.jpg", {880, 150, 250, 310}}}),
         0.5},
        {"small faces at full size",
         test::compose_frame({1280, 720}, {{"julia.jpg", {300, 300, 110, 140}}, {"marie.jpg", {800, 280, 120, 150}}}),
         1.0},
        {"three quarters", test::compose_frame({1280, 720}, {{"anna.jpg", {500, 200, 180, 230}}}), 0.75},
        {"a group photo", cv::imread(test::samples_dir() + "/sample1.jpg"), 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.frame.empty());
        // plain_analysis is the plain dlib path. find_faces must give the same number of faces,
        // the same order and descriptors within 1e-4.
        const FaceModels::PlainResult plain = test::models().plain_analysis(c.frame, c.scale);
        const FoundFaces found = find_faces(test::models(), c.frame, c.scale);
        ASSERT_FALSE(plain.faces.empty());
        ASSERT_EQ(found.boxes.size(), plain.faces.size());
        for (std::size_t i = 0; i < plain.faces.size(); ++i) {
            // Boxes are clamped at 0, then divided by the scale and truncated. For example, a
            // plain left of 120 at scale 0.5 must read 240.
            EXPECT_EQ(found.boxes[i].left, static_cast<int>(std::max<long>(plain.faces[i].left, 0) / c.scale)) << i;
            EXPECT_EQ(found.boxes[i].top, static_cast<int>(std::max<long>(plain.faces[i].top, 0) / c.scale)) << i;
            for (int k = 0; k < DESCRIPTOR_SIZE; ++k)
                ASSERT_NEAR(found.descriptors[i][k], plain.descriptors[i][k], 1e-4) << i << " " << k;
        }
    }
}

TEST(FrameAnalysis, DetectionScaleSetting) {
    struct Case {
        AppConfig::Value value;
        double scale;
    };
    const std::vector<Case> cases = {
        {nullptr, 0.5}, {0.5, 0.5}, {0.75, 0.75}, {1, 1.0}, {1.0, 1.0}, {0.6, 0.5}, {"1.0", 0.5}, {2.0, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        AppConfig config;
        if (!c.value.is_null()) config.set("detection_scale", c.value);
        test::StdoutCapture console;
        EXPECT_EQ(setting(config, settings::detection_scale), c.scale);
        // A value counts as refused when it is set and the resulting scale differs from it. The
        // integer 1 equals 1.0, so it prints nothing.
        const bool refused = !c.value.is_null() && c.scale != c.value;
        EXPECT_EQ(console.take(),
                  refused ? "  detection_scale " + c.value.dump() + " is not 0.5, 0.75 or 1.0 \u2014 using 0.5\n" : "");
    }
}

namespace {

// A frame with the portrait placed so that its face is about `face_px` wide.
cv::Mat frame_with_face_of(const std::string& photo, int face_px, cv::Point at) {
    // Measures the portrait's face with the detector and scales the whole portrait so that face is
    // face_px wide. For example, a 200 px face and face_px 64 give k = 0.32. If no face is found,
    // half the portrait width stands in.
    const cv::Mat portrait = test::portrait(photo);
    cv::Mat rgb;
    cv::cvtColor(portrait, rgb, cv::COLOR_BGR2RGB);
    const auto found = test::models().detect(rgb);
    const double face = found.empty() ? portrait.cols / 2.0 : static_cast<double>(found[0].right - found[0].left);
    const double k = face_px / face;
    const cv::Rect where(at.x, at.y, static_cast<int>(portrait.cols * k), static_cast<int>(portrait.rows * k));
    return test::compose_frame({1280, 720}, {{photo, where}});
}

}  // namespace

TEST(FrameAnalysis, CutsAreToldFromMovementNoiseAndLight) {
    const cv::Mat anna = test::compose_frame({1280, 720}, {{"anna.jpg", {480, 120, 300, 390}}});
    const cv::Mat anna_moved = test::compose_frame({1280, 720}, {{"anna.jpg", {486, 120, 300, 390}}});
    const cv::Mat lena = test::compose_frame({1280, 720}, {{"lena.jpg", {480, 120, 300, 390}}});
    const cv::Mat empty = test::compose_frame({1280, 720}, {});
    cv::Mat brighter, noisy(anna.size(), anna.type());
    // Adds 12 to every channel value.
    anna.convertTo(brighter, -1, 1.0, 12);
    // Gaussian noise with a standard deviation of 8. randn on an 8-bit matrix saturates, so the
    // noise added to the frame is zero or positive.
    cv::randn(noisy, cv::Scalar::all(0), cv::Scalar::all(8));
    noisy += anna;
    struct Case {
        const char* what;
        cv::Mat before, after;
        bool cut;
    };
    const Case cases[] = {
        {"the same picture", anna, anna, false},
        {"the speaker moves a little", anna, anna_moved, false},
        {"camera noise", anna, noisy, false},
        {"the light changes a step", anna, brighter, false},
        {"a cut to the next speaker", anna, lena, true},
        {"a cut to an empty stage", anna, empty, true},
        {"a speaker in a wide shot appears", empty, frame_with_face_of("sophie.jpg", 64, {600, 330}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A shift of 6 px, noise and a brightness step must not count as a cut. A new face, an
        // empty stage and a small face appearing in a wide shot must.
        EXPECT_EQ(picture_cut(change_thumbnail(c.before), change_thumbnail(c.after)), c.cut);
    }
    // Without an earlier thumbnail, no cut is reported.
    EXPECT_FALSE(picture_cut(cv::Mat(), change_thumbnail(anna))) << "nothing to compare with";
    // A 16-bit frame gives an empty thumbnail.
    EXPECT_TRUE(change_thumbnail(cv::Mat(720, 1280, CV_16UC3)).empty());
}

// A face of 64 px in a 720p frame is too small for the reduced search; the
// full-size search finds it, and a search of the region around it finds the
// same face for a fraction of the cost.
TEST(FrameAnalysis, AWideShotsFaceIsFoundAtFullSizeAndAgainInItsRegion) {
    const cv::Mat wide = frame_with_face_of("sophie.jpg", 64, {600, 330});
    // At the default scale the 64 px face is missed; at full size it is found.
    EXPECT_TRUE(find_faces(test::models(), wide, DEFAULT_DETECTION_SCALE).boxes.empty());
    const FoundFaces full = find_faces(test::models(), wide, 1.0);
    ASSERT_EQ(full.boxes.size(), 1u);
    const cv::Rect region = region_around(full.boxes, wide.size());
    // The region around the face must cover less than a tenth of the frame, which is where the
    // saving in cost comes from.
    EXPECT_LT(region.area(), wide.cols * wide.rows / 10);
    const FoundFaces again = find_faces_in_region(test::models(), wide, region);
    ASSERT_EQ(again.boxes.size(), 1u);
    // Within one cell of the detector's grid, which the region moves.
    EXPECT_NEAR(again.boxes[0].left, full.boxes[0].left, 8);
    EXPECT_NEAR(again.boxes[0].top, full.boxes[0].top, 8);
    EXPECT_NEAR(again.boxes[0].right, full.boxes[0].right, 8);
    EXPECT_NEAR(again.boxes[0].bottom, full.boxes[0].bottom, 8);
    // Descriptors from the region search stay within 0.05 of those from the full search.
    EXPECT_LT(descriptor_distance(again.descriptors[0], full.descriptors[0]), 0.05);

    const FaceEngine engine = engine_of({test::encoding_of("sophie.jpg", "spk-sophie", "Sophie")}, 0.55);
    const MatchedFaces matched = match_faces(again, &engine);
    ASSERT_TRUE(matched.best);
    EXPECT_EQ(matched.best->uid, "spk-sophie");
    // With no boxes there is no region to search.
    EXPECT_TRUE(region_around({}, wide.size()).empty());
}
