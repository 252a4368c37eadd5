#pragma once
#include <opencv2/core.hpp>

#include <string>

namespace tarn {

// 8-bit BGR image from encoded bytes (JPEG, PNG, ...); empty when they are
// not an image.
cv::Mat decode_image(const std::string& bytes);

}  // namespace tarn
