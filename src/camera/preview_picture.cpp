#include "preview_picture.h"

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
    // Area averaging when shrinking, as Qt's smooth scaling does.
    cv::Mat scaled;
    const bool shrink = size.width < frame_bgr.cols;
    cv::resize(frame_bgr, scaled, size, 0, 0, shrink ? cv::INTER_AREA : cv::INTER_LINEAR);
    cv::Mat picture;
    cv::cvtColor(scaled, picture, cv::COLOR_BGR2BGRA);
    return picture;
}

}  // namespace tarn
