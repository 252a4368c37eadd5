#include "common/portrait.h"

#include <opencv2/imgproc.hpp>

namespace tarn {

HttpResponse download_portrait(const std::string& url, long timeout_ms, const std::string& ca_file,
                               std::function<bool()> cancelled) {
    HttpRequest request;
    request.url = url;
    request.timeout_ms = timeout_ms;
    request.follow_redirects = true;
    request.ca_file = ca_file;
    request.max_body_bytes = PORTRAIT_MAX_BYTES;
    request.cancelled = std::move(cancelled);
    request.redirect_allowed = portrait_redirect_allowed;
    return http_request(request);
}

bool portrait_redirect_allowed(const std::string& from, const std::string& to) {
    if (is_loopback_url(to)) return is_loopback_url(from);
    return is_https_url(to);
}

cv::Mat portrait_picture(const cv::Mat& bgr, int side) {
    if (bgr.empty()) return {};
    const int s = std::min(bgr.cols, bgr.rows);
    const cv::Mat square = bgr(cv::Rect((bgr.cols - s) / 2, (bgr.rows - s) / 2, s, s));
    cv::Mat small = square;
    if (s > side) cv::resize(square, small, {side, side}, 0, 0, cv::INTER_AREA);
    cv::Mat rgb;
    cv::cvtColor(small, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

}  // namespace tarn
