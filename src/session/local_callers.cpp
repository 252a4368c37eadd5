#include "session/local_callers.h"

#include <algorithm>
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
    http.set_pre_routing_handler([own = std::move(own), forbidden = std::move(forbidden), refuse = std::move(refuse)](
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
}

}  // namespace tarn
