#pragma once
// A small interface over a video capture, so discovery and the capture
// workers run on OpenCV in the product and on scripted captures in tests.
#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <string>

namespace tarn {

class Capture {
public:
    virtual ~Capture() = default;
    virtual bool is_opened() const = 0;
    // Blocks until a frame came or the read failed.
    virtual bool read(cv::Mat& frame) = 0;
    virtual bool set(int property, double value) = 0;
    virtual double get(int property) const = 0;
    virtual void release() = 0;
};

// What to open: a device index with a back-end, or a stream source (an
// RTSP/HTTP URL or a video file).
struct CaptureSource {
    int index = 0;
    std::string url;  // empty for a device
    bool is_stream() const { return !url.empty(); }
};

using CaptureFactory = std::function<std::shared_ptr<Capture>(const CaptureSource& source, int backend)>;

// OpenCV's VideoCapture. A video file loops at its end and is read at its
// own frame rate, so that it behaves like a live camera.
std::shared_ptr<Capture> open_opencv_capture(const CaptureSource& source, int backend);

}  // namespace tarn
