#include "http.h"

#include <curl/curl.h>

#include <QUrl>

#include <QRegularExpression>

#include <mutex>

namespace tarn {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
    std::string* body;
    std::size_t limit;
    bool overflow = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t bytes = size * count;
    if (sink->body->size() + bytes > sink->limit) {
        sink->overflow = true;
        return 0;  // makes libcurl abort the transfer
    }
    sink->body->append(data, bytes);
    return bytes;
}

QUrl parse(const std::string& url) { return QUrl(QString::fromStdString(url), QUrl::StrictMode); }

}  // namespace

bool is_http_url(const std::string& url) {
    const QUrl u = parse(url);
    const QString scheme = u.scheme().toLower();
    return u.isValid() && (scheme == "http" || scheme == "https") && !u.host().isEmpty();
}

bool is_https_url(const std::string& url) {
    return is_http_url(url) && parse(url).scheme().toLower() == "https";
}

bool is_loopback_url(const std::string& url) {
    if (!is_http_url(url)) return false;
    // QUrl has already checked an IP literal and written IPv6 in its
    // shortest form; 127.0.0.0/8 is the IPv4 loopback range.
    const QString host = parse(url).host().toLower();
    if (host == "localhost" || host == "::1") return true;
    static const QRegularExpression v4("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$");
    const auto match = v4.match(host);
    if (!match.hasMatch()) return false;
    for (int i = 1; i <= 4; ++i)
        if (match.captured(i).toInt() > 255) return false;
    return match.captured(1).toInt() == 127;
}

std::string path_segment(const std::string& text) {
    if (text == ".") return "%2E";
    if (text == "..") return "%2E%2E";
    return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

HttpResponse http_request(const HttpRequest& request) {
    HttpResponse response;
    if (!is_http_url(request.url)) {
        response.error = "unsupported URL: only http and https are allowed";
        return response;
    }
    global_init();
    CURL* curl = curl_easy_init();
    if (!curl) {
        response.error = "cannot create an HTTP handle";
        return response;
    }
    char error_buffer[CURL_ERROR_SIZE] = {0};
    Sink sink{&response.body, request.max_body_bytes};
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    curl_slist* resolve = nullptr;
    for (const auto& r : request.resolve) resolve = curl_slist_append(resolve, r.c_str());
    if (resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.timeout_ms);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "tarn-speaker-detection");
    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty() || request.method != "DELETE") {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
    }

    const CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    char* content_type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type) {
        response.content_type = content_type;
    }
    if (code != CURLE_OK) {
        if (sink.overflow) {
            response.error = "response larger than " + std::to_string(request.max_body_bytes) + " bytes";
        } else {
            response.error = curl_easy_strerror(code);
            if (error_buffer[0]) response.error += std::string(": ") + error_buffer;
        }
    } else if (response.status < 200 || response.status >= 300) {
        response.error = "HTTP " + std::to_string(response.status);
    }
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    curl_easy_cleanup(curl);
    return response;
}

}  // namespace tarn
