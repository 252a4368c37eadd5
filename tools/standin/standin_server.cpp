#include "standin/standin_server.h"

#include "standin/release_signing.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>

namespace tarn::standin {

using json = nlohmann::ordered_json;

namespace {

// Drops the query, skips the leading '/' and percent-decodes each segment; "/a/b%20c?x=1" gives
// {"a", "b c"}, "/" gives {""}, and "/a/" keeps a trailing empty segment: {"a", ""}.
std::vector<std::string> split_target(const std::string& target) {
    std::string path = target.substr(0, target.find('?'));
    std::vector<std::string> parts;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        parts.push_back(
            QUrl::fromPercentEncoding(QByteArray::fromStdString(path.substr(start, end - start))).toStdString());
        start = end + 1;
    }
    return parts;
}

void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void not_found(httplib::Response& res) { send_json(res, 404, {{"error", "not found"}}); }

// The pointer points into data, so it is only valid while the caller holds mutex_ and nothing
// changes the table; a missing or non-object table counts the same as a missing key.
const json* find_in(const json& data, const char* table, const std::string& key) {
    auto t = data.find(table);
    if (t == data.end() || !t->is_object()) return nullptr;
    auto it = t->find(key);
    return it == t->end() ? nullptr : &*it;
}

}  // namespace

// Trailing slashes are trimmed so that url() does not double them and the base split has no empty
// last segment; "/api/" becomes "/api".
StandinServer::StandinServer(json data, std::string base_path)
    : base_path_(std::move(base_path)), data_(std::move(data)) {
    while (!base_path_.empty() && base_path_.back() == '/') base_path_.pop_back();
}

StandinServer::~StandinServer() { stop(); }

void StandinServer::add_photo(const std::string& name, std::string bytes, std::string content_type) {
    std::lock_guard<std::mutex> lock(mutex_);
    photos_[name] = {std::move(bytes), std::move(content_type)};
}

void StandinServer::require_api_key(std::string key) {
    std::lock_guard<std::mutex> lock(mutex_);
    api_key_ = std::move(key);
}

int StandinServer::start(int port) { return run(std::make_unique<httplib::Server>(), port); }

// An invalid certificate or key returns -1 before binding; scheme_ turns to https before run, so a
// later bind failure still leaves it set.
int StandinServer::start_tls(const std::string& cert_file, const std::string& key_file, int port) {
    auto server = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
    if (!server->is_valid()) return -1;
    scheme_ = "https";
    return run(std::move(server), port);
}

// Each of the five methods is routed by the ".*" pattern to handle, so every URL reaches the same
// dispatcher; port 0 lets the OS pick a free port.
int StandinServer::run(std::unique_ptr<httplib::Server> server, int port) {
    // Catch-all routes: the bodies of PATCH and POST are read before a route
    // handler runs (not before a pre-routing handler).
    auto all = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server->Get(".*", all);
    server->Post(".*", all);
    server->Patch(".*", all);
    server->Delete(".*", all);
    server->Put(".*", all);
    const int bound =
        port == 0 ? server->bind_to_any_port("127.0.0.1") : (server->bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound < 0) return -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Resetting under the lock keeps a server that was stopped earlier from cutting short the
        // delays of this run.
        stopping_ = false;
    }
    port_ = bound;
    server_ = std::move(server);
    // The thread uses a raw pointer; server_ keeps ownership, and stop() joins the thread before
    // the server can be destroyed.
    thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
    // A stop() before the accept loop runs would be lost, so wait for it.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return bound;
}

// Setting stopping_ under the lock before notify_all ensures a sleeping handler sees the flag and
// no wake-up is lost; the null and joinable checks make a second call, or a call without start, do
// nothing.
void StandinServer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

// Before a successful start, port_ is -1.
std::string StandinServer::origin() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
std::string StandinServer::url() const { return origin() + base_path_; }

void StandinServer::set_current_program(const std::string& stage_id, std::optional<std::string> program_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A missing program id is stored as JSON null, which GET stage/ID/program reports as
    // "program_id": null.
    data_["current_programs"][stage_id] = program_id ? json(*program_id) : json(nullptr);
}

void StandinServer::set_record(const std::string& table, const std::string& key, json record) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Creates the table if it is absent and replaces any record with the same key.
    data_[table][key] = std::move(record);
}

void StandinServer::set_release(std::optional<json> record) {
    std::lock_guard<std::mutex> lock(mutex_);
    release_ = std::move(record);
}

void StandinServer::add_asset(const std::string& name, ReleaseAsset asset) {
    std::lock_guard<std::mutex> lock(mutex_);
    assets_[name] = std::move(asset);
}

void StandinServer::add_fault(Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(std::move(fault));
}

void StandinServer::clear_faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

// The active speakers in active_ are kept; only the request and change logs are emptied.
void StandinServer::clear_log() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    changes_.clear();
}

std::vector<RequestRecord> StandinServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<SpeakerChange> StandinServer::speaker_changes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
}

std::optional<std::string> StandinServer::active_speaker(const std::string& stage_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = active_.find(stage_id);
    return it == active_.end() ? std::nullopt : it->second;
}

// Takes a snapshot under the lock: active speakers (null when cleared), the change log, current
// programs (an empty object when none were set) and the logged requests.
json StandinServer::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    json active = json::object();
    for (const auto& [stage, uid] : active_) active[stage] = uid ? json(*uid) : json(nullptr);
    json changes = json::array();
    for (const auto& c : changes_) {
        changes.push_back(
            {{"stage_id", c.stage_id}, {"speaker_uid", c.speaker_uid ? json(*c.speaker_uid) : json(nullptr)}});
    }
    json requests = json::array();
    for (const auto& r : requests_) {
        requests.push_back({{"method", r.method}, {"path", r.target}, {"body", r.body}});
    }
    return {{"active_speakers", active},
            {"speaker_changes", changes},
            {"current_programs", data_.value("current_programs", json::object())},
            {"requests", requests}};
}

// Replaces every "{origin}" in strings, recursing through arrays and objects, and returns other
// values unchanged; "{origin}/assets/x" becomes origin() + "/assets/x".
json StandinServer::with_origin(const json& value) const {
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        const std::string token = "{origin}";
        for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
            text.replace(at, token.size(), origin());
        }
        return text;
    }
    if (value.is_structured()) {
        json copy = value;
        for (auto& item : copy) item = with_origin(item);
        return copy;
    }
    return value;
}

// The wait releases mutex_ while it sleeps and returns early as soon as stopping_ is set.
void StandinServer::sleep_interruptible(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void StandinServer::handle(const httplib::Request& req, httplib::Response& res) {
    const std::string target = req.target;
    const std::string path = target.substr(0, target.find('?'));
    std::optional<Fault> fault;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Traffic under /admin is not logged, so requests() only shows calls to the served API.
        if (path.rfind("/admin/", 0) != 0) {
            requests_.push_back({req.method, target, req.body, req.get_header_value("x-api-key"),
                                 req.get_header_value("User-Agent"), req.get_header_value("Accept")});
        }
        // Faults are tried in the order they were added, and the first match wins; an empty method
        // matches any method, and prefix compares the start of the path. A positive times counts
        // down and removes the fault when it reaches 0, while 0 or less, such as the admin default
        // of -1, never expires; the break right after erase keeps the invalidated iterator from
        // being used.
        for (auto it = faults_.begin(); it != faults_.end(); ++it) {
            const bool matches = it->prefix ? path.rfind(it->path, 0) == 0 : it->path == path;
            if ((it->method.empty() || it->method == req.method) && matches) {
                fault = *it;
                if (it->times > 0 && --it->times == 0) faults_.erase(it);
                break;
            }
        }
    }
    // The delay runs outside the lock, so other requests are served meanwhile.
    if (fault && fault->delay_ms > 0) sleep_interruptible(fault->delay_ms);
    // A fault with neither status nor body only delays and then falls through to normal handling;
    // a body without a status is answered with 200.
    if (fault && (fault->status != 0 || fault->body)) {
        res.status = fault->status != 0 ? fault->status : 200;
        if (!fault->location.empty()) res.set_header("Location", with_origin(fault->location).get<std::string>());
        res.set_content(fault->body.value_or(json{{"error", "injected"}}.dump()), "application/json");
        return;
    }

    std::vector<std::string> parts = split_target(target);
    // Admin routes come before the base-path and API-key checks, so they need neither.
    if (!parts.empty() && parts[0] == "admin") {
        handle_admin(req.method, parts, req, res);
        return;
    }
    // Only a GET of exactly /photos/NAME is served, with the content type given to add_photo.
    if (!parts.empty() && parts[0] == "photos" && parts.size() == 2 && req.method == "GET") {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = photos_.find(parts[1]);
        if (it == photos_.end()) return not_found(res);
        res.set_content(it->second.first, it->second.second.c_str());
        return;
    }
    // Release paths are matched from the root, not under base_path_, and only for GET.
    if (req.method == "GET" && handle_release(parts, res)) return;
    const std::vector<std::string> base = split_target(base_path_.empty() ? "/" : base_path_);
    const std::size_t skip = base_path_.empty() ? 0 : base.size();
    // The request must begin with the base segments; with base "/api", "/api/event/e1" passes and
    // the service sees {"event", "e1"}, while "/event/e1" gets 404.
    if (parts.size() < skip || !std::equal(base.begin(), base.begin() + static_cast<long>(skip), parts.begin())) {
        return not_found(res);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The key is checked only when one is set, and only for service routes.
        if (!api_key_.empty() && req.get_header_value("x-api-key") != api_key_) {
            return send_json(res, 403, {{"message", "Forbidden"}});
        }
    }
    handle_service(req.method, std::vector<std::string>(parts.begin() + static_cast<long>(skip), parts.end()), req,
                   res);
}

void StandinServer::handle_service(const std::string& method, const std::vector<std::string>& p,
                                   const httplib::Request& req, httplib::Response& res) {
    // The lock is held for the whole routing because the lookups return pointers into data_.
    std::unique_lock<std::mutex> lock(mutex_);
    auto lookup = [&](const char* table, const std::string& key) -> const json* { return find_in(data_, table, key); };
    if (method == "GET" && p.size() == 2 && p[0] == "event") {
        if (auto* event = lookup("events", p[1])) return send_json(res, 200, with_origin(*event));
        return not_found(res);
    }
    if (method == "GET" && p.size() == 2 && p[0] == "stages") {
        // Stages need a known event; a known event with no stages entry gives an empty list.
        if (!lookup("events", p[1])) return not_found(res);
        const json* stages = lookup("stages", p[1]);
        return send_json(res, 200, {{"stages", stages ? with_origin(*stages) : json::array()}});
    }
    if (method == "GET" && p.size() == 3 && p[0] == "stage" && p[2] == "program") {
        const json* current = lookup("current_programs", p[1]);
        // An unknown stage is not an error: it answers 200 with a null program_id.
        return send_json(res, 200, {{"program_id", current ? *current : json(nullptr)}});
    }
    if (method == "GET" && p.size() == 2 && p[0] == "program") {
        if (auto* program = lookup("programs", p[1])) return send_json(res, 200, with_origin(*program));
        return not_found(res);
    }
    if (method == "GET" && p.size() == 2 && p[0] == "speaker") {
        if (auto* speaker = lookup("speakers", p[1])) return send_json(res, 200, with_origin(*speaker));
        return not_found(res);
    }
    if (p.size() == 3 && p[0] == "stage" && p[2] == "speaker") {
        if (method == "PATCH") {
            // Parsing with exceptions off turns malformed JSON into a discarded value, which fails
            // the object check and gets 400.
            const json body = json::parse(req.body, nullptr, false);
            if (!body.is_object() || !body.contains("speaker_uid") || !body["speaker_uid"].is_string()) {
                return send_json(res, 400, {{"error", "body must be {\"speaker_uid\": text}"}});
            }
            const std::string uid = body["speaker_uid"].get<std::string>();
            // Only uids present in the speakers table can become active; others get 404 and
            // nothing is recorded.
            if (!lookup("speakers", uid)) return send_json(res, 404, {{"error", "unknown speaker"}});
            active_[p[1]] = uid;
            changes_.push_back({p[1], uid, std::chrono::steady_clock::now()});
            return send_json(res, 200, {{"stage_id", p[1]}, {"speaker_uid", uid}});
        }
        if (method == "DELETE") {
            // Clearing keeps the stage in active_ with no speaker and logs a change whose uid is
            // null.
            active_[p[1]] = std::nullopt;
            changes_.push_back({p[1], std::nullopt, std::chrono::steady_clock::now()});
            return send_json(res, 200, {{"stage_id", p[1]}, {"speaker_uid", nullptr}});
        }
    }
    // Any other method or path, including GET on stage/ID/speaker, ends here with 404.
    lock.unlock();
    not_found(res);
}

// Returns true when it answered the request; false lets handle go on to the base-path routes. Any
// owner and repository name match the latest-release path.
bool StandinServer::handle_release(const std::vector<std::string>& p, httplib::Response& res) {
    if (p.size() == 5 && p[0] == "repos" && p[3] == "releases" && p[4] == "latest") {
        std::lock_guard<std::mutex> lock(mutex_);
        // Without a release record, the answer is 404.
        if (!release_) send_json(res, 404, {{"message", "Not Found"}});
        else send_json(res, 200, with_origin(*release_));
        return true;
    }
    if (p.size() != 2 || p[0] != "assets") return false;
    ReleaseAsset asset;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = assets_.find(p[1]);
        if (it == assets_.end()) {
            not_found(res);
            return true;
        }
        // The asset is copied under the lock so streaming it needs no lock.
        asset = it->second;
    }
    // A redirect wins over chunked and plain bytes; its target may use {origin}.
    if (!asset.redirect.empty()) {
        res.set_redirect(with_origin(asset.redirect).get<std::string>(), 302);
    } else if (asset.chunked) {
        // The shared_ptr keeps the bytes alive after the handler returns, while the library calls
        // the provider with a growing offset. 40000 bytes go out as 16384, 16384 and 7232, then
        // done; an empty asset calls done at once.
        auto bytes = std::make_shared<std::string>(std::move(asset.bytes));
        res.set_chunked_content_provider("application/octet-stream",
                                         [bytes](std::size_t offset, httplib::DataSink& sink) {
                                             const std::size_t n = std::min<std::size_t>(bytes->size() - offset, 16384);
                                             if (n > 0) sink.write(bytes->data() + offset, n);
                                             if (offset + n >= bytes->size()) sink.done();
                                             return true;
                                         });
    } else {
        res.set_content(asset.bytes, "application/octet-stream");
    }
    return true;
}

void StandinServer::handle_admin(const std::string& method, const std::vector<std::string>& p,
                                 const httplib::Request& req, httplib::Response& res) {
    // An empty body counts as {}; malformed JSON becomes a discarded value that the object check
    // below rejects.
    const json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
    // Checked before the body test, so GET state works with any body.
    if (method == "GET" && p.size() == 2 && p[1] == "state") return send_json(res, 200, state());
    if (!body.is_object()) return send_json(res, 400, {{"error", "body must be a JSON object"}});
    if (method == "POST" && p.size() == 2 && p[1] == "program") {
        const std::string stage = body.value("stage_id", "");
        if (stage.empty()) return send_json(res, 400, {{"error", "stage_id missing"}});
        // A program_id that is missing, null or not a string clears the stage's current program.
        const json program = body.value("program_id", json(nullptr));
        set_current_program(
            stage, program.is_string() ? std::optional<std::string>(program.get<std::string>()) : std::nullopt);
        return send_json(res, 200, state());
    }
    if (method == "POST" && p.size() == 2 && p[1] == "fault") {
        Fault fault;
        fault.method = body.value("method", "");
        fault.path = body.value("path", "");
        fault.status = body.value("status", 0);
        fault.delay_ms = body.value("delay_ms", 0);
        if (body.contains("body") && body["body"].is_string()) fault.body = body["body"].get<std::string>();
        // Defaults: a fault without "times" never expires, and one without status and body only
        // delays.
        fault.times = body.value("times", -1);
        fault.prefix = body.value("prefix", false);
        fault.location = body.value("location", "");
        // Every field is read before the check, but a fault without a path is never stored.
        if (fault.path.empty()) return send_json(res, 400, {{"error", "path missing"}});
        add_fault(std::move(fault));
        return send_json(res, 200, {{"ok", true}});
    }
    if (method == "DELETE" && p.size() == 2 && p[1] == "faults") {
        clear_faults();
        return send_json(res, 200, {{"ok", true}});
    }
    not_found(res);
}

bool make_self_signed_cert(const std::string& dir, std::string* cert_file, std::string* key_file,
                           const std::vector<std::string>& extra_names) {
    QString names = "IP:127.0.0.1,DNS:localhost";
    for (const auto& name : extra_names) names += ",DNS:" + QString::fromStdString(name);
    *cert_file = QDir(QString::fromStdString(dir)).filePath("standin-cert.pem").toStdString();
    *key_file = QDir(QString::fromStdString(dir)).filePath("standin-key.pem").toStdString();
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                              "-addext", "subjectAltName=" + names, "-keyout", QString::fromStdString(*key_file),
                              "-out", QString::fromStdString(*cert_file)});
    return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
}

bool load_fixture_file(const std::string& path, json* data, std::map<std::string, std::string>* photos,
                       std::string* error) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        *error = "cannot read " + path;
        return false;
    }
    const QByteArray bytes = file.readAll();
    *data = json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (!data->is_object()) {
        *error = path + " does not hold a JSON object";
        return false;
    }
    const QDir base = QFileInfo(QString::fromStdString(path)).absoluteDir();
    // photo_files maps a photo name to a path relative to the fixture's directory; non-string
    // entries are skipped, and the first unreadable file stops the load, leaving the photos read
    // so far in place.
    if (auto files = data->find("photo_files"); files != data->end() && files->is_object()) {
        for (auto& [name, rel] : files->items()) {
            if (!rel.is_string()) continue;
            QFile photo(base.filePath(QString::fromStdString(rel.get<std::string>())));
            if (!photo.open(QIODevice::ReadOnly)) {
                *error = "cannot read photo " + rel.get<std::string>();
                return false;
            }
            (*photos)[name] = photo.readAll().toStdString();
        }
    }
    return true;
}

std::string sha256_digest(const std::string& bytes) {
    // Gives "sha256:" followed by 64 hex digits.
    return "sha256:" +
           QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

bool load_release_file(const std::string& path, std::optional<json>* release,
                       std::map<std::string, std::string>* assets, std::string* error) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        *error = "cannot read " + path;
        return false;
    }
    const QByteArray bytes = file.readAll();
    json data = json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (!data.is_object()) {
        *error = path + " does not hold a JSON object";
        return false;
    }
    const QDir base = QFileInfo(QString::fromStdString(path)).absoluteDir();
    if (auto files = data.find("asset_files"); files != data.end() && files->is_object()) {
        for (auto& [name, rel] : files->items()) {
            if (!rel.is_string()) continue;
            QFile asset(base.filePath(QString::fromStdString(rel.get<std::string>())));
            if (!asset.open(QIODevice::ReadOnly)) {
                *error = "cannot read asset " + rel.get<std::string>();
                return false;
            }
            (*assets)[name] = asset.readAll().toStdString();
        }
    }
    // A missing or null release clears *release, so the latest-release endpoint answers 404.
    json record = data.value("release", json(nullptr));
    if (record.is_null()) {
        release->reset();
        return true;
    }
    if (auto list = record.find("assets"); list != record.end() && list->is_array()) {
        for (auto& asset : *list) {
            // Only assets whose digest is "sha256:auto" are filled in, using the loaded file with
            // the same name; if no file has that name, the placeholder stays.
            if (!asset.is_object() || asset.value("digest", "") != "sha256:auto") continue;
            auto it = assets->find(asset.value("name", ""));
            if (it != assets->end()) asset["digest"] = sha256_digest(it->second);
        }
    }
    // Signed as the demo release is, with the stand-in's demo key.
    if (data.value("sign", false)) {
        // The sums cover only the asset_files loaded above, because SUMS_NAME and SIGNATURE_NAME
        // are added afterwards and do not list themselves.
        const std::string sums = release_sums_text(*assets);
        (*assets)[SUMS_NAME] = sums;
        (*assets)[SIGNATURE_NAME] = demo_release_key().sign(sums);
        // The assets list is created if the record had none, so signing works for a release with
        // no listed assets.
        if (!record["assets"].is_array()) record["assets"] = json::array();
        for (const char* name : {SUMS_NAME, SIGNATURE_NAME}) {
            record["assets"].push_back(
                {{"name", name}, {"browser_download_url", std::string("{origin}/assets/") + name}});
        }
    }
    *release = std::move(record);
    return true;
}

// Binds port 0 on the loopback address, reads the port the OS chose, then closes the socket; it
// returns -1 if socket, bind or getsockname fails.
int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

}  // namespace tarn::standin
