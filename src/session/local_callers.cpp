#include "session/local_callers.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <cctype>

namespace tarn {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool all_digits(const std::string& text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "host" or "host:port" against one of the server's names on exactly its port.
bool own_host(const std::string& host, int port, const std::vector<std::string>& names, int bare_port) {
    const std::string h = lower(host);
    const auto matches = [&](const std::string& name) {
        return h == name + ":" + std::to_string(port) || (port == bare_port && h == name);
    };
    for (const char* name : {"127.0.0.1", "localhost"})
        if (matches(name)) return true;
    return std::any_of(names.begin(), names.end(), matches);
}

// `origin` is `pattern`, or `pattern` ends in ":*" and origin is its
// scheme and host with any port or none.
bool origin_matches(const std::string& origin, const std::string& pattern) {
    if (origin == pattern) return true;
    if (pattern.size() < 2 || pattern.compare(pattern.size() - 2, 2, ":*") != 0) return false;
    const std::string base = pattern.substr(0, pattern.size() - 2);
    if (origin == base) return true;
    return origin.size() > base.size() + 1 && origin.compare(0, base.size(), base) == 0 && origin[base.size()] == ':' &&
           all_digits(origin.substr(base.size() + 1));
}

bool allowed_origin(const std::string& origin, const std::vector<std::string>& extra) {
    const std::string key = origin_key(origin);
    if (key == "null") return true;
    for (const char* local : {"http://localhost:*", "http://127.0.0.1:*"})
        if (origin_matches(key, local)) return true;
    return std::any_of(extra.begin(), extra.end(), [&](const std::string& p) { return origin_matches(key, p); });
}

}  // namespace

std::string origin_key(std::string origin) {
    origin = lower(origin);
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin;
}

bool own_caller(const httplib::Request& req, int port, const std::vector<std::string>& origins,
                const std::vector<std::string>& hosts, int bare_port) {
    if (req.get_header_value_count("Host") != 1 || !own_host(req.get_header_value("Host"), port, hosts, bare_port)) {
        return false;
    }
    const std::size_t count = req.get_header_value_count("Origin");
    if (count > 1) return false;
    if (count == 1) return allowed_origin(req.get_header_value("Origin"), origins);
    // Browsers leave the Origin out of another site's plain loads (an image,
    // a script) but say where they come from.
    const std::string site = lower(req.get_header_value("Sec-Fetch-Site"));
    return site.empty() || site == "none" || site == "same-origin";
}

void guard_callers(httplib::Server& http, std::function<bool(const httplib::Request&)> own,
                   std::function<void(httplib::Response&)> forbidden,
                   std::function<void(const httplib::Request&, httplib::Response&)> refuse) {
    http.set_pre_routing_handler([own = std::move(own), forbidden = std::move(forbidden), refuse](
                                     const httplib::Request& req, httplib::Response& res) {
        if (!own(req)) {
            forbidden(res);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.has_header("Origin")) {
            res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
            res.set_header("Vary", "Origin");
        }
        for (const char* routed : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
            if (req.method == routed) return httplib::Server::HandlerResponse::Unhandled;
        refuse(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    // What the routes before did not take. Routes for the methods with a body
    // too: the library reads it before they run, so a kept-alive connection
    // stays in step.
    http.Get(".*", refuse);
    http.Post(".*", refuse);
    http.Put(".*", refuse);
    http.Patch(".*", refuse);
    http.Delete(".*", refuse);
    http.Options(".*", refuse);
}

void serve_event_stream(const std::shared_ptr<StreamBoard>& board, httplib::Response& res, int max_streams,
                        int heartbeat_ms, std::function<std::string()> data,
                        const std::function<void(httplib::Response&)>& full) {
    {
        std::lock_guard<std::mutex> lock(board->mutex);
        if (board->streams >= max_streams) return full(res);
        ++board->streams;
    }
    // Exactly this type: the library compresses any other text type for a
    // client that accepts it, and the compressor would hold the events back.
    constexpr const char* EVENT_STREAM_TYPE = "text/event-stream";
    constexpr int RETRY_MS = 2000;
    // The version last sent to this client; none before the first event.
    auto sent = std::make_shared<std::optional<unsigned long long>>();
    res.set_chunked_content_provider(
        EVENT_STREAM_TYPE,
        [board, sent, heartbeat_ms, data = std::move(data)](size_t, httplib::DataSink& sink) {
            std::string text;
            {
                std::unique_lock<std::mutex> lock(board->mutex);
                if (*sent) {
                    board->changed.wait_for(lock, std::chrono::milliseconds(heartbeat_ms),
                                            [&] { return board->stopping || board->version != **sent; });
                } else {
                    text = "retry: " + std::to_string(RETRY_MS) + "\n";
                }
                if (board->stopping) return false;
                if (!*sent || board->version != **sent) {
                    text += "id: " + std::to_string(board->version) + "\ndata: " + data() + "\n\n";
                    *sent = board->version;
                } else {
                    text = ": still here\n\n";
                }
            }
            return sink.write(text.data(), text.size());
        },
        [board](bool) {
            std::lock_guard<std::mutex> lock(board->mutex);
            --board->streams;
        });
}

}  // namespace tarn
