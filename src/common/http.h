#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace tarn {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    long timeout_ms = 10000;
    bool follow_redirects = false;
    // A PEM file of extra trusted certificates (a self-signed service); empty
    // means the system's store.
    std::string ca_file;
    std::size_t max_body_bytes = 64u << 20;
    // Host names pinned to addresses ("host:port:address"), as a test
    // reaches a named host on loopback.
    std::vector<std::string> resolve;
};

struct HttpResponse {
    long status = 0;        // 0 when no answer came
    std::string body;
    std::string content_type;
    std::string error;      // empty on a 2xx answer
    bool ok() const { return error.empty(); }
};

// One blocking request. Only http and https are spoken (redirects included),
// certificates are verified, the whole exchange is bounded by timeout_ms. Any
// status outside 2xx is an error. Safe to call from any thread.
HttpResponse http_request(const HttpRequest& request);

// True for an absolute http or https URL.
bool is_http_url(const std::string& url);
// True for an http(s) URL whose host is a loopback address or "localhost".
bool is_loopback_url(const std::string& url);
bool is_https_url(const std::string& url);

// One path segment, percent-encoded so that it can neither add segments nor
// climb out of its place ("." and ".." are encoded too).
std::string path_segment(const std::string& text);

}  // namespace tarn
