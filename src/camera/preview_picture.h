#pragma once
// The picture the camera view shows: a frame scaled to fit the view, made on
// the preview worker's thread so the GUI thread only paints it.
#include <opencv2/core.hpp>

#include <atomic>
#include <cstdint>

namespace tarn {

// The size, in pixels, at which the view shows pictures; written by the GUI
// thread, read by the preview worker. Empty while the view shows nothing
// (hidden, minimised, not laid out yet).
class PreviewTarget {
public:
    void set(cv::Size size);
    cv::Size get() const;

private:
    std::atomic<std::uint64_t> packed_{0};
};

// The largest size of the frame's aspect ratio that fits into the target,
// rounded as Qt's KeepAspectRatio scaling rounds it.
cv::Size fit_size(cv::Size frame, cv::Size target);

// The BGR frame scaled to fit the target, as 32-bit pixels in the byte order
// of QImage::Format_RGB32 (B, G, R, 0xff). Empty for an empty target or frame.
cv::Mat make_preview_picture(const cv::Mat& frame_bgr, cv::Size target);

}  // namespace tarn
