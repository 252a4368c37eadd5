#pragma once
// Who may talk to one of the program's small HTTP servers (the feed for live
// graphics, a stage runner's control): the Host must name the server itself,
// so that a name that a web page rebinds to its address reaches nothing; an
// Origin must be a local page, http://localhost or http://127.0.0.1 on any
// port, or one configured; a request without Origin is refused when the
// browser marks it as another site's (an <img> or <script> of a page).
#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarn {

// An origin as the checks compare it: lower case, no trailing slash.
std::string origin_key(std::string origin);

// `port` is the server's; `origins` are further page origins as origin_key
// gives them ("https://host", or "https://host:*" for any port); `hosts` are
// further names of the server besides 127.0.0.1 and localhost (lower case),
// taken with the port, or alone when the port is `bare_port` (the scheme's
// own).
bool own_caller(const httplib::Request& req, int port, const std::vector<std::string>& origins,
                const std::vector<std::string>& hosts = {}, int bare_port = 80);

// Puts the check in front of every route: a caller that is not ours gets
// `forbidden`, a page's Origin is allowed back on what is answered, and a
// method without routes (HEAD would reach the GET routes) gets `refuse`, as
// does every path the routes added before did not take.
void guard_callers(httplib::Server& http, std::function<bool(const httplib::Request&)> own,
                   std::function<void(httplib::Response&)> forbidden,
                   std::function<void(const httplib::Request&, httplib::Response&)> refuse);

// A state that server-sent event streams follow: each change raises the
// version and wakes them; a stop ends them. `mutex` guards these fields and
// whatever the owner adds.
struct StreamBoard {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned long long version = 0;
    bool stopping = false;
    int streams = 0;
};

// One event stream of the board: "retry" and the current state at once,
// then an event per new version and a comment line after heartbeat_ms of
// quiet, until the board stops. `data` gives the state's text and runs under
// the board's lock; beyond max_streams the request gets `full` instead.
void serve_event_stream(const std::shared_ptr<StreamBoard>& board, httplib::Response& res, int max_streams,
                        int heartbeat_ms, std::function<std::string()> data,
                        const std::function<void(httplib::Response&)>& full);

}  // namespace tarn
