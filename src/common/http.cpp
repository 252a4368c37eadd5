#include "common/http.h"

#include "common/version.h"

#include <curl/curl.h>

#include <QUrl>

#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

// The protocol options that keep a transfer on http and https, and an https
// chain from falling back to http, came with 7.85.
#if LIBCURL_VERSION_NUM < 0x075500
#error "libcurl 7.85 or newer is required"
#endif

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

const std::string& user_agent() {
    static const std::string agent = std::string("tarn-speaker-detection/") + APP_VERSION;
    return agent;
}

// Sets one option and remembers the first that libcurl refused. An option
// an older libcurl does not know is refused at run time only, and silently
// it would leave the protocols, the redirects or TLS unguarded.
class Options {
public:
    explicit Options(CURL* curl) : curl_(curl) {}
    template <typename T>
    void set(CURLoption option, T value, const char* name) {
        const CURLcode code = curl_easy_setopt(curl_, option, value);
        if (code != CURLE_OK && failure_.empty()) failure_ = std::string(name) + ": " + curl_easy_strerror(code);
    }
    // Empty when every option holds.
    const std::string& failure() const { return failure_; }

private:
    CURL* curl_;
    std::string failure_;
};

// What every request shares: the URL, the schemes, redirects, TLS, headers
// and the User-Agent. The caller keeps headers and error_buffer alive for the
// transfer.
void configure(Options& o, const std::string& url, bool follow_redirects, const std::string& ca_file,
               curl_slist* headers, char* error_buffer) {
    o.set(CURLOPT_ERRORBUFFER, error_buffer, "CURLOPT_ERRORBUFFER");
    o.set(CURLOPT_URL, url.c_str(), "CURLOPT_URL");
    o.set(CURLOPT_PROTOCOLS_STR, "http,https", "CURLOPT_PROTOCOLS_STR");
    // A chain that started on https stays on https.
    o.set(CURLOPT_REDIR_PROTOCOLS_STR, is_https_url(url) ? "https" : "http,https", "CURLOPT_REDIR_PROTOCOLS_STR");
    o.set(CURLOPT_FOLLOWLOCATION, follow_redirects ? 1L : 0L, "CURLOPT_FOLLOWLOCATION");
    o.set(CURLOPT_MAXREDIRS, static_cast<long>(MAX_REDIRECTS), "CURLOPT_MAXREDIRS");
    o.set(CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL");
    o.set(CURLOPT_SSL_VERIFYPEER, 1L, "CURLOPT_SSL_VERIFYPEER");
    o.set(CURLOPT_SSL_VERIFYHOST, 2L, "CURLOPT_SSL_VERIFYHOST");
    if (!ca_file.empty()) o.set(CURLOPT_CAINFO, ca_file.c_str(), "CURLOPT_CAINFO");
    o.set(CURLOPT_HTTPHEADER, headers, "CURLOPT_HTTPHEADER");
    o.set(CURLOPT_USERAGENT, user_agent().c_str(), "CURLOPT_USERAGENT");
}

// Runs the transfer. With a cancel hook it runs in steps of at most 100 ms
// and ends as soon as the hook says so; libcurl's own progress calls come
// only about once a second while it waits.
CURLcode perform(CURL* curl, const std::function<bool()>& cancelled) {
    if (!cancelled) return curl_easy_perform(curl);
    CURLM* multi = curl_multi_init();
    if (!multi) return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(multi, curl);
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == curl) result = message->data.result;
            }
            break;
        }
        if (cancelled()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    return result;
}

std::string transfer_error(CURLcode code, const char* error_buffer) {
    if (code == CURLE_ABORTED_BY_CALLBACK) return "cancelled";
    std::string error = curl_easy_strerror(code);
    if (error_buffer[0]) error += std::string(": ") + error_buffer;
    return error;
}

// A line break inside a header would end it and start another.
std::string header_problem(const std::vector<std::string>& headers) {
    for (const auto& h : headers) {
        for (const char c : h) {
            if (c == '\r' || c == '\n' || c == '\0') return "a request header contains a line break";
        }
    }
    return {};
}

struct FreeList {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, FreeList>;

CurlList curl_list(const std::vector<std::string>& lines) {
    curl_slist* list = nullptr;
    for (const auto& line : lines) list = curl_slist_append(list, line.c_str());
    return CurlList(list);
}

// One transfer's handle and what libcurl reads from it while it runs; freed
// with the object, on every way out.
struct Transfer {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl{nullptr, curl_easy_cleanup};
    CurlList headers;
    CurlList resolve;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    Options options{nullptr};
};

// The set-up every transfer shares (URL and header checks, the handle,
// configure()); nothing, with *error set, when it cannot start.
std::unique_ptr<Transfer> open_transfer(const std::string& url, bool follow_redirects, const std::string& ca_file,
                                        const std::vector<std::string>& headers, std::string* error) {
    if (!is_http_url(url)) {
        *error = "unsupported URL: only http and https are allowed";
        return nullptr;
    }
    *error = header_problem(headers);
    if (!error->empty()) return nullptr;
    global_init();
    auto transfer = std::make_unique<Transfer>();
    transfer->curl.reset(curl_easy_init());
    if (!transfer->curl) {
        *error = "cannot create an HTTP handle";
        return nullptr;
    }
    transfer->headers = curl_list(headers);
    transfer->options = Options(transfer->curl.get());
    configure(transfer->options, url, follow_redirects, ca_file, transfer->headers.get(), transfer->error_buffer);
    return transfer;
}

}  // namespace

bool is_http_url(const std::string& url) {
    const QUrl u = parse(url);
    const QString scheme = u.scheme().toLower();
    return u.isValid() && (scheme == "http" || scheme == "https") && !u.host().isEmpty();
}

bool is_https_url(const std::string& url) { return is_http_url(url) && parse(url).scheme().toLower() == "https"; }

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

namespace {

// One exchange; with redirect_url, a redirect's absolute target is stored
// there (libcurl works it out also when it does not follow).
HttpResponse request_once(const HttpRequest& request, std::string* redirect_url) {
    HttpResponse response;
    const auto transfer =
        open_transfer(request.url, request.follow_redirects, request.ca_file, request.headers, &response.error);
    if (!transfer) return response;
    CURL* curl = transfer->curl.get();
    Sink sink{&response.body, request.max_body_bytes};
    Options& o = transfer->options;
    transfer->resolve = curl_list(request.resolve);
    if (transfer->resolve) o.set(CURLOPT_RESOLVE, transfer->resolve.get(), "CURLOPT_RESOLVE");
    o.set(CURLOPT_TIMEOUT_MS, request.timeout_ms, "CURLOPT_TIMEOUT_MS");
    o.set(CURLOPT_CONNECTTIMEOUT_MS, request.timeout_ms, "CURLOPT_CONNECTTIMEOUT_MS");
    o.set(CURLOPT_ACCEPT_ENCODING, "", "CURLOPT_ACCEPT_ENCODING");
    o.set(CURLOPT_WRITEFUNCTION, on_data, "CURLOPT_WRITEFUNCTION");
    o.set(CURLOPT_WRITEDATA, &sink, "CURLOPT_WRITEDATA");
    if (request.method == "GET") {
        o.set(CURLOPT_HTTPGET, 1L, "CURLOPT_HTTPGET");
    } else {
        o.set(CURLOPT_CUSTOMREQUEST, request.method.c_str(), "CURLOPT_CUSTOMREQUEST");
        if (!request.body.empty() || request.method != "DELETE") {
            o.set(CURLOPT_POSTFIELDS, request.body.c_str(), "CURLOPT_POSTFIELDS");
            o.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()),
                  "CURLOPT_POSTFIELDSIZE_LARGE");
        }
    }
    if (!o.failure().empty()) {
        response.error = "libcurl refused " + o.failure();
        return response;
    }

    const CURLcode code = perform(curl, request.cancelled);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    char* content_type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type) {
        response.content_type = content_type;
    }
    if (code != CURLE_OK) {
        if (sink.overflow) {
            response.error = "response larger than " + std::to_string(request.max_body_bytes) + " bytes";
        } else {
            response.error = transfer_error(code, transfer->error_buffer);
        }
    } else if (response.status < 200 || response.status >= 300) {
        response.error = "HTTP " + std::to_string(response.status);
        char* target = nullptr;
        if (redirect_url && response.status >= 300 && response.status < 400 &&
            curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) {
            *redirect_url = target;
        }
    }
    return response;
}

}  // namespace

HttpResponse http_request(const HttpRequest& request) {
    if (!request.follow_redirects || !request.redirect_allowed) return request_once(request, nullptr);
    // Each redirect is asked about before it is followed, within the one
    // time limit of the whole exchange.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.timeout_ms);
    HttpRequest step = request;
    step.follow_redirects = false;
    for (int redirects = 0;; ++redirects) {
        std::string target;
        HttpResponse response = request_once(step, &target);
        if (target.empty()) return response;
        response.body.clear();
        if (redirects == MAX_REDIRECTS) {
            response.error = "too many redirects";
            return response;
        }
        // The rules libcurl keeps when it follows: http(s) only, and a chain
        // that started on https stays on https.
        const bool kept = is_http_url(target) && (!is_https_url(request.url) || is_https_url(target));
        if (!kept || !request.redirect_allowed(step.url, target)) {
            response.error = "redirect refused: its target is not allowed";
            return response;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            response.error = "timed out during redirects";
            return response;
        }
        step.url = target;
        step.timeout_ms = static_cast<long>(left);
        // As libcurl does for 301 to 303: the next request asks, it sends nothing.
        if (response.status <= 303) {
            step.method = "GET";
            step.body.clear();
        }
    }
}

namespace {

// Gathers the body into whole chunks for the receiver. Stops before the
// first byte of an error status, so an error page never reaches it.
struct StreamSink {
    StreamSink(CURL* c, const HttpStreamRequest* r) : curl(c), request(r) {}
    CURL* curl;
    const HttpStreamRequest* request;
    std::string buffer;
    std::uint64_t expected = 0;
    std::uint64_t delivered = 0;
    bool started = false;
    bool error_status = false;
    bool refused = false;

    bool deliver(const char* data, std::size_t size) {
        if (!request->on_chunk(data, size, expected)) {
            refused = true;
            return false;
        }
        delivered += size;
        return true;
    }

    bool flush_full_chunks() {
        const std::size_t chunk = std::max<std::size_t>(1, request->chunk_bytes);
        std::size_t at = 0;
        while (buffer.size() - at >= chunk) {
            if (!deliver(buffer.data() + at, chunk)) return false;
            at += chunk;
        }
        buffer.erase(0, at);
        return true;
    }
};

std::size_t on_stream_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<StreamSink*>(user);
    if (!sink->started) {
        sink->started = true;
        long status = 0;
        curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 400) {
            sink->error_status = true;
            return 0;
        }
        curl_off_t length = -1;
        if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
            sink->expected = static_cast<std::uint64_t>(length);
        }
        sink->buffer.reserve(sink->request->chunk_bytes);
    }
    const std::size_t bytes = size * count;
    sink->buffer.append(data, bytes);
    return sink->flush_full_chunks() ? bytes : 0;
}

}  // namespace

HttpStreamResult http_stream(const HttpStreamRequest& request) {
    HttpStreamResult result;
    if (!request.on_chunk) {
        result.error = "no receiver for the body";
        return result;
    }
    const auto transfer = open_transfer(request.url, true, request.ca_file, request.headers, &result.error);
    if (!transfer) return result;
    CURL* curl = transfer->curl.get();
    StreamSink sink(curl, &request);
    Options& o = transfer->options;
    o.set(CURLOPT_HTTPGET, 1L, "CURLOPT_HTTPGET");
    o.set(CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms, "CURLOPT_CONNECTTIMEOUT_MS");
    o.set(CURLOPT_LOW_SPEED_LIMIT, 1L, "CURLOPT_LOW_SPEED_LIMIT");
    o.set(CURLOPT_LOW_SPEED_TIME, std::max(1L, request.stall_timeout_s), "CURLOPT_LOW_SPEED_TIME");
    o.set(CURLOPT_BUFFERSIZE, static_cast<long>(std::min<std::size_t>(request.chunk_bytes, 512 * 1024)),
          "CURLOPT_BUFFERSIZE");
    o.set(CURLOPT_WRITEFUNCTION, on_stream_data, "CURLOPT_WRITEFUNCTION");
    o.set(CURLOPT_WRITEDATA, &sink, "CURLOPT_WRITEDATA");
    if (!o.failure().empty()) {
        result.error = "libcurl refused " + o.failure();
        return result;
    }

    const CURLcode code = perform(curl, request.cancelled);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    if (result.status >= 400) {
        result.error = "HTTP " + std::to_string(result.status);
    } else if (sink.refused) {
        result.error = "the receiver stopped the transfer";
    } else if (code != CURLE_OK) {
        result.error = transfer_error(code, transfer->error_buffer);
    } else if (result.status < 200 || result.status >= 300) {
        result.error = "HTTP " + std::to_string(result.status);
    } else if (!sink.buffer.empty() && !sink.deliver(sink.buffer.data(), sink.buffer.size())) {
        result.error = "the receiver stopped the transfer";
    }
    result.bytes = sink.delivered;
    return result;
}

}  // namespace tarn
