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

enum class ImageFormat { Png, Jpeg, WebP, Bmp, Gif };

struct ImageHeader {
    ImageFormat format;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// The format and size that the bytes declare, read from the header alone;
// nothing when they are none of the formats above or the header is damaged.
// The same signatures that make the decoder choose a format choose it here.
std::optional<ImageHeader> read_image_header(std::string_view bytes);

// Within MAX_IMAGE_PIXELS and MAX_IMAGE_SIDE.
bool image_size_allowed(std::int64_t width, std::int64_t height);

// 8-bit BGR image from encoded bytes (JPEG, PNG, WebP, BMP); empty when they
// are not an image or declare one larger than the bounds above, which is
// refused before anything is decoded.
cv::Mat decode_image(const std::string& bytes);

}  // namespace tarn
