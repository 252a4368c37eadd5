#include "common/http.h"
#include "support/test_support.h"
#include "update/installer.h"
#include "update/release_signature.h"
#include "update/updater.h"
#include "update_fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include <filesystem>

using namespace tarn;
using nlohmann::json;

namespace {

std::string text_of(const QString& path) { return test::read_file(path); }

// Each byte is (i * 7919) mod 251, so the content is the same on every run yet not one repeated
// byte: byte 1 is 7919 - 31 * 251 = 138.
std::string bytes_of(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) % 251);
    return bytes;
}

}  // namespace

TEST(UpdateVersion, ParseAndCompare) {
    struct Parse {
        const char* text;
        std::optional<Version> version;
    };
    // A leading lower-case v is dropped, more than once as in vv2, and leading zeros are allowed;
    // an upper-case V, an empty part, a suffix, a space or a part too large for the number type
    // all give no version.
    const Parse parses[] = {
        {"1.7.0", Version{1, 7, 0}}, {"v1.7.0", Version{1, 7, 0}},
        {"vv2", Version{2}},         {"1.10.0", Version{1, 10, 0}},
        {"01.002", Version{1, 2}},   {"1.8.0-beta", std::nullopt},
        {"", std::nullopt},          {"v", std::nullopt},
        {"1..0", std::nullopt},      {"1.7.", std::nullopt},
        {"V1.7", std::nullopt},      {"1.x", std::nullopt},
        {" 1.7", std::nullopt},      {"99999999999999999999.0", std::nullopt},
    };
    for (const auto& p : parses) EXPECT_EQ(_parse_version(p.text), p.version) << '"' << p.text << '"';

    struct Compare {
        const char* candidate;
        const char* current;
        bool newer;
    };
    const Compare compares[] = {
        {"1.7.0", "1.7.0", false}, {"v1.7.0", "1.7.0", false}, {"1.7", "1.7.0", false}, {"1.7.0.1", "1.7.0", true},
        {"1.10.0", "1.9.0", true}, {"1.9.0", "1.10.0", false}, {"2", "1.99.99", true},  {"1.6.9", "1.7.0", false},
    };
    for (const auto& c : compares) {
        // Every string here parses, so dereferencing the optional is sound; parts are compared as
        // numbers, so 1.10.0 is newer than 1.9.0, and 2 beats 1.99.99 on its first part alone.
        EXPECT_EQ(version_is_newer(*_parse_version(c.candidate), *_parse_version(c.current)), c.newer)
            << c.candidate << " against " << c.current;
    }
}

// The current version is 1.7.0, as the user agent checked at the end shows; a release counts only
// if its tag is newer and it has an asset for the system.
TEST(UpdateCheck, ReleaseRecordsAgainstTheReleaseHost) {
    auto host = test::start_release_host();
    const json win = {{"name", "tarn-1.8.0-Windows.zip"},
                      {"browser_download_url", "https://dl.example/w.zip"},
                      {"digest", "sha256:ab"}};
    // Has no digest, so a record that picks it carries an empty one.
    const json mac = {{"name", "tarn-1.8.0-macOS.zip"}, {"browser_download_url", "https://dl.example/m.zip"}};
    const json deb = {{"name", "tarn-speaker-detection_1.8.0_amd64.deb"},
                      {"browser_download_url", "https://dl.example/amd64.deb"},
                      {"digest", "sha256:cd"}};
    const json deb_arm = {{"name", "tarn-speaker-detection_1.8.0_arm64.deb"},
                          {"browser_download_url", "https://dl.example/arm64.deb"}};
    // Also contains _amd64.deb but ends in .asc, so the Linux choice must go by the name's end and
    // not by a substring.
    const json deb_named_amd64 = {{"name", "tarn-speaker-detection_1.8.0_amd64.deb.asc"},
                                  {"browser_download_url", "https://dl.example/amd64.deb.asc"}};
    struct Case {
        const char* what;
        std::optional<json> release;  // nothing: 404
        std::string os;
        std::optional<UpdateInfo> expected;
        std::string console;  // expected start of the console output
    };
    // Asset names are matched case-sensitively by the system's suffix (-Windows.zip, -macOS.zip,
    // _amd64.deb), the first match in the list wins, and the version is stored without its v while
    // the no-asset message quotes the tag as written; a 404 is no update and prints nothing.
    const Case cases[] = {
        {"no release", std::nullopt, "Windows", std::nullopt, ""},
        {"newer", json{{"tag_name", "v1.8.0"}, {"body", "Notes"}, {"assets", {mac, win}}}, "Windows",
         UpdateInfo{"1.8.0", "Notes", "https://dl.example/w.zip", "tarn-1.8.0-Windows.zip", "sha256:ab"}, ""},
        {"newer for macOS", json{{"tag_name", "1.8.0"}, {"assets", {win, mac}}}, "Darwin",
         UpdateInfo{"1.8.0", "", "https://dl.example/m.zip", "tarn-1.8.0-macOS.zip", ""}, ""},
        {"Linux takes the Debian package of its architecture",
         json{{"tag_name", "1.8.0"}, {"assets", {win, deb_arm, deb_named_amd64, deb}}}, "Linux",
         UpdateInfo{"1.8.0", "", "https://dl.example/amd64.deb", "tarn-speaker-detection_1.8.0_amd64.deb", "sha256:cd"},
         ""},
        {"Linux never takes another system's package", json{{"tag_name", "1.8.0"}, {"assets", {mac, win, deb_arm}}},
         "Linux", std::nullopt, "  Update 1.8.0 found but no asset for _amd64.deb\n"},
        {"a system no package serves", json{{"tag_name", "1.8.0"}, {"assets", {mac, win, deb}}}, "FreeBSD",
         std::nullopt, "  Update 1.8.0 found but no asset for FreeBSD\n"},
        {"same", json{{"tag_name", "v1.7.0"}, {"assets", {win}}}, "Windows", std::nullopt, ""},
        {"same, bare", json{{"tag_name", "1.7.0"}, {"assets", {win}}}, "Windows", std::nullopt, ""},
        {"shorter is older", json{{"tag_name", "1.7"}, {"assets", {win}}}, "Windows", std::nullopt, ""},
        {"longer is newer", json{{"tag_name", "1.7.0.1"}, {"assets", {win}}}, "Windows",
         UpdateInfo{"1.7.0.1", "", "https://dl.example/w.zip", "tarn-1.8.0-Windows.zip", "sha256:ab"}, ""},
        {"suffix", json{{"tag_name", "1.8.0-beta"}, {"assets", {win}}}, "Windows", std::nullopt,
         "  Update check failed: "},
        {"no tag", json{{"assets", {win}}}, "Windows", std::nullopt, "  Update check failed: "},
        {"lower-case windows only",
         json{{"tag_name", "v1.8.0"},
              {"assets", {{{"name", "tarn-windows.zip"}, {"browser_download_url", "https://dl.example/x"}}}}},
         "Windows", std::nullopt, "  Update v1.8.0 found but no asset for Windows\n"},
        {"no assets", json{{"tag_name", "v1.8.0"}}, "Darwin", std::nullopt,
         "  Update v1.8.0 found but no asset for macOS\n"},
        {"asset without URL", json{{"tag_name", "v1.8.0"}, {"assets", {{{"name", "tarn-Windows.zip"}}}}}, "Windows",
         std::nullopt, "  Update v1.8.0 found but no asset for Windows\n"},
        {"two matching: the first",
         json{{"tag_name", "2.0.0"},
              {"assets",
               {{{"name", "a-Windows.zip"}, {"browser_download_url", "https://dl.example/a"}},
                {{"name", "b-Windows.zip"}, {"browser_download_url", "https://dl.example/b"}}}}},
         "Windows", UpdateInfo{"2.0.0", "", "https://dl.example/a", "a-Windows.zip", ""}, ""},
        {"null body", json{{"tag_name", "v1.8.0"}, {"body", nullptr}, {"assets", {win}}}, "Windows",
         UpdateInfo{"1.8.0", "", "https://dl.example/w.zip", "tarn-1.8.0-Windows.zip", "sha256:ab"}, ""},
        {"not a record", json::array(), "Windows", std::nullopt, "  Update check failed: "},
        {"a signed release names its sums and their signature, each by its exact name",
         json{{"tag_name", "v1.8.0"},
              {"assets",
               {win,
                {{"name", "SHA256SUMS.txt"}, {"browser_download_url", "https://dl.example/other"}},
                {{"name", "SHA256SUMS.sig"}, {"browser_download_url", "https://dl.example/sig"}},
                {{"name", "SHA256SUMS"}, {"browser_download_url", "https://dl.example/sums"}},
                {{"name", "SHA256SUMS"}, {"browser_download_url", "https://dl.example/second"}}}}},
         "Windows",
         UpdateInfo{"1.8.0", "", "https://dl.example/w.zip", "tarn-1.8.0-Windows.zip", "sha256:ab",
                    "https://dl.example/sums", "https://dl.example/sig"},
         ""},
    };
    QTemporaryDir temp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // With no record the host answers 404.
        host->set_release(c.release);
        test::StdoutCapture out;
        // A fresh environment per case, with the case's system name.
        const auto info = check_for_update(test::env_for(*host, temp.path(), c.os));
        const std::string console = out.take();
        ASSERT_EQ(info.has_value(), c.expected.has_value());
        if (info) {
            EXPECT_EQ(info->version, c.expected->version);
            EXPECT_EQ(info->changelog, c.expected->changelog);
            EXPECT_EQ(info->download_url, c.expected->download_url);
            EXPECT_EQ(info->asset_name, c.expected->asset_name);
            EXPECT_EQ(info->digest, c.expected->digest);
            EXPECT_EQ(info->sums_url, c.expected->sums_url);
            EXPECT_EQ(info->signature_url, c.expected->signature_url);
        }
        if (c.console.empty()) EXPECT_EQ(console, "");
        else EXPECT_EQ(console.rfind(c.console, 0), 0u) << console;
    }
    // Requests gather over all cases; the first shows the path, the Accept header and the user
    // agent every check sends.
    const auto requests = host->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target, "/repos/tarn/test/releases/latest");
    EXPECT_EQ(requests[0].accept, "application/vnd.github.v3+json");
    EXPECT_EQ(requests[0].user_agent, "tarn-speaker-detection/1.7.0");
}

TEST(UpdateCheck, FailuresOfTheHostAreNoUpdate) {
    auto host = test::start_release_host();
    host->set_release(json{{"tag_name", "v1.8.0"}});
    QTemporaryDir temp;
    const std::string path = "/repos/tarn/test/releases/latest";
    struct Case {
        const char* what;
        standin::Fault fault;
        std::string console;
    };
    // Only the 500 is kept; the fault fields after it are a delay and a body, here a page that is
    // not JSON.
    const Case cases[] = {
        {"server error", {"", path, 500}, "  Update check failed: HTTP 500\n"},
        {"not JSON", {"", path, 200, 0, std::string("<html>")}, "  Update check failed: the answer is not JSON\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Faults would pile up from case to case; clearing leaves only this one in force.
        host->clear_faults();
        host->add_fault(c.fault);
        test::StdoutCapture out;
        EXPECT_FALSE(check_for_update(test::env_for(*host, temp.path())));
        EXPECT_EQ(out.take(), c.console);
    }

    // A default environment with a plain http address on another host is refused before any
    // request, since plain http is allowed only to this machine.
    UpdateEnvironment plain;
    plain.release_url = "http://api.example/repos/tarn/test/releases/latest";
    test::StdoutCapture out;
    EXPECT_FALSE(check_for_update(plain));
    EXPECT_NE(out.take().find("must use https"), std::string::npos) << "plain http only to this machine";
}

TEST(UpdateDownload, StreamsToAFreshFolderWithProgress) {
    auto host = test::start_release_host();
    QTemporaryDir temp;
    const std::string small = bytes_of(200000), large = bytes_of(1536 * 1024);
    host->add_asset("small.zip", test::asset_of(small));
    host->add_asset("large.zip", test::asset_of(large, /*chunked=*/true));
    // Publishes signed sums for both files; the download below fetches and checks them before it
    // keeps the package.
    test::sign_on_host(*host, {{"small.zip", small}, {"large.zip", large}});
    const UpdateEnvironment env = test::env_for(*host, temp.path());

    std::vector<int> reports;
    test::StdoutCapture out;
    // The record also carries the package's SHA-256, which must agree with the signed sums.
    const std::string path = download_update(
        test::signed_update(*host, "small.zip", standin::sha256_digest(small)), [&](int p) { reports.push_back(p); },
        env);
    const std::string console = out.take();
    const QFileInfo file(QString::fromStdString(path));
    EXPECT_TRUE(file.isAbsolute());
    EXPECT_EQ(file.fileName(), "small.zip");
    EXPECT_TRUE(file.dir().dirName().startsWith("tarn_update_"));
    EXPECT_EQ(QFileInfo(file.dir().absolutePath()).dir().absolutePath(), QDir(temp.path()).absolutePath());
    EXPECT_EQ(text_of(file.filePath()), small);
    // Chunks of 65536 bytes of 200000: 32 %, 65 %, 98 %, 100 %, then the final 100.
    EXPECT_EQ(reports, (std::vector<int>{32, 65, 98, 100, 100}));
    // The size is cut to whole MB as well: 200000 bytes give 0 here, and 1572864 bytes give 1
    // below.
    EXPECT_EQ(console, "  Downloaded update: " + path + " (0 MB)\n");
    EXPECT_EQ(QDir(file.dir()).entryList(QDir::Files, QDir::Name),
              (QStringList{"SHA256SUMS", "SHA256SUMS.sig", "small.zip"}))
        << "the signed sums stay beside the package for the installer";

    reports.clear();
    test::StdoutCapture out2;
    const std::string second = download_update(
        test::signed_update(*host, "large.zip"), [&](int p) { reports.push_back(p); }, env);
    // The large asset is sent chunked, so no total is known while it streams.
    EXPECT_EQ(reports, std::vector<int>{100}) << "without Content-Length only the final report";
    EXPECT_EQ(out2.take(), "  Downloaded update: " + second + " (1 MB)\n");
    EXPECT_NE(QFileInfo(QString::fromStdString(second)).dir(), file.dir()) << "every download gets its own folder";
    EXPECT_EQ(text_of(QString::fromStdString(second)), large);
}

// The release key vouches for the package through the signed sums, or
// nothing is installed; a package that does not match is not left behind.
TEST(UpdateDownload, Failures) {
    auto host = test::start_release_host();
    QTemporaryDir temp;
    const std::string bytes = bytes_of(100000);
    for (const char* name : {"pkg.zip", "broken.zip", "slow.zip", "swapped.zip"})
        host->add_asset(name, test::asset_of(bytes));
    // Replaces the asset added above with one byte less, so its bytes no longer match what the
    // sums below list.
    host->add_asset("swapped.zip", test::asset_of(bytes_of(99999)));  // not what was signed
    host->add_fault({"", "/assets/broken.zip", 500});
    // Delays the answer for 20000 while the stall limit set below is one second.
    host->add_fault({"", "/assets/slow.zip", 0, 20000});
    const std::map<std::string, std::string> released = {
        {"pkg.zip", bytes}, {"broken.zip", bytes}, {"slow.zip", bytes}, {"swapped.zip", bytes}};
    // All four are signed with their intended content, so only the served bytes of swapped.zip
    // differ.
    test::sign_on_host(*host, released);
    // Sums the release key did not sign, and sums changed after signing.
    const standin::ReleaseKeyPair other = standin::ReleaseKeyPair::generate();
    const std::string sums = standin::release_sums_text(released);
    std::string changed = sums;
    // Flips the first character between 0 and 1, so the sums text differs from what was signed.
    changed[0] = changed[0] == '0' ? '1' : '0';
    for (const auto& [name, content] :
         std::map<std::string, std::string>{{"foreign.sums", sums},
                                            {"foreign.sig", other.sign(sums)},
                                            {"changed.sums", changed},
                                            {"short.sig", test::release_key().sign(sums).substr(0, 63)}}) {
        host->add_asset(name, test::asset_of(content));
    }
    UpdateEnvironment env = test::env_for(*host, temp.path());
    env.stall_timeout_s = 1;
    const std::string origin = host->origin();
    const std::string digest = standin::sha256_digest(bytes);

    // Starts from pkg.zip's signed record and swaps in another download address, so the sums still
    // list only the names released above.
    auto update = [&](const std::string& url, const std::string& record_digest = {}) {
        UpdateInfo info = test::signed_update(*host, "pkg.zip", record_digest);
        info.download_url = url;
        return info;
    };
    auto signed_by = [&](const std::string& sums_asset, const std::string& signature_asset) {
        UpdateInfo info = update(origin + "/assets/pkg.zip");
        info.sums_url = origin + "/assets/" + sums_asset;
        info.signature_url = origin + "/assets/" + signature_asset;
        return info;
    };
    UpdateInfo unsigned_release = update(origin + "/assets/pkg.zip");
    // Without a sums address the release counts as unsigned.
    unsigned_release.sums_url.clear();
    UpdateInfo plain_sums = update(origin + "/assets/pkg.zip");
    plain_sums.sums_url = "http://dl.example/SHA256SUMS";
    struct Case {
        const char* what;
        UpdateInfo info;
        std::string message;  // a part of the error's message
        // Shows where each check sits: only the 500, the swapped bytes and the stall reach the
        // package, so sums, signature, name and record digest are all checked before it is asked
        // for.
        bool fetched;         // whether the package was asked for
        // The tests' release key by default; an empty key stands for a build that names none.
        std::string key = test::release_key().public_hex;
    };
    const Case cases[] = {
        {"status 500", update(origin + "/assets/broken.zip", digest), "HTTP 500", true},
        {"bytes other than those signed", update(origin + "/assets/swapped.zip"), "signed SHA-256", true},
        {"an unsigned release", unsigned_release, "not signed", false},
        {"sums signed with another key", signed_by("foreign.sums", "foreign.sig"), "not signed with the release key",
         false},
        {"sums changed after signing", signed_by("changed.sums", "SHA256SUMS.sig"), "not signed with the release key",
         false},
        {"a cut signature", signed_by("SHA256SUMS", "short.sig"), "not signed with the release key", false},
        {"a build that names no release key", update(origin + "/assets/pkg.zip"), "names no release key", false, ""},
        {"a package the sums do not list", update(origin + "/assets/none.zip"), "does not list none.zip", false},
        {"sums over plain http elsewhere", plain_sums, "must come over https", false},
        {"a record digest that is not the signed one", update(origin + "/assets/pkg.zip", standin::sha256_digest("x")),
         "disagree", false},
        {"a digest of another kind", update(origin + "/assets/pkg.zip", "sha512:" + std::string(128, 'a')),
         "no SHA-256", false},
        {"a malformed digest", update(origin + "/assets/pkg.zip", "sha256:abc"), "malformed", false},
        {"stall beyond the limit", update(origin + "/assets/slow.zip", digest), "too slow", true},
        {"separator in the name", update(origin + "/assets/a\\b.zip"), "no usable file", false},
        {"no name", update(origin + "/assets/"), "no usable file", false},
        {"dot-dot", update(origin + "/assets/.."), "no usable file", false},
        {"the sums as the package", update(origin + "/assets/SHA256SUMS"), "no usable file", false},
        {"plain http elsewhere", update("http://dl.example/pkg.zip"), "must use https", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the host's record of requests, so the fetch check below sees only this case.
        host->clear_log();
        env.system.release_key = c.key;
        try {
            download_update(c.info, {}, env);
            ADD_FAILURE() << "no error";
        } catch (const UpdateError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            // DigestMismatch is expected exactly for the two digest cases, and SignatureError
            // wherever the message names the release key, which includes a build with no key but
            // not an unsigned release.
            EXPECT_EQ(dynamic_cast<const DigestMismatch*>(&e) != nullptr,
                      c.message == "signed SHA-256" || c.message == "disagree");
            EXPECT_EQ(dynamic_cast<const SignatureError*>(&e) != nullptr,
                      c.message.find("release key") != std::string::npos);
        }
        bool fetched = false;
        for (const auto& r : host->requests())
            fetched |= r.target == QUrl(QString::fromStdString(c.info.download_url)).path().toStdString();
        EXPECT_EQ(fetched, c.fetched);
    }
    // A package that fails is not left to be installed.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temp.path().toStdString())) {
        EXPECT_NE(entry.path().filename(), "swapped.zip");
    }
    // The record's digest may be absent, and is compared case-blind, as hex is.
    env.system.release_key = test::release_key().public_hex;
    std::string upper = standin::sha256_digest(bytes);
    // Starts at 7, the length of sha256:, so the prefix stays lower-case and only the hex is
    // raised.
    for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    test::StdoutCapture quiet;
    // An empty record digest and an upper-case one both pass, and the download returns the
    // package's exact bytes.
    for (const std::string& record_digest : {std::string(), upper}) {
        EXPECT_EQ(text_of(QString::fromStdString(
                      download_update(update(origin + "/assets/pkg.zip", record_digest), {}, env))),
                  bytes);
    }
}

TEST(UpdateDownload, HttpsWithVerifiedCertificateAndNoWayBackToHttp) {
    QTemporaryDir temp;
    std::string cert, key;
    // A self-signed certificate and key in the temporary directory, used both to serve TLS and,
    // through ca_file, to trust it.
    ASSERT_TRUE(standin::make_self_signed_cert(temp.path().toStdString(), &cert, &key));
    standin::StandinServer tls(json::object());
    ASSERT_GT(tls.start_tls(cert, key), 0);
    auto plain = test::start_release_host();
    const std::string bytes = bytes_of(5000);
    tls.add_asset("pkg.zip", test::asset_of(bytes));
    plain->add_asset("pkg.zip", test::asset_of(bytes));
    const std::map<std::string, std::string> released = {{"pkg.zip", bytes}, {"same.zip", bytes}, {"down.zip", bytes}};
    test::sign_on_host(tls, released);
    test::sign_on_host(*plain, released);
    standin::ReleaseAsset downgrade;
    // down.zip redirects from the https host to the plain http host.
    downgrade.redirect = plain->origin() + "/assets/pkg.zip";
    tls.add_asset("down.zip", downgrade);
    standin::ReleaseAsset upgrade;
    // same.zip redirects by the {origin} placeholder, as the release file further below uses for
    // the host's own address.
    upgrade.redirect = "{origin}/assets/pkg.zip";
    tls.add_asset("same.zip", upgrade);

    UpdateEnvironment env = test::env_for(tls, temp.path());
    env.ca_file = cert;
    test::StdoutCapture quiet;
    EXPECT_EQ(text_of(QString::fromStdString(download_update(test::signed_update(tls, "pkg.zip"), {}, env))), bytes);
    EXPECT_EQ(text_of(QString::fromStdString(download_update(test::signed_update(tls, "same.zip"), {}, env))), bytes)
        << "redirects within https are followed";
    EXPECT_THROW(download_update(test::signed_update(tls, "down.zip"), {}, env), UpdateError);
    // Checked before the signature case below, which does fetch from the plain host.
    EXPECT_TRUE(plain->requests().empty()) << "the redirect to http was not followed";
    UpdateInfo plain_signature = test::signed_update(tls, "pkg.zip");
    plain_signature.signature_url = plain->origin() + "/assets/SHA256SUMS.sig";
    // The signature comes over plain http from a loopback host, which is allowed, so the download
    // still succeeds.
    EXPECT_NO_THROW(download_update(plain_signature, {}, env)) << "a loopback host may serve plain http";
    // Without ca_file the self-signed certificate is unknown and the connection is refused.
    env.ca_file.clear();
    EXPECT_THROW(download_update(test::signed_update(tls, "pkg.zip"), {}, env), UpdateError)
        << "an unknown certificate is refused";
}

TEST(UpdateCleanup, RemovesWhatAnEarlierUpdateLeft) {
    QTemporaryDir temp;
    const QDir t(temp.path());
    // tarn_extract_b2 is given content so that removing it must take a folder that is not empty.
    for (const char* d : {"tarn_update_a1", "tarn_extract_b2/inner", "other"}) t.mkpath(d);
    test::write_file(t.filePath("tarn_extract_b2/inner/f"), "x");
    test::write_file(t.filePath("tarn_update_file"), "not a folder");
    test::FakeSystem fake;

    // On Linux cleanup removes nothing from the temporary directory.
    cleanup_old_update(fake.system("Linux", temp.path(), "/opt/tarn/tarn"));
    EXPECT_TRUE(t.exists("tarn_update_a1")) << "nothing elsewhere";

    // On Windows every tarn_update_ and tarn_extract_ folder goes, while other folders and a plain
    // file with the same prefix stay.
    cleanup_old_update(fake.system("Windows", temp.path(), "C:/tarn/tarn Speaker Detection.exe"));
    EXPECT_FALSE(t.exists("tarn_update_a1"));
    EXPECT_FALSE(t.exists("tarn_extract_b2"));
    EXPECT_TRUE(t.exists("other"));
    EXPECT_TRUE(t.exists("tarn_update_file"));

    t.mkpath("Apps/tarn.app/Contents/MacOS");
    t.mkpath("Apps/tarn.app.old/Contents/MacOS");
    const QString exe = t.filePath("Apps/tarn.app/Contents/MacOS/tarn");
    test::write_file(exe, "binary");
    // The executable sits inside tarn.app, so cleanup looks for tarn.app.old beside that bundle.
    const UpdateSystem mac = fake.system("Darwin", temp.path(), exe);
    test::StdoutCapture out;
    cleanup_old_update(mac);
    EXPECT_EQ(out.take(), "  Cleaned up old app bundle\n");
    EXPECT_FALSE(t.exists("Apps/tarn.app.old"));
    EXPECT_TRUE(QFileInfo::exists(exe));
    test::StdoutCapture again;
    // A second run finds no old bundle and prints nothing.
    cleanup_old_update(mac);
    EXPECT_EQ(again.take(), "") << "nothing to clean";
    // The fake system recorded no calls through any of these cleanups.
    EXPECT_TRUE(fake.calls.empty());
}

// The stand-in's demo release, and a release file it is told to sign, carry
// its demo key's signature: the demo key opens them, no other does.
TEST(UpdateDownload, TheStandInSignsItsReleasesWithItsDemoKeyOnly) {
    QTemporaryDir temp;
    test::write_file(QDir(temp.path()).filePath("tarn-speaker-detection_2.0.0_amd64.deb"),
                     test::debian_package("2.0.0"));
    // sign asks the loader to sign this release, {origin} is the host's address, and asset_files
    // maps an asset name to a file in the same folder.
    test::write_file(QDir(temp.path()).filePath("r.json"), R"({"sign": true,
        "release": {"tag_name": "v2.0.0", "assets": [{"name": "tarn-speaker-detection_2.0.0_amd64.deb",
            "browser_download_url": "{origin}/assets/tarn-speaker-detection_2.0.0_amd64.deb"}]},
        "asset_files": {"tarn-speaker-detection_2.0.0_amd64.deb": "tarn-speaker-detection_2.0.0_amd64.deb"}})");
    std::optional<nlohmann::ordered_json> from_file;
    std::map<std::string, std::string> file_assets;
    std::string error;
    ASSERT_TRUE(standin::load_release_file(QDir(temp.path()).filePath("r.json").toStdString(), &from_file, &file_assets,
                                           &error))
        << error;
    const standin::DemoRelease demo = standin::demo_release();
    const std::pair<nlohmann::json, std::map<std::string, std::string>> releases[] = {{demo.record, demo.assets},
                                                                                      {*from_file, file_assets}};
    for (const auto& [record, assets] : releases) {
        SCOPED_TRACE(record["tag_name"].get<std::string>());
        // A fresh host per release, so assets and requests from one do not reach the other.
        auto host = test::start_release_host();
        host->set_release(record);
        for (const auto& [name, bytes] : assets) host->add_asset(name, test::asset_of(bytes));
        UpdateEnvironment env = test::env_for(*host, temp.path());
        test::StdoutCapture quiet;
        const auto info = check_for_update(env);
        ASSERT_TRUE(info);
        EXPECT_TRUE(info->is_signed());
        // The environment still holds the tests' own key, which does not match the demo signature.
        EXPECT_THROW(download_update(*info, {}, env), SignatureError) << "the tests' own key does not open it";
        env.system.release_key = standin::demo_release_key().public_hex;
        const std::string path = download_update(*info, {}, env);
        // The downloaded package also passes verify_package under the same system settings, demo
        // key included.
        EXPECT_NO_THROW(verify_package(path, env.system));
    }
}
