// The one decode path reads the size from the header and refuses a picture
// beyond the bounds before anything is decoded.
#include "common/image_io.h"
#include "support/jpeg_fixtures.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cstring>

using namespace tarn;

namespace {

// Encodes with OpenCV and returns the encoded bytes as a string, the form that read_image_header
// and decode_image take.
std::string encode(const char* ext, const cv::Mat& image, const std::vector<int>& params = {}) {
    std::vector<uchar> bytes;
    cv::imencode(ext, image, bytes, params);
    return std::string(bytes.begin(), bytes.end());
}

// Random pixels keep the encoders from shrinking the picture to a trivial stream. The type
// defaults to three 8-bit channels, and CV_8UC1 gives the grey variant.
cv::Mat picture(int width, int height, int type = CV_8UC3) {
    cv::Mat m(height, width, type);
    cv::randu(m, 0, 255);
    return m;
}

// Copies the value's four bytes, in host order, over the bytes at the offset. The string must
// already reach at + 4.
void put_le32(std::string& bytes, std::size_t at, std::int32_t value) { std::memcpy(&bytes[at], &value, 4); }

}  // namespace

TEST(ImageDecode, HeadersGiveTheSizeTheDecoderMakesAndBoundsAreKept) {
    std::string top_down = encode(".bmp", picture(21, 13));
    // Offset 22 is the height field of the BMP info header. A negative height marks rows stored
    // top to bottom, so the header must still give 21 x 13.
    put_le32(top_down, 22, -13);
    // The oldest bitmap header: 16-bit sizes.
    std::string core("BM\0\0\0\0\0\0\0\0\x1a\0\0\0\x0c\0\0\0\x05\0\x03\0\x01\0\x18\0", 26);
    // Pixel data for the expected 5 x 3 picture: each row of five 3-byte pixels is 15 bytes,
    // padded to 16, and there are three rows.
    core += std::string(3 * 16, '\x40');
    // One row per format: the size and format the header should report, and whether decode_image
    // should give a picture.
    struct Format {
        const char* what;
        std::string bytes;
        ImageFormat format;
        int width, height;
        bool decodes;  // by this OpenCV
    };
    const Format formats[] = {
        {"PNG", encode(".png", picture(37, 23)), ImageFormat::Png, 37, 23, true},
        {"grey PNG", encode(".png", picture(37, 23, CV_8UC1)), ImageFormat::Png, 37, 23, true},
        {"JPEG", encode(".jpg", picture(37, 23)), ImageFormat::Jpeg, 37, 23, true},
        {"progressive JPEG", encode(".jpg", picture(41, 9), {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), ImageFormat::Jpeg, 41,
         9, true},
        {"lossy WebP", encode(".webp", picture(37, 23), {cv::IMWRITE_WEBP_QUALITY, 80}), ImageFormat::WebP, 37, 23,
         true},
        {"lossless WebP", encode(".webp", picture(37, 23), {cv::IMWRITE_WEBP_QUALITY, 101}), ImageFormat::WebP, 37, 23,
         true},
        {"BMP", encode(".bmp", picture(37, 23)), ImageFormat::Bmp, 37, 23, true},
        {"top-down BMP", top_down, ImageFormat::Bmp, 21, 13, true},
        {"core BMP", core, ImageFormat::Bmp, 5, 3, true},
        {"GIF", std::string("GIF89a\x07\x00\x05\x00\x00\x00\x00;", 14), ImageFormat::Gif, 7, 5, false},
    };
    // The header and the decoder must agree: for each case the size the header reports is the size
    // of the decoded Mat.
    for (const auto& f : formats) {
        SCOPED_TRACE(f.what);
        const auto header = read_image_header(f.bytes);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->format, f.format);
        EXPECT_EQ(header->width, f.width);
        EXPECT_EQ(header->height, f.height);
        const cv::Mat image = decode_image(f.bytes);
        // The GIF is the one case whose header is read while decode_image returns an empty Mat.
        EXPECT_EQ(image.empty(), !f.decodes);
        if (f.decodes) {
            EXPECT_EQ(image.cols, f.width);
            EXPECT_EQ(image.rows, f.height);
            // Every decoded picture comes out as three 8-bit channels, the grey PNG included.
            EXPECT_EQ(image.type(), CV_8UC3);
        }
    }

    // Valid pictures at and beyond the bounds: 40 megapixels, 10,000 a side.
    std::string huge_jpeg = encode(".jpg", picture(16, 16));
    const auto sof = huge_jpeg.find("\xFF\xC0");
    // sof + 5 skips the marker, the two length bytes and the precision byte, and lands on the
    // 16-bit height followed by the 16-bit width. Only the header claims the new size; the scan
    // data stay those of a 16 x 16 picture.
    huge_jpeg.replace(sof + 5, 4, "\x75\x30\x75\x30", 4);  // 30000 x 30000
    struct Bound {
        const char* what;
        std::string bytes;
        bool decoded;
    };
    // 10000 x 4000 is exactly 40,000,000 pixels and passes. 6400 x 6400 keeps both sides under
    // 10,000 but is 40,960,000 pixels, so it is refused. A side of 10001 is refused whatever the
    // area.
    const Bound bounds[] = {
        {"10000 x 4000", encode(".png", cv::Mat(4000, 10000, CV_8UC1, cv::Scalar(0))), true},
        {"10001 x 1", encode(".png", cv::Mat(1, 10001, CV_8UC1, cv::Scalar(0))), false},
        {"1 x 10001", encode(".png", cv::Mat(10001, 1, CV_8UC1, cv::Scalar(0))), false},
        {"6400 x 6400", encode(".png", cv::Mat(6400, 6400, CV_8UC1, cv::Scalar(0))), false},
        {"a JPEG header of 30000 x 30000", huge_jpeg, false},
        {"no image", "this is not an image", false},
        {"nothing", "", false},
        {"TIFF, whose size the header reader does not know", encode(".tiff", picture(8, 8)), false},
    };
    for (const auto& b : bounds) {
        SCOPED_TRACE(b.what);
        // An empty Mat means refused. The TIFF is refused even though it is a valid picture,
        // because its header gives no size.
        EXPECT_EQ(!decode_image(b.bytes).empty(), b.decoded);
    }
}

// Each scan of a progressive JPEG is a pass of the decoder over the whole
// picture, and a repeat costs the file a few bytes.
TEST(ImageDecode, JpegScansAreCountedAsTheDecoderMeetsThemAndTooManyAreRefused) {
    // 64 x 48 JPEGs that carry the given number of scans.
    const std::string bomb_100 = test::jpeg_scan_bomb(64, 48, 100);
    const std::string bomb_150 = test::jpeg_scan_bomb(64, 48, 150);
    const std::string eoi("\xFF\xD9", 2);
    // What follows the end marker is no part of the picture.
    std::string trailing = test::jpeg_scan_bomb(64, 48, 10);
    // Appends bomb_150, from its first start-of-scan marker onward, behind the 10-scan file's end
    // marker, so 150 more scans sit past the picture.
    trailing += bomb_150.substr(bomb_150.find(std::string("\xFF\xDA", 2)));
    struct Case {
        const char* what;
        std::string bytes;
        int scans;
        bool decodes;
    };
    // scans is the count the header reader reports. 100 equals MAX_JPEG_SCANS and still decodes;
    // 101 does not. With its end marker cut off, the 150-scan file has all 150 scans counted and
    // is refused.
    const Case cases[] = {
        {"baseline", encode(".jpg", picture(64, 48)), 1, true},
        {"baseline with a restart marker after every block row",
         encode(".jpg", picture(64, 48), {cv::IMWRITE_JPEG_RST_INTERVAL, 1}), 1, true},
        {"progressive", encode(".jpg", picture(64, 48), {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), 10, true},
        {"100 scans", bomb_100, MAX_JPEG_SCANS, true},
        {"101 scans", test::jpeg_scan_bomb(64, 48, 101), 101, false},
        {"3000 scans", test::jpeg_scan_bomb(64, 48, 3000), 3000, false},
        {"150 scans, the end marker cut off", bomb_150.substr(0, bomb_150.size() - 2), 150, false},
        {"10 scans and 150 behind the end marker", trailing, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto header = read_image_header(c.bytes);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->width, 64);
        EXPECT_EQ(header->height, 48);
        // The count stops at the end marker, so the trailing case reports 10 and not 160.
        EXPECT_EQ(header->scans, c.scans);
        EXPECT_EQ(!decode_image(c.bytes).empty(), c.decodes);
    }
}
