#include "camera/preview_picture.h"

#include <opencv2/imgproc.hpp>

namespace tarn {

void PreviewTarget::set(cv::Size size) {
    const auto w = static_cast<std::uint32_t>(std::max(size.width, 0));
    const auto h = static_cast<std::uint32_t>(std::max(size.height, 0));
    packed_.store(static_cast<std::uint64_t>(w) << 32 | h);
}

cv::Size PreviewTarget::get() const {
    const std::uint64_t v = packed_.load();
    return {static_cast<int>(v >> 32), static_cast<int>(v & 0xffffffffu)};
}

cv::Size fit_size(cv::Size frame, cv::Size target) {
    if (frame.empty() || target.empty()) return {};
    const long long rw = static_cast<long long>(target.height) * frame.width / frame.height;
    if (rw <= target.width) return {static_cast<int>(rw), target.height};
    return {target.width, static_cast<int>(static_cast<long long>(target.width) * frame.height / frame.width)};
}

cv::Mat make_preview_picture(const cv::Mat& frame_bgr, cv::Size target) {
    const cv::Size size = fit_size(frame_bgr.size(), target);
    if (size.empty() || frame_bgr.type() != CV_8UC3) return {};
    // Scaled first, so the colour conversion touches only the small picture.
    // Large steps down average 2x2 blocks (OpenCV's fast path for halving)
    // until the rest is less than a halving, which bilinear filtering does
    // without visible aliasing; area averaging at an odd factor costs five
    // times as much.
    cv::Mat scaled = frame_bgr;
    while (scaled.cols >= 2 * size.width && scaled.rows >= 2 * size.height) {
        cv::Mat half;
        cv::resize(scaled, half, cv::Size(scaled.cols / 2, scaled.rows / 2), 0, 0, cv::INTER_AREA);
        scaled = half;
    }
    if (scaled.size() != size) {
        cv::Mat final_size;
        cv::resize(scaled, final_size, size, 0, 0, cv::INTER_LINEAR);
        scaled = final_size;
    }
    cv::Mat picture;
    cv::cvtColor(scaled, picture, cv::COLOR_BGR2BGRA);
    return picture;
}

}  // namespace tarn
