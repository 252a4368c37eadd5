#include "camera/capture.h"

#include <QDir>
#include <QFileInfo>
#include <QString>

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

namespace tarn {

const char* const FFMPEG_CAPTURE_OPTIONS =
    "protocol_whitelist;file,http,https,httpproxy,tcp,tls,udp,rtmp,rtmps,rtmpt,rtmpts,srt,crypto"
    "|format_whitelist;rtsp,mpegts,hls,flv,live_flv,mjpeg,mpjpeg,mov,matroska,avi,mpeg,mpegvideo,h264,hevc,m4v,asf,"
    "ogg,nut,ivf,gif,aac,mp3"
    "|rtsp_transport;tcp";

namespace {

// OpenCV reads the variable at every opening; it is set once, while the
// program loads and no other thread can read the environment, and replaces
// whatever the environment held.
const bool FFMPEG_OPTIONS_SET = [] {
#ifdef _WIN32
    return _putenv_s("OPENCV_FFMPEG_CAPTURE_OPTIONS", FFMPEG_CAPTURE_OPTIONS) == 0;
#else
    return setenv("OPENCV_FFMPEG_CAPTURE_OPTIONS", FFMPEG_CAPTURE_OPTIONS, 1) == 0;
#endif
}();

constexpr int STREAM_OPEN_TIMEOUT_MS = 10000;
constexpr int STREAM_READ_TIMEOUT_MS = 5000;

class OpenCvCapture : public Capture {
public:
    OpenCvCapture(const CaptureSource& source, int backend) {
        if (!source.is_stream()) {
            capture_.open(source.index, backend);
            return;
        }
        const StreamSourceCheck check = check_stream_source(source.url, source.listen);
        if (!check.allowed || !FFMPEG_OPTIONS_SET) return;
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
        next_due_ =
            std::max(next_due_, now) + std::chrono::duration_cast<std::chrono::steady_clock::duration>(frame_period_);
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

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Every address of the machine: an IPv4 address in any of the forms the
// resolver takes ("0", "0.0", "0x0.0.0.0") or an IPv6 one that is all zeros.
bool wildcard_host(const std::string& host) {
    if (host == "*") return true;
    if (host.find(':') != std::string::npos) {
        return host.find_first_not_of("0:") == std::string::npos || lower(host) == "::ffff:0.0.0.0";
    }
    if (host.empty() || host.find_first_not_of("0123456789abcdefxABCDEFX.") != std::string::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        const std::string part = host.substr(start, dot == std::string::npos ? dot : dot - start);
        char* end = nullptr;
        const unsigned long long value = std::strtoull(part.c_str(), &end, 0);
        if (part.empty() || *end != '\0' || value != 0) return false;
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

bool multicast_host(const std::string& host) {
    if (host.find(':') != std::string::npos) return lower(host).rfind("ff", 0) == 0;
    const std::size_t dot = host.find('.');
    if (dot == std::string::npos || host.find_first_not_of("0123456789.") != std::string::npos) return false;
    const int first = std::atoi(host.substr(0, dot).c_str());
    return first >= 224 && first <= 239;
}

// Whether FFmpeg would take the source's picture from any sender: it binds
// the port on every address (an empty or wildcard host; UDP for any host
// but a multicast group, unless connected to the one sender), or the
// source asks to listen.
bool listens_to_anyone(const std::string& scheme, const std::string& rest) {
    const std::size_t path = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, path);
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::string host;
    if (!authority.empty() && authority[0] == '[') {
        host = authority.substr(1, authority.find(']') - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    std::vector<std::pair<std::string, std::string>> options;
    if (const std::size_t query = rest.find('?'); query != std::string::npos) {
        const std::string text = rest.substr(query + 1, rest.find('#', query) - query - 1);
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('&', start);
            if (end == std::string::npos) end = text.size();
            const std::string option = text.substr(start, end - start);
            const std::size_t equals = option.find('=');
            options.emplace_back(lower(option.substr(0, equals)),
                                 equals == std::string::npos ? "" : lower(option.substr(equals + 1)));
            start = end + 1;
        }
    }
    auto option = [&](const std::string& name) -> std::optional<std::string> {
        for (const auto& [key, value] : options)
            if (key == name) return value;
        return std::nullopt;
    };
    if (host.empty() || wildcard_host(host)) return true;
    for (const auto& [key, value] : options) {
        if (key == "listen" && value != "0") return true;
        if (key == "mode" && value == "listener") return true;  // SRT
        if (key.size() >= 5 && key.compare(key.size() - 5, 5, "flags") == 0 &&
            value.find("listen") != std::string::npos)
            return true;  // rtsp_flags=listen
    }
    if (scheme == "udp" && !multicast_host(host)) return option("connect").value_or("0") != "1";
    return false;
}

}  // namespace

StreamSourceCheck check_stream_source(const std::string& url, bool listen) {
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
        const bool known =
            std::any_of(std::begin(SCHEMES), std::end(SCHEMES), [&](const char* s) { return scheme == s; });
        if (!known || colon + 3 >= url.size() || url.find(' ') != std::string::npos) return check;
        if (!listen && listens_to_anyone(scheme, url.substr(colon + 3))) {
            check.listens = true;
            check.reason = "it takes its picture from any host of the network; \"listen\": true allows that";
            return check;
        }
        check.allowed = true;
        check.target = scheme + url.substr(colon);
        check.reason.clear();
        return check;
    }
    const QFileInfo file(QString::fromStdString(url));
    // FFmpeg reads these in a file name as a sequence or a glob.
    if (url.empty() || url.find_first_of("%*?[{") != std::string::npos || !file.exists() || !file.isFile())
        return check;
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
    std::string shown = url.substr(0, from) +
                        (at == std::string::npos || at == 0 ? authority_and_path : authority_and_path.substr(at + 1));
    if (query == std::string::npos) return shown;
    static const char* const SECRET_WORDS[] = {"pass", "pwd",   "token", "secret", "key",    "auth",
                                               "user", "login", "sig",   "cred",   "session"};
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
