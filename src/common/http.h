#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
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
    // Asked at least every 100 ms during the exchange; true ends it with the
    // error "cancelled".
    std::function<bool()> cancelled;
    // With follow_redirects: asked before each redirect is followed, with the
    // URL it leaves and its absolute target; false ends the exchange with an
    // error.
    std::function<bool(const std::string& from, const std::string& to)> redirect_allowed;
};

inline constexpr int MAX_REDIRECTS = 5;

struct HttpResponse {
    long status = 0;  // 0 when no answer came
    std::string body;
    std::string content_type;
    std::string error;  // empty on a 2xx answer
    bool ok() const { return error.empty(); }
};

// One blocking request. Only http and https are spoken (redirects included;
// a request that starts on https never follows a redirect to http),
// certificates are verified, the whole exchange is bounded by timeout_ms. Any
// status outside 2xx is an error. Every request names the program and its
// version as User-Agent. Safe to call from any thread.
HttpResponse http_request(const HttpRequest& request);

// A GET whose body goes to the caller as it arrives, for files too large to
// hold in memory. Redirects are followed by the rules of http_request. There
// is no limit on the whole transfer, only on connecting and on each wait for
// data.
struct HttpStreamRequest {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    long connect_timeout_ms = 30000;
    // The transfer fails when no byte arrived for this many seconds.
    long stall_timeout_s = 30;
    std::string ca_file;
    std::size_t chunk_bytes = 65536;
    // Receives the body in chunks of chunk_bytes (the last one may be
    // shorter) with the expected size, the "Content-Length" (0 when absent).
    // Not called for an error status. Returning false ends the transfer.
    std::function<bool(const char* data, std::size_t size, std::uint64_t expected)> on_chunk;
    std::function<bool()> cancelled;  // as for http_request
};

struct HttpStreamResult {
    long status = 0;
    std::uint64_t bytes = 0;  // handed to on_chunk
    std::string error;        // empty when the whole body arrived with a 2xx status
    bool ok() const { return error.empty(); }
};

HttpStreamResult http_stream(const HttpStreamRequest& request);

// True for an absolute http or https URL.
bool is_http_url(const std::string& url);
// True for an http(s) URL whose host is a loopback address or "localhost".
bool is_loopback_url(const std::string& url);
bool is_https_url(const std::string& url);

// One path segment, percent-encoded so that it can neither add segments nor
// climb out of its place ("." and ".." are encoded too).
std::string path_segment(const std::string& text);

}  // namespace tarn
