#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tarn::standin {

// A fault injected for requests of one method (empty: any) on one exact path
// (as sent, with the base path, before percent-decoding), or on every path
// that starts with it.
struct Fault {
    std::string method;
    std::string path;
    int status = 0;                   // 0: answer as usual
    int delay_ms = 0;                 // wait before answering
    std::optional<std::string> body;  // replaces the answer's body
    int times = -1;                   // how often it applies; -1 forever
    bool prefix = false;              // path is a prefix
    std::string location{};           // sent as "Location" ("{origin}" replaced), e.g. with a 302
};

struct RequestRecord {
    std::string method;
    std::string target;  // as sent, e.g. "/prod/speaker/abc"
    std::string body;
    std::string api_key;  // the x-api-key header, "" when absent
    std::string user_agent;
    std::string accept;
};

// A file of the release host.
struct ReleaseAsset {
    std::string bytes;
    bool chunked = false;  // sent without "Content-Length"
    std::string redirect;  // when set, a 302 to this URL ("{origin}" replaced) instead
};

struct SpeakerChange {
    std::string stage_id;
    std::optional<std::string> speaker_uid;      // nothing: cleared
    std::chrono::steady_clock::time_point at{};  // when the request arrived
};

// A small data service that speaks the paths the client uses, from a JSON
// data set:
//   {"events": {id: record}, "stages": {event_id: [stage...]},
//    "current_programs": {stage_id: program_id or null},
//    "programs": {id: record}, "speakers": {uid: record}}
// Text values may contain "{origin}", replaced by the server's origin
// ("http://127.0.0.1:PORT"), so photo URLs can point back at it. Records are
// served with their members in the data set's order. Photos are served from
// memory under "/photos/NAME". State and the request log are on
// "/admin/state"; "/admin/program" and "/admin/fault" change it at run time.
//
// It is also a release host: "/repos/{owner}/{name}/releases/latest" answers
// with the release record set by set_release (any owner and name; 404 while
// there is none), and "/assets/{name}" serves the files added by add_asset.
class StandinServer {
public:
    explicit StandinServer(nlohmann::ordered_json data, std::string base_path = "/prod");
    ~StandinServer();
    StandinServer(const StandinServer&) = delete;
    StandinServer& operator=(const StandinServer&) = delete;

    void add_photo(const std::string& name, std::string bytes, std::string content_type = "image/jpeg");
    // Requests without this x-api-key header are refused with 403.
    void require_api_key(std::string key);

    // Starts serving on 127.0.0.1; port 0 picks a free one. Returns the port,
    // or -1 when it cannot bind. After stop() it may start again (on the same
    // port: a service that went away and came back), with its data, faults
    // and logs as they were.
    int start(int port = 0);
    int start_tls(const std::string& cert_file, const std::string& key_file, int port = 0);
    void stop();

    int port() const { return port_; }
    std::string origin() const;
    std::string url() const;  // origin + base path

    void set_current_program(const std::string& stage_id, std::optional<std::string> program_id);
    // Replaces (or adds) one record of a table of the data set, e.g.
    // ("speakers", uid, record), while the server runs.
    void set_record(const std::string& table, const std::string& key, nlohmann::ordered_json record);
    // The latest release as the REST API returns it: "tag_name", "body",
    // "assets" [{"name", "browser_download_url", "digest"}]; texts may contain
    // "{origin}". Nothing: no release (404).
    void set_release(std::optional<nlohmann::ordered_json> record);
    void add_asset(const std::string& name, ReleaseAsset asset);
    void add_fault(Fault fault);
    void clear_faults();
    void clear_log();

    std::vector<RequestRecord> requests() const;
    std::vector<SpeakerChange> speaker_changes() const;
    std::optional<std::string> active_speaker(const std::string& stage_id) const;
    nlohmann::ordered_json state() const;

private:
    int run(std::unique_ptr<httplib::Server> server, int port);
    void handle(const httplib::Request& req, httplib::Response& res);
    void handle_admin(const std::string& method, const std::vector<std::string>& parts, const httplib::Request& req,
                      httplib::Response& res);
    void handle_service(const std::string& method, const std::vector<std::string>& parts, const httplib::Request& req,
                        httplib::Response& res);
    bool handle_release(const std::vector<std::string>& parts, httplib::Response& res);
    nlohmann::ordered_json with_origin(const nlohmann::ordered_json& value) const;
    void sleep_interruptible(int ms);

    std::string base_path_;
    std::string scheme_ = "http";
    int port_ = -1;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    nlohmann::ordered_json data_;
    std::map<std::string, std::pair<std::string, std::string>> photos_;
    std::string api_key_;
    std::vector<Fault> faults_;
    std::vector<RequestRecord> requests_;
    std::vector<SpeakerChange> changes_;
    std::map<std::string, std::optional<std::string>> active_;
    std::optional<nlohmann::ordered_json> release_;
    std::map<std::string, ReleaseAsset> assets_;

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
};

// Writes a self-signed certificate for 127.0.0.1, localhost and the extra
// host names into dir. Returns false when openssl fails.
bool make_self_signed_cert(const std::string& dir, std::string* cert_file, std::string* key_file,
                           const std::vector<std::string>& extra_names = {});

// Reads a data set file; photos named in its optional "photo_files" member
// ({name: path relative to the file}) are added to the server.
bool load_fixture_file(const std::string& path, nlohmann::ordered_json* data,
                       std::map<std::string, std::string>* photos, std::string* error);

// Reads a release file: {"release": record or null, "asset_files": {name:
// path relative to the file}, "sign": true or false}; an asset's "digest" of
// "sha256:auto" becomes the file's real digest; with "sign", SHA256SUMS of
// the asset files and its signature by the demo key are added as assets.
bool load_release_file(const std::string& path, std::optional<nlohmann::ordered_json>* release,
                       std::map<std::string, std::string>* assets, std::string* error);

// "sha256:" and the lower-case hex SHA-256 of bytes, as the REST API states
// an asset's digest.
std::string sha256_digest(const std::string& bytes);

// A loopback port nobody listens on now, for a peer started next; -1 when
// none could be had.
int free_loopback_port();

}  // namespace tarn::standin
