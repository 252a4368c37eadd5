// A portrait whose few kilobytes declare a picture of gigabytes: the load
// refuses it as an unusable photo before decoding, loads the others, and
// the process stays small.
#include "recognition/speaker_encodings.h"
#include "support/face_fixtures.h"
#include "support/jpeg_fixtures.h"
#include "support/standin_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QElapsedTimer>

#include <opencv2/imgcodecs.hpp>

#include <array>
#include <fstream>
#include <set>

using namespace tarn;
using nlohmann::json;

namespace {

// Kilobytes of the process's resident memory: now ("VmRSS") or at its peak
// ("VmHWM").
long long status_kb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
    }
    return -1;
}

std::uint32_t crc32(const std::string& bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xffffffffu;
    for (const char b : bytes) c = table[(c ^ static_cast<unsigned char>(b)) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string png_chunk(const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// A black one-bit PNG of width x height: a complete, valid file of some
// kilobytes that decodes to width x height x 3 bytes.
std::string png_bomb(std::uint32_t width, std::uint32_t height) {
    const std::size_t row = 1 + (width + 7) / 8;  // filter byte and the pixels
    const QByteArray rows(static_cast<qsizetype>(row * height), '\0');
    const QByteArray zlib = qCompress(rows, 9).mid(4);  // without Qt's length prefix
    const std::string header = be32(width) + be32(height) + std::string("\x01\x00\x00\x00\x00", 5);
    return "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", header) + png_chunk("IDAT", zlib.toStdString()) +
           png_chunk("IEND", "");
}

// A small real JPEG whose frame header claims width x height.
std::string jpeg_bomb(int width, int height) {
    std::vector<uchar> bytes;
    cv::imencode(".jpg", cv::Mat(16, 16, CV_8UC3, cv::Scalar(40, 80, 120)), bytes);
    std::string jpeg(bytes.begin(), bytes.end());
    const auto sof = jpeg.find("\xFF\xC0");
    jpeg[sof + 5] = static_cast<char>(height >> 8);
    jpeg[sof + 6] = static_cast<char>(height);
    jpeg[sof + 7] = static_cast<char>(width >> 8);
    jpeg[sof + 8] = static_cast<char>(width);
    return jpeg;
}

}  // namespace

TEST(PhotoBounds, BombsAreRefusedTheOtherSpeakersLoadAndMemoryStaysBounded) {
    test::TempHome home;
    standin::StandinServer server(json::object());
    for (const char* name : {"anna.jpg", "lena.jpg"}) server.add_photo(name, test::portrait_bytes().at(name));
    const std::string png = png_bomb(20000, 20000);
    ASSERT_LT(png.size(), 2u << 20) << "small enough for any download cap";
    server.add_photo("bomb.png", png, "image/png");
    server.add_photo("bomb.jpg", jpeg_bomb(30000, 30000));
    ASSERT_GT(server.start(), 0);
    auto speaker = [&](const std::string& uid, const std::string& photo) -> SpeakerRecord {
        return json{{"uid", uid}, {"name", uid}, {"photo_url", server.origin() + "/photos/" + photo}};
    };

    // The models load once, before the measurement.
    test::StdoutCapture out;
    ASSERT_EQ(build_speaker_encodings({speaker("warm", "anna.jpg")}, "warm-up").size(), 1u);
    // Peak memory from here on (Linux 4.0 and later); where the reset is
    // refused the earlier peak stays in, which only loosens the check.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long long before_kb = status_kb("VmRSS");
    ASSERT_GT(before_kb, 0);

    const auto built = build_speaker_encodings({speaker("anna", "anna.jpg"), speaker("png-bomb", "bomb.png"),
                                                speaker("lena", "lena.jpg"), speaker("jpeg-bomb", "bomb.jpg")},
                                               "prog-bombs");
    const long long peak_kb = status_kb("VmHWM");
    const std::string console = out.take();

    std::set<std::string> uids;
    for (const auto& s : built) uids.insert(s.bubble_uid);
    EXPECT_EQ(uids, (std::set<std::string>{"anna", "lena"})) << console;
    for (const char* bomb : {"png-bomb", "jpeg-bomb"}) {
        const auto line = console.find(std::string("Encoding: ") + bomb + "... ");
        ASSERT_NE(line, std::string::npos) << console;
        EXPECT_EQ(console.compare(console.find("... ", line) + 4, 6, "Error:"), 0) << "an unusable photo: " << console;
    }
    // Decoded, the two would take 1.2 GB and 2.7 GB.
    EXPECT_LT(peak_kb - before_kb, 500 * 1024)
        << "peak " << peak_kb / 1024 << " MB, before " << before_kb / 1024 << " MB";
}

// A photo of some hundred kilobytes whose tens of thousands of scans would
// cost a core many minutes: refused before decoding, the load ends in
// seconds with the other speakers.
TEST(PhotoBounds, AScanBombIsRefusedAndTheLoadEndsInSeconds) {
    test::TempHome home;
    standin::StandinServer server(json::object());
    server.add_photo("anna.jpg", test::portrait_bytes().at("anna.jpg"));
    const std::string bomb = test::jpeg_scan_bomb(4000, 3000, 60000);
    ASSERT_LT(bomb.size(), 2u << 20);
    server.add_photo("bomb.jpg", bomb);
    ASSERT_GT(server.start(), 0);
    auto speaker = [&](const std::string& uid, const std::string& photo) -> SpeakerRecord {
        return json{{"uid", uid}, {"name", uid}, {"photo_url", server.origin() + "/photos/" + photo}};
    };
    test::StdoutCapture out;
    ASSERT_EQ(build_speaker_encodings({speaker("warm", "anna.jpg")}, "warm-up").size(), 1u);

    QElapsedTimer clock;
    clock.start();
    const auto built =
        build_speaker_encodings({speaker("bomb", "bomb.jpg"), speaker("anna", "anna.jpg")}, "prog-scans");
    const qint64 ms = clock.elapsed();
    const std::string console = out.take();
    ASSERT_EQ(built.size(), 1u) << console;
    EXPECT_EQ(built[0].bubble_uid, "anna");
    EXPECT_NE(console.find("Encoding: bomb... Error: not an image"), std::string::npos) << console;
    // Decoded, the bomb alone would take a minute on a fast machine.
    EXPECT_LT(ms, 30000);
}
