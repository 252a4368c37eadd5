/*
 * Checks for, fetches and verifies an update. check_for_update asks the release URL for the latest
 * release, and it logs every failure and reports it as no update. download_update first fetches
 * the release's sums file and signature, verifies them with the release key and looks up the
 * package's SHA-256. Only then does it stream the package into a new temporary folder while
 * hashing it, so a package the signed sums do not name is never fetched. cleanup_old_update
 * removes what an earlier update left on macOS and Windows.
 */
#include "update/updater.h"

#include "common/console.h"
#include "common/http.h"
#include "common/version.h"
#include "update/installer.h"
#include "update/release_signature.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>

#ifndef TARN_GITHUB_REPO
#define TARN_GITHUB_REPO ""
#endif
#ifndef TARN_GITHUB_API_URL
#define TARN_GITHUB_API_URL ""
#endif

namespace tarn {

const char* const GITHUB_REPO = TARN_GITHUB_REPO;
// Adjacent literals join at compile time, so the endpoint is the API base, then /repos/, the
// repository and /releases/latest.
const char* const GITHUB_API = TARN_GITHUB_API_URL "/repos/" TARN_GITHUB_REPO "/releases/latest";

namespace {

// A URL that the release record may send us to.
bool trusted_url(const std::string& url) { return is_https_url(url) || is_loopback_url(url); }

}  // namespace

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
        // A missing release record is treated as no update rather than as an error, and nothing is
        // logged.
        if (response.status == 404) return std::nullopt;
        if (!response.ok()) throw UpdateError(response.error);
        return parse_release_record(response.body, env.system.os, env.system.deb_arch);
    } catch (const std::exception& e) {
        // Any failure, including an untrusted URL, ends here as no update, so callers cannot tell
        // a failed check from an empty result.
        console_line(std::string("  Update check failed: ") + e.what());
        return std::nullopt;
    }
}

namespace {

// A small file of the release (the sums, their signature), whole.
std::string fetch_release_file(const std::string& url, std::size_t max_bytes, const UpdateEnvironment& env,
                               const std::function<bool()>& cancelled) {
    if (!trusted_url(url)) throw UpdateError("the release's files must come over https: " + url);
    HttpRequest request;
    request.url = url;
    request.timeout_ms = env.connect_timeout_ms;
    request.follow_redirects = true;
    request.ca_file = env.ca_file;
    // Caps the body: 1 << 20 bytes (1 MiB) for the sums file, 4096 bytes for the signature.
    request.max_body_bytes = max_bytes;
    request.cancelled = cancelled;
    HttpResponse response = http_request(request);
    if (!response.ok()) throw UpdateError(response.error);
    return std::move(response.body);
}

void write_whole_file(const QString& path, const std::string& bytes) {
    QFile file(path);
    // A short write or a failed flush counts as failure, not only a failed open.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) ||
        !file.flush()) {
        throw UpdateError("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
    }
}

}  // namespace

std::string download_update(const UpdateInfo& update, const ProgressCallback& progress, const UpdateEnvironment& env,
                            const std::function<bool()>& cancelled) {
    const std::string& url = update.download_url;
    // Takes what follows the last slash: a URL ending in /v1/app.deb gives app.deb. With no slash,
    // rfind gives npos, which plus one wraps to 0, so the whole URL becomes the name.
    const std::string name = url.substr(url.rfind('/') + 1);
    // Rejects names that would leave the new folder or overwrite the sums and signature files
    // saved beside the package.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos || name == SUMS_ASSET || name == SUMS_SIGNATURE_ASSET) {
        throw UpdateError("the download URL names no usable file: " + url);
    }
    if (!trusted_url(url)) throw UpdateError("the download URL must use https: " + url);
    if (!update.is_signed()) {
        throw UpdateError(std::string("the release is not signed: it has no ") + SUMS_ASSET + " and " +
                          SUMS_SIGNATURE_ASSET);
    }
    // Refused before the package is fetched: only what the release key
    // vouches for is ever installed.
    const std::string sums_text = fetch_release_file(update.sums_url, 1 << 20, env, cancelled);
    const std::string signature = fetch_release_file(update.signature_url, 4096, env, cancelled);
    const ReleaseSums sums = verified_release_sums(sums_text, signature, env.system.release_key);
    const std::string sha256 = sums.of(name);
    if (sha256.empty()) throw UpdateError(std::string("the signed ") + SUMS_ASSET + " does not list " + name);
    // The record's own digest is optional; when present it must agree with the signed sum, or the
    // update is refused as a mismatch before the package is fetched.
    if (!update.digest.empty() && expected_sha256(update.digest) != sha256) {
        throw DigestMismatch("the release record's digest and the signed sums disagree about " + name);
    }

    // A new folder with the tarn_update_ prefix, the one cleanup_old_update looks for on Windows.
    const QString folder = make_unique_folder(env.system.temp(), "tarn_update_");
    const QString path = QDir(folder).absoluteFilePath(QString::fromStdString(name));
    write_whole_file(QDir(folder).filePath(SUMS_ASSET), sums_text);
    write_whole_file(QDir(folder).filePath(SUMS_SIGNATURE_ASSET), signature);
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
    // Returning false stops the stream, and write_error records why, so the file error is reported
    // rather than the stream's.
    request.on_chunk = [&](const char* data, std::size_t size, std::uint64_t expected) {
        if (file.write(data, static_cast<qint64>(size)) != static_cast<qint64>(size)) {
            write_error = "cannot write " + path.toStdString() + ": " + file.errorString().toStdString();
            return false;
        }
        hash.addData(QByteArrayView(data, static_cast<qsizetype>(size)));
        written += size;
        // Percent of the announced size: 3 MiB written of 12 MiB gives 25. With no announced size
        // (expected 0), nothing is reported until the final 100.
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
    // toHex yields lowercase hex, which is compared as a string with the signed sum.
    const std::string actual = hash.result().toHex().toStdString();
    if (actual != sha256) {
        // Only the package is removed; the folder and the sums files written beside it stay.
        QFile::remove(path);
        throw DigestMismatch("the download does not match the release's signed SHA-256 (expected " + sha256 + ", got " +
                             actual + ")");
    }
    if (progress) progress(100);
    // Whole mebibytes, rounded down: 5,000,000 bytes are logged as 4 MB.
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
            // symlink_status counts a link as present even when its target is gone, and remove_all
            // then removes the link itself.
            if (fs::exists(fs::symlink_status(backup))) {
                fs::remove_all(backup);
                console_line("  Cleaned up old app bundle");
            }
        } else if (system.os == "Windows") {
            const fs::path temp = fs::u8path(system.temp().toStdString());
            for (const std::string prefix : {"tarn_update_", "tarn_extract_"}) {
                // Matching folders are collected first and removed after the listing ends, so the
                // directory does not change while it is iterated. Symbolic links are left alone.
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
