#pragma once
// Fixtures of the update tests: ZIP archives written with libzip, a system
// that records the tools and starts it is asked for, and the release host.
#include "standin/demo_data.h"
#include "standin/release_signing.h"
#include "support/standin_fixture.h"
#include "support/test_support.h"
#include "update/update_system.h"
#include "update/updater.h"

#include <zip.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn::test {

struct ZipEntry {
    enum Kind { File, Dir, Link };
    std::string name;
    std::string data;  // a link's target
    Kind kind = File;
    unsigned mode = 0644;
};

inline void make_zip(const QString& path, const std::vector<ZipEntry>& entries) {
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("cannot create " + path.toStdString());
    for (const auto& e : entries) {
        zip_int64_t index;
        unsigned type = 0100000;
        if (e.kind == ZipEntry::Dir) {
            index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8);
            type = 0040000;
        } else {
            zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
            index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (e.kind == ZipEntry::Link) type = 0120000;
        }
        if (index < 0) throw std::runtime_error("cannot add " + e.name + ": " + zip_strerror(archive));
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         (type | e.mode) << 16);
    }
    if (zip_close(archive) != 0) throw std::runtime_error("cannot write " + path.toStdString());
}

// The tests' own release key pair, made once per test program; never the
// release key.
inline const standin::ReleaseKeyPair& release_key() {
    static const standin::ReleaseKeyPair key = standin::ReleaseKeyPair::generate();
    return key;
}

// What a Windows package's SHA256SUMS lists for its files, by name and
// bytes: every file of its application folder (its first top-level folder
// in name order, else its top) as "<package>/<path in the folder>".
inline std::map<std::string, std::string> windows_listing(const std::string& package,
                                                          const std::vector<ZipEntry>& entries) {
    std::string top;
    for (const auto& e : entries) {
        const auto slash = e.name.find('/');
        if (slash != std::string::npos && (top.empty() || e.name.substr(0, slash) < top)) top = e.name.substr(0, slash);
    }
    std::map<std::string, std::string> listing;
    for (const auto& e : entries) {
        if (e.kind != ZipEntry::File) continue;
        if (!top.empty() && e.name.rfind(top + "/", 0) != 0) continue;
        listing[package + "/" + (top.empty() ? e.name : e.name.substr(top.size() + 1))] = e.data;
    }
    return listing;
}

// Writes SHA256SUMS and its signature beside the package, listing the
// package and `more` (name to bytes), signed with `key`.
inline void sign_beside(const QString& package, const std::map<std::string, std::string>& more = {},
                        const standin::ReleaseKeyPair& key = release_key()) {
    std::map<std::string, std::string> files = more;
    files[QFileInfo(package).fileName().toStdString()] = read_file(package);
    const std::string sums = standin::release_sums_text(files);
    const QDir folder = QFileInfo(package).dir();
    write_file(folder.filePath(standin::SUMS_NAME), sums);
    write_file(folder.filePath(standin::SIGNATURE_NAME), key.sign(sums));
}

// On the release host: SHA256SUMS of `files` and its signature by `key`.
inline void sign_on_host(standin::StandinServer& host, const std::map<std::string, std::string>& files,
                         const standin::ReleaseKeyPair& key = release_key()) {
    const std::string sums = standin::release_sums_text(files);
    standin::ReleaseAsset text, signature;
    text.bytes = sums;
    signature.bytes = key.sign(sums);
    host.add_asset(standin::SUMS_NAME, text);
    host.add_asset(standin::SIGNATURE_NAME, signature);
}

// An update to the host's asset `name`, with the host's sums and signature.
inline UpdateInfo signed_update(const standin::StandinServer& host, const std::string& name,
                                const std::string& digest = {}) {
    UpdateInfo info;
    info.version = "1.8.0";
    info.download_url = host.origin() + "/assets/" + name;
    info.asset_name = name;
    info.digest = digest;
    info.sums_url = host.origin() + "/assets/" + standin::SUMS_NAME;
    info.signature_url = host.origin() + "/assets/" + standin::SIGNATURE_NAME;
    return info;
}

// Answers tool calls from a script and records every call and start.
class FakeSystem {
public:
    using Answer =
        std::function<std::optional<ToolResult>(const std::string& program, const std::vector<std::string>& args)>;
    Answer answer = [](const std::string&, const std::vector<std::string>&) { return ToolResult{"", "", 0}; };
    std::vector<std::string> calls;  // "program arg..."
    std::vector<QString> started;    // programs and scripts started, with their arguments

    UpdateSystem system(const std::string& os, const QString& temp, const QString& executable) {
        UpdateSystem s;
        s.os = os;
        s.release_key = release_key().public_hex;
        s.deb_arch = "amd64";
        s.temp_dir = temp;
        s.executable_path = [executable] { return executable; };
        s.system_folder = [] { return QString("C:\\Windows\\System32"); };
        s.run = [this](const std::string& program, const std::vector<std::string>& args, int) {
            std::string call = program;
            for (const auto& a : args) call += " " + a;
            calls.push_back(call);
            return answer(program, args);
        };
        s.start_session = [this](const QString& program) { started.push_back(program); };
        s.start_script = [this](const QString& script) { started.push_back(script); };
        return s;
    }
};

// The real dpkg-deb, which reads packages here as on an operator's machine;
// every other tool is missing, so that no test reaches polkit or the desktop.
inline std::optional<ToolResult> only_dpkg_deb(const std::string& program, const std::vector<std::string>& args) {
    if (program != "/usr/bin/dpkg-deb") return std::nullopt;
    return run_command(program, args, 30000);
}

// The Debian package of a release of this program, for this machine.
inline std::string debian_package(const std::string& version = "1.8.0", const std::string& arch = "amd64",
                                  const std::string& name = "tarn-speaker-detection") {
    return standin::make_debian_package(name, version, arch);
}

// The release host on a loopback port; an environment that asks it.
inline std::unique_ptr<standin::StandinServer> start_release_host() { return start_standin(nlohmann::json::object()); }

inline UpdateEnvironment env_for(const standin::StandinServer& host, const QString& temp,
                                 const std::string& os = "Linux") {
    UpdateEnvironment env;
    env.release_url = host.origin() + "/repos/tarn/test/releases/latest";
    env.system.os = os;
    env.system.release_key = release_key().public_hex;
    env.system.deb_arch = "amd64";
    env.system.temp_dir = temp;
    env.system.run = [](const std::string& program, const std::vector<std::string>& args, int) {
        return only_dpkg_deb(program, args);
    };
    env.system.start_session = [](const QString& program) {
        throw UpdateError("no start in tests: " + program.toStdString());
    };
    return env;
}

inline standin::ReleaseAsset asset_of(std::string bytes, bool chunked = false) {
    standin::ReleaseAsset a;
    a.bytes = std::move(bytes);
    a.chunked = chunked;
    return a;
}

// The Debian package of this machine as a release names it.
inline const char* const DEB_ASSET = "tarn-speaker-detection_1.8.0_amd64.deb";

// The record's entries of the release's sums and their signature.
inline nlohmann::json sums_assets() {
    nlohmann::json list = nlohmann::json::array();
    for (const char* name : {standin::SUMS_NAME, standin::SIGNATURE_NAME}) {
        list.push_back({{"name", name}, {"browser_download_url", std::string("{origin}/assets/") + name}});
    }
    return list;
}

// A release `version` whose asset for Linux on amd64 holds bytes, with their
// digest, beside a Windows package that Linux must never take; signed with
// the tests' key.
inline void serve_release(standin::StandinServer& host, const std::string& bytes, const std::string& body = "Neu",
                          bool chunked = false, const std::string& version = "1.8.0") {
    const std::string deb = "tarn-speaker-detection_" + version + "_amd64.deb";
    const std::string windows = "tarn-" + version + "-Windows.zip";
    host.add_asset(deb, asset_of(bytes, chunked));
    host.add_asset(windows, asset_of("windows"));
    sign_on_host(host, {{deb, bytes}, {windows, "windows"}});
    nlohmann::json assets = {
        {{"name", windows},
         {"browser_download_url", "{origin}/assets/" + windows},
         {"digest", standin::sha256_digest("windows")}},
        {{"name", deb}, {"browser_download_url", "{origin}/assets/" + deb}, {"digest", standin::sha256_digest(bytes)}}};
    for (const auto& a : sums_assets()) assets.push_back(a);
    host.set_release(nlohmann::json{{"tag_name", "v" + version}, {"body", body}, {"assets", assets}});
}

}  // namespace tarn::test
