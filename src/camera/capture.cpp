#include "camera/capture.h"

#include <QDir>
#include <QFileInfo>
#include <QString>

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iterator>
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
        const StreamSourceCheck check = check_stream_source(source.url);
        if (!check.allowed) return;
        is_file_ = check.is_file;
        // FFmpeg waits 30 s for a source that never answers or stops
        // sending; these end the wait sooner, as a failed opening or read
        // that the preview reports.
        capture_.open(check.target, cv::CAP_FFMPEG,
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

StreamSourceCheck check_stream_source(const std::string& url) {
    static const char* const REASON =
        "only rtsp, rtsps, http, https, rtmp, srt and udp URLs or existing video files are opened";
    StreamSourceCheck check;
    check.reason = REASON;
    // Blanks and controls belong to pipelines and option strings, never to
    // one of the accepted URLs or to a path we open.
    for (const char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return check;
    }
    const std::size_t colon = url.find("://");
    if (colon != std::string::npos) {
        std::string scheme = url.substr(0, colon);
        for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        static const char* const SCHEMES[] = {"rtsp", "rtsps", "http", "https", "rtmp", "srt", "udp"};
        const bool known = std::any_of(std::begin(SCHEMES), std::end(SCHEMES), [&](const char* s) { return scheme == s; });
        if (!known || colon + 3 >= url.size() || url.find(' ') != std::string::npos) return check;
        check.allowed = true;
        check.target = scheme + url.substr(colon);
        check.reason.clear();
        return check;
    }
    const QFileInfo file(QString::fromStdString(url));
    // FFmpeg reads these in a file name as a sequence or a glob.
    if (url.empty() || url.find_first_of("%*?[{") != std::string::npos || !file.exists() || !file.isFile()) return check;
    check.allowed = true;
    check.is_file = true;
    // Absolute, so that no part of it can read as a protocol ("pipe:x").
    check.target = QDir::cleanPath(file.absoluteFilePath()).toStdString();
    check.reason.clear();
    return check;
}

std::string shown_source(const std::string& url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return url;  // a file
    const std::size_t from = scheme_end + 3;
    const std::size_t query = url.find_first_of("?#", from);
    const std::string authority_and_path = url.substr(from, query == std::string::npos ? query : query - from);
    // The last "@": a password may hold one unencoded, as FFmpeg reads it.
    const std::size_t at = authority_and_path.rfind('@');
    std::string shown = url.substr(0, from) + (at == std::string::npos || at == 0 ? authority_and_path
                                                                                   : authority_and_path.substr(at + 1));
    if (query == std::string::npos) return shown;
    static const char* const SECRET_WORDS[] = {"pass", "pwd", "token", "secret", "key", "auth", "user", "login",
                                               "sig", "cred", "session"};
    const std::size_t fragment = url.find('#', query);
    const std::string params = url.substr(query, fragment == std::string::npos ? fragment : fragment - query);
    std::size_t start = 0;
    while (start < params.size()) {
        std::size_t end = params.find('&', start + 1);
        if (end == std::string::npos) end = params.size();
        const std::string param = params.substr(start, end - start);  // with its leading "?" or "&"
        const std::size_t equals = param.find('=');
        std::string name = param.substr(1, equals == std::string::npos ? std::string::npos : equals - 1);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const bool secret = std::any_of(std::begin(SECRET_WORDS), std::end(SECRET_WORDS),
                                        [&](const char* word) { return name.find(word) != std::string::npos; });
        shown += secret && equals != std::string::npos ? param.substr(0, equals + 1) + "***" : param;
        start = end;
    }
    if (fragment != std::string::npos) shown += url.substr(fragment);
    return shown;
}

std::shared_ptr<Capture> open_opencv_capture(const CaptureSource& source, int backend) {
    return std::make_shared<OpenCvCapture>(source, backend);
}

}  // namespace tarn
