#include "standin/peer_standins.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tarn::standin {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string percent_decode(const std::string& s, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (s[i] == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

std::map<std::string, std::string> parse_query(const std::string& q) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start <= q.size() && !q.empty()) {
        const std::size_t end = std::min(q.find('&', start), q.size());
        const std::string pair = q.substr(start, end - start);
        const std::size_t eq = pair.find('=');
        if (!pair.empty()) {
            out[percent_decode(pair.substr(0, eq), true)] =
                eq == std::string::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
        }
        start = end + 1;
    }
    return out;
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string http_answer(int status, const std::string& body) {
    const char* reason = status == 200   ? "OK"
                         : status == 401 ? "Unauthorized"
                         : status == 404 ? "Not Found"
                         : status == 503 ? "Service Unavailable"
                                         : "Internal Server Error";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The AMCP parameter in quotes at the start of s, unescaped; false when s
// holds none.
bool amcp_unquote(const std::string& s, std::string* out) {
    if (s.empty() || s[0] != '"') return false;
    out->clear();
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char c = s[++i];
            *out += c == 'n' ? '\n' : c;
        } else if (s[i] == '"') {
            return i + 1 == s.size();
        } else {
            *out += s[i];
        }
    }
    return false;
}

}  // namespace

PeerStandin::PeerStandin(PeerKind kind) : kind_(kind) {}

PeerStandin::~PeerStandin() { stop(); }

int PeerStandin::start(int port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::pipe(wake_) != 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        return -1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    stopping_ = false;
    acceptor_ = std::thread([this] { accept_loop(); });
    return port_;
}

void PeerStandin::stop() {
    if (listen_fd_ < 0) return;
    stopping_ = true;
    const char byte = 0;
    if (::write(wake_[1], &byte, 1) < 0) {
        // the acceptor polls with a time-out as well
    }
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    listen_fd_ = -1;
}

void PeerStandin::accept_loop() {
    while (!stopping_) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, 200) <= 0 || !(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        ++connections_;
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void PeerStandin::serve(int fd) {
    std::string buffer;
    bool open = true;
    while (open && !stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        open = kind_ == PeerKind::CasparCg ? serve_amcp(fd, buffer) : serve_http(fd, buffer);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
}

bool PeerStandin::misbehave(int fd) {
    PeerMode mode;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mode = mode_;
    }
    if (mode == PeerMode::Drop) return false;
    if (mode == PeerMode::Hang) {
        // No answer, until the client gives up or the stand-in stops.
        while (!stopping_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char chunk[512];
            if (::recv(fd, chunk, sizeof chunk, 0) <= 0) return false;
        }
        return false;
    }
    return true;
}

bool PeerStandin::serve_http(int fd, std::string& buffer) {
    for (;;) {
        const std::size_t head_end = buffer.find("\r\n\r\n");
        if (head_end == std::string::npos) return true;
        PeerRequest request;
        request.at = std::chrono::steady_clock::now();
        std::size_t line_end = buffer.find("\r\n");
        const std::string line = buffer.substr(0, line_end);
        const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        if (sp1 == std::string::npos || sp2 <= sp1) return false;
        request.method = line.substr(0, sp1);
        const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end + 2;
        while (pos < head_end) {
            const std::size_t end = buffer.find("\r\n", pos);
            const std::string header = buffer.substr(pos, end - pos);
            const std::size_t colon = header.find(':');
            if (colon != std::string::npos) {
                std::string value = header.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                request.headers[lower(header.substr(0, colon))] = value;
            }
            pos = end + 2;
        }
        const auto length = request.headers.find("content-length");
        const std::size_t body_size = length == request.headers.end() ? 0 : std::stoul(length->second);
        if (buffer.size() < head_end + 4 + body_size) return true;
        request.body = buffer.substr(head_end + 4, body_size);
        buffer.erase(0, head_end + 4 + body_size);
        const std::size_t q = target.find('?');
        request.path = percent_decode(target.substr(0, q), false);
        if (q != std::string::npos) request.query = parse_query(target.substr(q + 1));

        record(request);
        if (!misbehave(fd)) return false;

        int status = 200;
        std::string body = "OK";
        std::lock_guard<std::mutex> lock(mutex_);
        if (mode_ == PeerMode::Refuse) {
            status = 503;
            body = "refused";
        } else if (kind_ == PeerKind::Webhook) {
            const auto h = request.headers.find(lower(header_name_));
            if (!header_name_.empty() && (h == request.headers.end() || h->second != header_value_)) {
                status = 401;
                body = "secret missing";
            } else {
                state_["body"] = request.body;
            }
        } else if (kind_ == PeerKind::Companion) {
            const std::string prefix = "/api/custom-variable/", suffix = "/value";
            const bool shaped = request.method == "POST" && request.path.rfind(prefix, 0) == 0 &&
                                request.path.size() > prefix.size() + suffix.size() &&
                                request.path.compare(request.path.size() - suffix.size(), suffix.size(), suffix) == 0;
            const std::string name =
                shaped ? request.path.substr(prefix.size(), request.path.size() - prefix.size() - suffix.size()) : "";
            const bool known =
                variables_.empty() || std::find(variables_.begin(), variables_.end(), name) != variables_.end();
            if (!shaped || !known || !request.query.count("value")) {
                status = 404;
                body = "Not found";
            } else {
                state_[name] = request.query["value"];
            }
        } else if (kind_ == PeerKind::Vmix) {
            const std::string function = request.query["Function"];
            if (request.path != "/api/" || (function != "SetText" && function != "SetImage") ||
                request.query["Input"].empty() || request.query["SelectedName"].empty()) {
                status = 500;
                body = "Function not found";
            } else {
                state_[request.query["Input"] + "/" + request.query["SelectedName"]] = request.query["Value"];
                body = "Function completed successfully.";
            }
        }
        if (!send_all(fd, http_answer(status, body))) return false;
    }
}

bool PeerStandin::serve_amcp(int fd, std::string& buffer) {
    for (;;) {
        const std::size_t end = buffer.find("\r\n");
        if (end == std::string::npos) return true;
        PeerRequest request;
        request.at = std::chrono::steady_clock::now();
        request.method = "AMCP";
        request.path = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        // CG C-L UPDATE N "DATA"
        const std::string& line = request.path;
        char layer[64] = {0};
        int cg_layer = -1, consumed = 0;
        const bool shaped = std::sscanf(line.c_str(), "CG %63s UPDATE %d %n", layer, &cg_layer, &consumed) == 2 &&
                            consumed > 0 &&
                            amcp_unquote(line.substr(static_cast<std::size_t>(consumed)), &request.body);
        record(request);
        if (!misbehave(fd)) return false;
        std::string answer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (mode_ == PeerMode::Refuse) {
                answer = "404 CG ERROR\r\n";
            } else if (!shaped || std::strchr(layer, '-') == nullptr) {
                answer = "400 ERROR\r\n";
            } else {
                state_[std::string(layer) + "/" + std::to_string(cg_layer)] = request.body;
                answer = "202 CG OK\r\n";
            }
        }
        if (!send_all(fd, answer)) return false;
    }
}

void PeerStandin::record(PeerRequest request) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(request));
    seen_.notify_all();
}

void PeerStandin::set_mode(PeerMode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
}

void PeerStandin::require_header(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    header_name_ = name;
    header_value_ = value;
}

void PeerStandin::set_variables(std::vector<std::string> names) {
    std::lock_guard<std::mutex> lock(mutex_);
    variables_ = std::move(names);
}

std::vector<PeerRequest> PeerStandin::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool PeerStandin::wait_for_requests(std::size_t n, int ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return seen_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return requests_.size() >= n; });
}

std::map<std::string, std::string> PeerStandin::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

int PeerStandin::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

}  // namespace tarn::standin
