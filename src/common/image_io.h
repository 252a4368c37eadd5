#pragma once
#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

// The largest picture the program decodes. A few kilobytes of PNG can
// declare a picture of gigabytes; these bound what one photo may cost.
inline constexpr std::int64_t MAX_IMAGE_PIXELS = 40'000'000;
inline constexpr std::int64_t MAX_IMAGE_SIDE = 10'000;
// A progressive JPEG is decoded scan by scan, each a pass over the whole
// picture, and a few bytes make one more: more than this is no photo but a
// way to keep a core busy for minutes (libjpeg-turbo's advice against it).
inline constexpr int MAX_JPEG_SCANS = 100;

enum class ImageFormat { Png, Jpeg, WebP, Bmp, Gif };

struct ImageHeader {
    ImageFormat format;
    std::int64_t width = 0;
    std::int64_t height = 0;
    // JPEG: the scans up to the end marker (or the end of the bytes), as the
    // decoder walks them; 0 for the other formats.
    int scans = 0;
};

// The format and size that the bytes declare, read from the header alone
// (and, for a JPEG, the markers that follow it); nothing when they are none
// of the formats above or the header is damaged. The same signatures that
// make the decoder choose a format choose it here.
std::optional<ImageHeader> read_image_header(std::string_view bytes);

// Within MAX_IMAGE_PIXELS and MAX_IMAGE_SIDE.
bool image_size_allowed(std::int64_t width, std::int64_t height);

// 8-bit BGR image from encoded bytes (JPEG, PNG, WebP, BMP); empty when they
// are not an image, declare one larger than the bounds above or a JPEG of
// more than MAX_JPEG_SCANS scans, which is refused before anything is
// decoded. At most one decode a core runs at once, whoever asks.
cv::Mat decode_image(const std::string& bytes);

}  // namespace tarn
