#include "capture.h"

#include <QFileInfo>
#include <QString>

#include <opencv2/videoio.hpp>

#include <chrono>
#include <thread>

namespace tarn {

namespace {

constexpr int STREAM_OPEN_TIMEOUT_MS = 10000;
constexpr int STREAM_READ_TIMEOUT_MS = 5000;

class OpenCvCapture : public Capture {
public:
    OpenCvCapture(const CaptureSource& source, int backend) {
        if (!source.is_stream()) {
            capture_.open(source.index, backend);
            return;
        }
        is_file_ = QFileInfo(QString::fromStdString(source.url)).isFile();
        // FFmpeg waits 30 s for a source that never answers or stops
        // sending; these end the wait sooner, as a failed opening or read
        // that the preview reports.
        capture_.open(source.url, cv::CAP_ANY,
                      {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, STREAM_OPEN_TIMEOUT_MS, cv::CAP_PROP_READ_TIMEOUT_MSEC,
                       STREAM_READ_TIMEOUT_MS});
        if (is_file_ && capture_.isOpened()) {
            const double fps = capture_.get(cv::CAP_PROP_FPS);
            frame_period_ = std::chrono::duration<double>(fps > 0 && fps < 1000 ? 1.0 / fps : 1.0 / 25.0);
        }
    }

    bool is_opened() const override { return capture_.isOpened(); }

    bool read(cv::Mat& frame) override {
        if (!is_file_) return capture_.read(frame);
        // A file plays at its own pace and starts again at its end.
        const auto now = std::chrono::steady_clock::now();
        if (next_due_ > now) std::this_thread::sleep_until(next_due_);
        next_due_ = std::max(next_due_, now) +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(frame_period_);
        if (capture_.read(frame)) return true;
        capture_.set(cv::CAP_PROP_POS_FRAMES, 0);
        return capture_.read(frame);
    }

    bool set(int property, double value) override { return capture_.set(property, value); }
    double get(int property) const override { return capture_.get(property); }
    void release() override { capture_.release(); }

private:
    cv::VideoCapture capture_;
    bool is_file_ = false;
    std::chrono::duration<double> frame_period_{0};
    std::chrono::steady_clock::time_point next_due_{};
};

}  // namespace

std::shared_ptr<Capture> open_opencv_capture(const CaptureSource& source, int backend) {
    return std::make_shared<OpenCvCapture>(source, backend);
}

}  // namespace tarn
