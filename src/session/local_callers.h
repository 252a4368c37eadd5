#pragma once
// Who may talk to one of the program's small HTTP servers (the feed for live
// graphics, a stage runner's control): the Host must name the server itself,
// so that a name that a web page rebinds to its address reaches nothing; an
// Origin must be a local page, http://localhost or http://127.0.0.1 on any
// port, or one configured; a request without Origin is refused when the
// browser marks it as another site's (an <img> or <script> of a page).
#include <httplib.h>

#include <functional>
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
// method without routes (HEAD would reach the GET routes) gets `refuse`.
void guard_callers(httplib::Server& http, std::function<bool(const httplib::Request&)> own,
                   std::function<void(httplib::Response&)> forbidden,
                   std::function<void(const httplib::Request&, httplib::Response&)> refuse);

}  // namespace tarn
