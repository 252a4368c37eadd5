#pragma once
// Stand-ins of the production's tools that the outputs push to, as their
// documented protocols describe them, on 127.0.0.1:
//   Webhook    any POST; 401 when a required header is missing or wrong
//   Companion  POST /api/custom-variable/NAME/value?value=V (404 for a
//              variable it does not know, when it knows some)
//   vMix       GET /api/?Function=SetText|SetImage&Input=I&SelectedName=F&Value=V
//              (500 for another function or without Input or SelectedName)
//   CasparCG   AMCP lines over TCP: "CG C-L UPDATE N \"DATA\"" answered
//              "202 CG OK", anything else "400 ERROR"
// Each keeps every request it saw and the state the requests left (vMix's
// fields, Companion's variables, CasparCG's template data per layer), and
// can misbehave: refuse everything, hang without answer, or drop the
// connection without answer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn::standin {

enum class PeerKind { Webhook, Companion, Vmix, CasparCg };
enum class PeerMode { Answer, Refuse, Hang, Drop };

struct PeerRequest {
    std::string method;                          // "POST", "GET"; "AMCP" for a command line
    std::string path;                            // decoded, without the query; the line for AMCP
    std::map<std::string, std::string> query;    // decoded
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;                            // AMCP: the unquoted data parameter
    std::chrono::steady_clock::time_point at;
};

class PeerStandin {
public:
    explicit PeerStandin(PeerKind kind);
    ~PeerStandin();
    PeerStandin(const PeerStandin&) = delete;
    PeerStandin& operator=(const PeerStandin&) = delete;

    // Listens on 127.0.0.1 (port 0: any free one); the port, or -1.
    int start(int port = 0);
    void stop();
    int port() const { return port_; }

    void set_mode(PeerMode mode);
    // Webhook: requests without this header (name in any case) are refused.
    void require_header(const std::string& name, const std::string& value);
    // Companion: the custom variables it knows; none: all.
    void set_variables(std::vector<std::string> names);

    std::vector<PeerRequest> requests() const;
    // Until n requests were seen, or the time is up.
    bool wait_for_requests(std::size_t n, int ms = 10000) const;
    // vMix: "Input/Field" → value; Companion: variable → value; CasparCG:
    // "C-L/N" → template data; Webhook: "body" → the last body.
    std::map<std::string, std::string> state() const;
    int connections() const;

private:
    void accept_loop();
    void serve(int fd);
    bool serve_http(int fd, std::string& buffer);
    bool serve_amcp(int fd, std::string& buffer);
    // What the mode makes of a request that came: false to end the connection.
    bool misbehave(int fd);
    void record(PeerRequest request);

    const PeerKind kind_;
    int port_ = -1;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;

    mutable std::mutex mutex_;
    mutable std::condition_variable seen_;
    PeerMode mode_ = PeerMode::Answer;
    std::string header_name_, header_value_;
    std::vector<std::string> variables_;
    std::vector<PeerRequest> requests_;
    std::map<std::string, std::string> state_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
    int connections_ = 0;
};

}  // namespace tarn::standin
