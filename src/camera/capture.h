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
    std::string url;      // empty for a device
    bool listen = false;  // the source may listen to every host (see check_stream_source)
    bool is_stream() const { return !url.empty(); }
};

using CaptureFactory = std::function<std::shared_ptr<Capture>(const CaptureSource& source, int backend)>;

// Whether a stream source may be opened. Only network streams (rtsp, rtsps,
// http, https, rtmp, srt, udp) and existing regular files are: FFmpeg would
// also run "pipe:", "concat:" or "file:" sources and image-sequence
// patterns, and another back-end GStreamer pipelines. A source that takes
// its picture from whoever sends it (an empty or wildcard host, a UDP port
// on every address, an SRT listener, a "listen" option) would let any host
// of the venue's network choose the published speaker: it is opened only
// with `listen`, the source's own "listen": true.
struct StreamSourceCheck {
    bool allowed = false;
    bool is_file = false;
    bool listens = false;  // refused only for taking any sender's picture
    std::string target;    // what FFmpeg is given: the URL, scheme in lower case, or the file's absolute path
    std::string reason;    // why it is refused
};
StreamSourceCheck check_stream_source(const std::string& url, bool listen = false);

// What FFmpeg is told for every capture it opens (OpenCV's
// OPENCV_FFMPEG_CAPTURE_OPTIONS, set for the process before any thread
// starts): the protocols and container formats a stream or video file may
// use, so that a source's answer cannot lead it to others (a playlist of
// local files, a pipe), and RTSP over TCP only.
extern const char* const FFMPEG_CAPTURE_OPTIONS;

// A stream source's URL as it may be shown and logged: without the user and
// password before its host, and with the values of query parameters that
// name a secret (password, token, key, ...) masked. The log goes into the
// export and the support mail.
std::string shown_source(const std::string& url);

// OpenCV's VideoCapture. A stream source is opened with the FFmpeg back-end
// and only when check_stream_source allows it (else it is not opened). A
// video file loops at its end and is read at its own frame rate, so that it
// behaves like a live camera.
std::shared_ptr<Capture> open_opencv_capture(const CaptureSource& source, int backend);

}  // namespace tarn
