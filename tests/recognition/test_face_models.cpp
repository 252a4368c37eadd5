/*
 * Tests the face models: that model files which are missing, empty, foreign or short are refused
 * with an error naming the part; that descriptors match reference values; that the same face stays
 * close under resizing, mirroring and JPEG loss while different people stay apart; and that a
 * clone gives identical results. Most checks share the single loaded instance from test::models().
 */
#include "recognition/face_models.h"
#include "support/face_fixtures.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>

using namespace tarn;

namespace {

// The model calls take RGB, while imread returns BGR.
cv::Mat rgb_of(const cv::Mat& bgr) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

// Records a failure unless there is exactly one face. On none it returns an empty Descriptor, so
// the caller's loop goes on.
Descriptor only_descriptor(const cv::Mat& bgr) {
    const auto d = photo_descriptors(test::models(), bgr);
    EXPECT_EQ(d.size(), 1u);
    return d.empty() ? Descriptor{} : d[0];
}

}  // namespace

// For each bad file set, check_model_files must fail with an error that starts with the named
// part, and FaceModels::load must fail with the very same text.
TEST(FaceModelFiles, MissingOrForeignFilesAreNamed) {
    const ModelFiles good = default_model_files();
    EXPECT_TRUE(check_model_files(good)) << check_model_files(good).error();
    QTemporaryDir dir;
    const std::string empty = QDir(dir.path()).filePath("empty").toStdString();
    test::write_file(QString::fromStdString(empty), "");
    const std::string missing = QDir(dir.path()).filePath("missing").toStdString();
    // Another file of the model's name, as a user's data folder may hold one.
    const std::string foreign = QDir(dir.path()).filePath("shape_predictor_68_face_landmarks.dat").toStdString();
    test::write_file(QString::fromStdString(foreign),
                     test::read_file(QString::fromStdString(good.landmarks)).substr(0, 4096));

    struct Case {
        ModelFiles files;
        const char* named;
    };
    const Case cases[] = {
        {{missing, good.weights, good.manifest}, "landmark model"},
        {{foreign, good.weights, good.manifest}, "landmark model is not dlib's (its SHA-256 differs)"},
        {{good.landmarks, empty, good.manifest}, "face-recognition weights"},
        {{good.landmarks, good.weights, missing}, "face-recognition weights manifest"},
        {{good.landmarks, good.weights, good.manifest, "landmark model x.dat not found (searched: /a, /b)"},
         "landmark model x.dat not found (searched: /a, /b)"},
    };
    for (const auto& c : cases) {
        const Result<void> checked = check_model_files(c.files);
        ASSERT_FALSE(checked);
        // rfind(prefix, 0) == 0 is a starts-with test.
        EXPECT_EQ(checked.error().rfind(c.named, 0), 0u) << checked.error();
        const auto loaded = FaceModels::load(c.files);
        EXPECT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), checked.error());
    }

    // Weights that do not fit the network are refused, not half-loaded.
    const std::string bytes = test::read_file(QString::fromStdString(good.weights));
    const std::string truncated = QDir(dir.path()).filePath("short.bin").toStdString();
    // Cuts 100 bytes off the end of the real weights. Loading must then fail with an error that
    // names the weights file.
    test::write_file(QString::fromStdString(truncated), bytes.substr(0, bytes.size() - 100));
    const auto loaded = FaceModels::load({good.landmarks, truncated, good.manifest});
    EXPECT_FALSE(loaded);
    EXPECT_NE(loaded.error().find("weights file"), std::string::npos) << loaded.error();
}

// Descriptors of the package's own runtime for the first face dlib finds in
// sample2.jpg and sample3.jpg (first eight values), computed once from the
// same 150x150 chips.
TEST(FaceModels, ReproducesTheSourceNetwork) {
    const double reference[2][8] = {
        {-0.114593886, 0.00908336509, 0.0829054192, -0.109216593, -0.139342457, -0.0709991008, -0.0954826847,
         -0.111570805},
        {-0.125152305, -0.00748967892, 0.0743439719, -0.0640456527, -0.101000644, -0.0577538498, -0.106046222,
         -0.0847155899},
    };
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE(s);
        const cv::Mat rgb = rgb_of(cv::imread(test::samples_dir() + "/sample" + std::to_string(s + 2) + ".jpg"));
        FaceModels& m = test::models();
        const auto faces = m.detect(rgb);
        ASSERT_FALSE(faces.empty());
        const cv::Mat chip = m.chip(rgb, m.shape(rgb, faces[0]));
        ASSERT_EQ(chip.size(), cv::Size(150, 150));
        const Descriptor d = m.describe_chips({chip})[0];
        // A tolerance of 1e-3 per value allows for floating-point differences between runtimes.
        for (int i = 0; i < 8; ++i) EXPECT_NEAR(d[i], reference[s][i], 1e-3) << i;
    }
}

TEST(FaceModels, SameFaceStaysCloseAndDifferentPeopleApart) {
    const std::vector<std::string> people = {"anna.jpg", "julia.jpg", "lena.jpg", "marie.jpg", "sophie.jpg"};
    std::vector<Descriptor> base;
    for (const auto& p : people) base.push_back(only_descriptor(test::portrait(p)));

    std::printf("distance matrix of the portraits:\n");
    for (std::size_t i = 0; i < people.size(); ++i) {
        for (std::size_t j = 0; j < people.size(); ++j) {
            std::printf(" %.3f", descriptor_distance(base[i], base[j]));
            if (i != j) { EXPECT_GT(descriptor_distance(base[i], base[j]), 0.6) << people[i] << " vs " << people[j]; }
        }
        std::printf("  %s\n", people[i].c_str());
    }

    struct Variant {
        const char* what;
        std::function<cv::Mat(const cv::Mat&)> make;
    };
    const std::vector<Variant> variants = {
        {"half size",
         [](const cv::Mat& m) {
             cv::Mat o;
             // INTER_AREA averages the pixels when shrinking, instead of dropping them.
             cv::resize(m, o, {}, 0.5, 0.5, cv::INTER_AREA);
             return o;
         }},
        {"double size",
         [](const cv::Mat& m) {
             cv::Mat o;
             cv::resize(m, o, {}, 2.0, 2.0);
             return o;
         }},
        {"mirrored",
         [](const cv::Mat& m) {
             cv::Mat o;
             // Flip code 1 mirrors around the vertical axis, so left and right swap.
             cv::flip(m, o, 1);
             return o;
         }},
        {"JPEG quality 30",
         [](const cv::Mat& m) {
             std::vector<uchar> jpeg;
             // The picture is encoded at quality 30 and decoded again, which adds JPEG artefacts.
             cv::imencode(".jpg", m, jpeg, {cv::IMWRITE_JPEG_QUALITY, 30});
             return cv::imdecode(jpeg, cv::IMREAD_COLOR);
         }},
    };
    for (std::size_t i = 0; i < people.size(); ++i) {
        for (const auto& v : variants) {
            const double d = descriptor_distance(base[i], only_descriptor(v.make(test::portrait(people[i]))));
            std::printf("  %s %s: %.3f\n", people[i].c_str(), v.what, d);
            EXPECT_LT(d, 0.35) << people[i] << " " << v.what;
        }
    }
}

TEST(FaceModels, ClonesGiveTheSameDescriptors) {
    const cv::Mat photo = test::portrait("lena.jpg");
    auto clone = test::models().clone();
    // EXPECT_EQ needs exact equality: the clone must give bit-identical descriptors, not merely
    // close ones.
    EXPECT_EQ(only_descriptor(photo), photo_descriptors(*clone, photo).at(0));
}
