#include "updater.h"

#include "console.h"
#include "http.h"
#include "installer.h"
#include "version.h"

#include <nlohmann/json.hpp>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <limits>

#ifndef TARN_GITHUB_REPO
#define TARN_GITHUB_REPO ""
#endif
#ifndef TARN_GITHUB_API_URL
#define TARN_GITHUB_API_URL ""
#endif

namespace tarn {

using nlohmann::json;

const char* const GITHUB_REPO = TARN_GITHUB_REPO;
const char* const GITHUB_API = TARN_GITHUB_API_URL "/repos/" TARN_GITHUB_REPO "/releases/latest";

namespace {

std::string strip_v(const std::string& tag) {
    const auto first = tag.find_first_not_of('v');
    return first == std::string::npos ? std::string() : tag.substr(first);
}

// Text of an optional text field; nothing for absent or null; throws for
// anything else.
std::string text_field(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (!it->is_string()) throw UpdateError(std::string("\"") + key + "\" is not text");
    return it->get<std::string>();
}

// A URL that the release record may send us to.
bool trusted_url(const std::string& url) { return is_https_url(url) || is_loopback_url(url); }

std::optional<UpdateInfo> read_release(const json& record, const std::string& os) {
    if (!record.is_object()) throw UpdateError("the answer is not a release record");
    const std::string tag = text_field(record, "tag_name");
    const auto version = _parse_version(tag);
    if (!version) throw UpdateError("invalid version: '" + tag + "'");
    if (!version_is_newer(*version, *_parse_version(APP_VERSION))) return std::nullopt;

    const std::string key = platform_key(os);
    const json* chosen = nullptr;
    if (auto assets = record.find("assets"); assets != record.end() && !assets->is_null()) {
        if (!assets->is_array()) throw UpdateError("\"assets\" is not a list");
        for (const auto& asset : *assets) {
            if (!asset.is_object()) continue;
            if (text_field(asset, "name").find(key) != std::string::npos) {
                chosen = &asset;
                break;
            }
        }
    }
    const std::string url = chosen ? text_field(*chosen, "browser_download_url") : std::string();
    if (url.empty()) {
        console_line("  Update " + tag + " found but no asset for " + key);
        return std::nullopt;
    }
    return UpdateInfo{strip_v(tag), text_field(record, "body"), url, text_field(*chosen, "name"),
                      text_field(*chosen, "digest")};
}

// The expected SHA-256 as lower-case hex; empty when the digest is of
// another kind or absent.
std::string expected_sha256(const std::string& digest) {
    const std::string prefix = "sha256:";
    if (digest.rfind(prefix, 0) != 0) return {};
    std::string hex = digest.substr(prefix.size());
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
        throw UpdateError("the release names a malformed SHA-256 digest: " + digest);
    }
    return hex;
}

}  // namespace

std::optional<Version> _parse_version(const std::string& text) {
    const std::string rest = strip_v(text);
    Version version;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(rest.find('.', start), rest.size());
        const std::string piece = rest.substr(start, end - start);
        if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        std::uint64_t value = 0;
        for (char c : piece) {
            const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
        }
        version.push_back(value);
        if (end == rest.size()) break;
        start = end + 1;
    }
    return version;
}

bool version_is_newer(const Version& candidate, const Version& current) { return current < candidate; }

std::string platform_key(const std::string& os) { return os == "Darwin" ? "macOS" : "Windows"; }

std::optional<UpdateInfo> check_for_update(const UpdateEnvironment& env, const std::function<bool()>& cancelled) {
    try {
        if (!trusted_url(env.release_url)) throw UpdateError("the release URL must use https: " + env.release_url);
        HttpRequest request;
        request.url = env.release_url;
        request.headers = {"Accept: application/vnd.github.v3+json"};
        request.timeout_ms = env.check_timeout_ms;
        request.follow_redirects = true;
        request.ca_file = env.ca_file;
        request.cancelled = cancelled;
        const HttpResponse response = http_request(request);
        if (response.status == 404) return std::nullopt;
        if (!response.ok()) throw UpdateError(response.error);
        const json record = json::parse(response.body, nullptr, false);
        if (record.is_discarded()) throw UpdateError("the answer is not JSON");
        return read_release(record, env.system.os);
    } catch (const std::exception& e) {
        console_line(std::string("  Update check failed: ") + e.what());
        return std::nullopt;
    }
}

std::string download_update(const std::string& url, const ProgressCallback& progress, const std::string& digest,
                            const UpdateEnvironment& env, const std::function<bool()>& cancelled) {
    const QString folder = make_unique_folder(env.system.temp(), "tarn_update_");
    const std::string name = url.substr(url.rfind('/') + 1);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos) {
        throw UpdateError("the download URL names no usable file: " + url);
    }
    if (!trusted_url(url)) throw UpdateError("the download URL must use https: " + url);
    const std::string sha256 = expected_sha256(digest);

    const QString path = QDir(folder).absoluteFilePath(QString::fromStdString(name));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw UpdateError("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::string write_error;
    HttpStreamRequest request;
    request.url = url;
    request.connect_timeout_ms = env.connect_timeout_ms;
    request.stall_timeout_s = env.stall_timeout_s;
    request.ca_file = env.ca_file;
    request.chunk_bytes = 65536;
    request.cancelled = cancelled;
    std::uint64_t written = 0;
    request.on_chunk = [&](const char* data, std::size_t size, std::uint64_t expected) {
        if (file.write(data, static_cast<qint64>(size)) != static_cast<qint64>(size)) {
            write_error = "cannot write " + path.toStdString() + ": " + file.errorString().toStdString();
            return false;
        }
        hash.addData(QByteArrayView(data, static_cast<qsizetype>(size)));
        written += size;
        if (progress && expected > 0) progress(static_cast<int>(written * 100 / expected));
        return true;
    };
    const HttpStreamResult result = http_stream(request);
    file.close();
    if (!write_error.empty()) throw UpdateError(write_error);
    if (!result.ok()) throw UpdateError(result.error);
    if (file.error() != QFileDevice::NoError) {
        throw UpdateError("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
    }
    if (!sha256.empty()) {
        const std::string actual = hash.result().toHex().toStdString();
        if (actual != sha256) {
            QFile::remove(path);
            throw UpdateError("the download does not match the release's SHA-256 digest (expected " + sha256 +
                              ", got " + actual + ")");
        }
    }
    if (progress) progress(100);
    console_line("  Downloaded update: " + path.toStdString() + " (" + std::to_string(written / 1048576) + " MB)");
    return path.toStdString();
}

void cleanup_old_update(const UpdateSystem& system) {
    namespace fs = std::filesystem;
    try {
        if (system.os == "Darwin") {
            const auto bundle = find_running_bundle(system.executable_path());
            if (!bundle) return;
            const fs::path backup = fs::u8path(backup_bundle_path(*bundle).toStdString());
            if (fs::exists(fs::symlink_status(backup))) {
                fs::remove_all(backup);
                console_line("  Cleaned up old app bundle");
            }
        } else if (system.os == "Windows") {
            const fs::path temp = fs::u8path(system.temp().toStdString());
            for (const std::string prefix : {"tarn_update_", "tarn_extract_"}) {
                std::vector<fs::path> folders;
                for (const auto& entry : fs::directory_iterator(temp)) {
                    std::error_code ec;
                    if (entry.is_directory(ec) && !entry.is_symlink(ec) &&
                        entry.path().filename().u8string().rfind(prefix, 0) == 0) {
                        folders.push_back(entry.path());
                    }
                }
                for (const auto& folder : folders) {
                    std::error_code ec;
                    fs::remove_all(folder, ec);  // one that cannot go is skipped
                }
            }
        }
    } catch (...) {
        // Clean-up is a courtesy; the start goes on.
    }
}

}  // namespace tarn
