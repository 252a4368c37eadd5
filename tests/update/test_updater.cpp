#include "common/http.h"
#include "support/test_support.h"
#include "update/updater.h"
#include "update_fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <filesystem>

using namespace tarn;
using nlohmann::json;

namespace {

std::string text_of(const QString& path) { return test::read_file(path); }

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
    const Parse parses[] = {
        {"1.7.0", Version{1, 7, 0}},
        {"v1.7.0", Version{1, 7, 0}},
        {"vv2", Version{2}},
        {"1.10.0", Version{1, 10, 0}},
        {"01.002", Version{1, 2}},
        {"1.8.0-beta", std::nullopt},
        {"", std::nullopt},
        {"v", std::nullopt},
        {"1..0", std::nullopt},
        {"1.7.", std::nullopt},
        {"V1.7", std::nullopt},
        {"1.x", std::nullopt},
        {" 1.7", std::nullopt},
        {"99999999999999999999.0", std::nullopt},
    };
    for (const auto& p : parses) EXPECT_EQ(_parse_version(p.text), p.version) << '"' << p.text << '"';

    struct Compare {
        const char* candidate;
        const char* current;
        bool newer;
    };
    const Compare compares[] = {
        {"1.7.0", "1.7.0", false},  {"v1.7.0", "1.7.0", false},  {"1.7", "1.7.0", false},
        {"1.7.0.1", "1.7.0", true}, {"1.10.0", "1.9.0", true},   {"1.9.0", "1.10.0", false},
        {"2", "1.99.99", true},     {"1.6.9", "1.7.0", false},
    };
    for (const auto& c : compares) {
        EXPECT_EQ(version_is_newer(*_parse_version(c.candidate), *_parse_version(c.current)), c.newer)
            << c.candidate << " against " << c.current;
    }
}

TEST(UpdateCheck, ReleaseRecordsAgainstTheReleaseHost) {
    auto host = test::start_release_host();
    const json win = {{"name", "tarn-1.8.0-Windows.zip"}, {"browser_download_url", "https://dl.example/w.zip"},
                      {"digest", "sha256:ab"}};
    const json mac = {{"name", "tarn-1.8.0-macOS.zip"}, {"browser_download_url", "https://dl.example/m.zip"}};
    const json deb = {{"name", "tarn-speaker-detection_1.8.0_amd64.deb"},
                      {"browser_download_url", "https://dl.example/amd64.deb"}, {"digest", "sha256:cd"}};
    const json deb_arm = {{"name", "tarn-speaker-detection_1.8.0_arm64.deb"},
                          {"browser_download_url", "https://dl.example/arm64.deb"}};
    const json deb_named_amd64 = {{"name", "tarn-speaker-detection_1.8.0_amd64.deb.asc"},
                                  {"browser_download_url", "https://dl.example/amd64.deb.asc"}};
    struct Case {
        const char* what;
        std::optional<json> release;  // nothing: 404
        std::string os;
        std::optional<UpdateInfo> expected;
        std::string console;  // expected start of the console output
    };
    const Case cases[] = {
        {"no release", std::nullopt, "Windows", std::nullopt, ""},
        {"newer", json{{"tag_name", "v1.8.0"}, {"body", "Notes"}, {"assets", {mac, win}}}, "Windows",
         UpdateInfo{"1.8.0", "Notes", "https://dl.example/w.zip", "tarn-1.8.0-Windows.zip", "sha256:ab"}, ""},
        {"newer for macOS", json{{"tag_name", "1.8.0"}, {"assets", {win, mac}}}, "Darwin",
         UpdateInfo{"1.8.0", "", "https://dl.example/m.zip", "tarn-1.8.0-macOS.zip", ""}, ""},
        {"Linux takes the Debian package of its architecture",
         json{{"tag_name", "1.8.0"}, {"assets", {win, deb_arm, deb_named_amd64, deb}}}, "Linux",
         UpdateInfo{"1.8.0", "", "https://dl.example/amd64.deb", "tarn-speaker-detection_1.8.0_amd64.deb",
                    "sha256:cd"},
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
    };
    QTemporaryDir temp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host->set_release(c.release);
        test::StdoutCapture out;
        const auto info = check_for_update(test::env_for(*host, temp.path(), c.os));
        const std::string console = out.take();
        ASSERT_EQ(info.has_value(), c.expected.has_value());
        if (info) {
            EXPECT_EQ(info->version, c.expected->version);
            EXPECT_EQ(info->changelog, c.expected->changelog);
            EXPECT_EQ(info->download_url, c.expected->download_url);
            EXPECT_EQ(info->asset_name, c.expected->asset_name);
            EXPECT_EQ(info->digest, c.expected->digest);
        }
        if (c.console.empty()) EXPECT_EQ(console, "");
        else EXPECT_EQ(console.rfind(c.console, 0), 0u) << console;
    }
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
    const Case cases[] = {
        {"server error", {"", path, 500}, "  Update check failed: HTTP 500\n"},
        {"not JSON", {"", path, 200, 0, std::string("<html>")}, "  Update check failed: the answer is not JSON\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host->clear_faults();
        host->add_fault(c.fault);
        test::StdoutCapture out;
        EXPECT_FALSE(check_for_update(test::env_for(*host, temp.path())));
        EXPECT_EQ(out.take(), c.console);
    }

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
    const UpdateEnvironment env = test::env_for(*host, temp.path());

    std::vector<int> reports;
    test::StdoutCapture out;
    const std::string path =
        download_update(host->origin() + "/assets/small.zip", [&](int p) { reports.push_back(p); },
                        standin::sha256_digest(small), env);
    const std::string console = out.take();
    const QFileInfo file(QString::fromStdString(path));
    EXPECT_TRUE(file.isAbsolute());
    EXPECT_EQ(file.fileName(), "small.zip");
    EXPECT_TRUE(file.dir().dirName().startsWith("tarn_update_"));
    EXPECT_EQ(QFileInfo(file.dir().absolutePath()).dir().absolutePath(), QDir(temp.path()).absolutePath());
    EXPECT_EQ(text_of(file.filePath()), small);
    // Chunks of 65536 bytes of 200000: 32 %, 65 %, 98 %, 100 %, then the final 100.
    EXPECT_EQ(reports, (std::vector<int>{32, 65, 98, 100, 100}));
    EXPECT_EQ(console, "  Downloaded update: " + path + " (0 MB)\n");

    reports.clear();
    test::StdoutCapture out2;
    const std::string second = download_update(host->origin() + "/assets/large.zip", [&](int p) { reports.push_back(p); },
                                               standin::sha256_digest(large), env);
    EXPECT_EQ(reports, std::vector<int>{100}) << "without Content-Length only the final report";
    EXPECT_EQ(out2.take(), "  Downloaded update: " + second + " (1 MB)\n");
    EXPECT_NE(QFileInfo(QString::fromStdString(second)).dir(), file.dir()) << "every download gets its own folder";
    EXPECT_EQ(text_of(QString::fromStdString(second)), large);
}

TEST(UpdateDownload, Failures) {
    auto host = test::start_release_host();
    QTemporaryDir temp;
    const std::string bytes = bytes_of(100000);
    host->add_asset("pkg.zip", test::asset_of(bytes));
    host->add_asset("broken.zip", test::asset_of(bytes));
    host->add_asset("slow.zip", test::asset_of(bytes));
    host->add_fault({"", "/assets/broken.zip", 500});
    host->add_fault({"", "/assets/slow.zip", 0, 20000});
    UpdateEnvironment env = test::env_for(*host, temp.path());
    env.stall_timeout_s = 1;
    const std::string origin = host->origin();
    const std::string digest = standin::sha256_digest(bytes);
    const std::string other_digest = standin::sha256_digest("other bytes");

    struct Case {
        const char* what;
        std::string url;
        std::string digest;
        std::string message;  // a part of the error's message
        bool fetched;         // whether the host was asked at all
    };
    const Case cases[] = {
        {"status 500", origin + "/assets/broken.zip", digest, "HTTP 500", true},
        {"digest mismatch", origin + "/assets/pkg.zip", other_digest, "SHA-256", true},
        {"no digest", origin + "/assets/pkg.zip", "", "no digest", false},
        {"a digest of another kind", origin + "/assets/pkg.zip", "sha512:" + std::string(128, 'a'), "no SHA-256", false},
        {"a malformed digest", origin + "/assets/pkg.zip", "sha256:abc", "malformed", false},
        {"stall beyond the limit", origin + "/assets/slow.zip", digest, "too slow", true},
        {"missing asset", origin + "/assets/none.zip", digest, "HTTP 404", true},
        {"separator in the name", origin + "/assets/a\\b.zip", digest, "no usable file", false},
        {"no name", origin + "/assets/", digest, "no usable file", false},
        {"dot-dot", origin + "/assets/..", digest, "no usable file", false},
        {"plain http elsewhere", "http://dl.example/pkg.zip", digest, "must use https", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host->clear_log();
        try {
            download_update(c.url, {}, c.digest, env);
            ADD_FAILURE() << "no error";
        } catch (const UpdateError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_EQ(dynamic_cast<const DigestMismatch*>(&e) != nullptr, c.message == "SHA-256");
        }
        EXPECT_EQ(!host->requests().empty(), c.fetched);
    }
    // A package that fails or lacks its digest is not left to be installed.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temp.path().toStdString())) {
        EXPECT_NE(entry.path().filename(), "pkg.zip");
    }
    // The digest is compared case-blind, as hex is.
    std::string upper = standin::sha256_digest(bytes);
    for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    test::StdoutCapture quiet;
    EXPECT_EQ(text_of(QString::fromStdString(download_update(origin + "/assets/pkg.zip", {}, upper, env))), bytes);
}

TEST(UpdateDownload, HttpsWithVerifiedCertificateAndNoWayBackToHttp) {
    QTemporaryDir temp;
    std::string cert, key;
    ASSERT_TRUE(standin::make_self_signed_cert(temp.path().toStdString(), &cert, &key));
    standin::StandinServer tls(json::object());
    ASSERT_GT(tls.start_tls(cert, key), 0);
    auto plain = test::start_release_host();
    const std::string bytes = bytes_of(5000);
    tls.add_asset("pkg.zip", test::asset_of(bytes));
    plain->add_asset("pkg.zip", test::asset_of(bytes));
    standin::ReleaseAsset downgrade;
    downgrade.redirect = plain->origin() + "/assets/pkg.zip";
    tls.add_asset("down.zip", downgrade);
    standin::ReleaseAsset upgrade;
    upgrade.redirect = "{origin}/assets/pkg.zip";
    tls.add_asset("same.zip", upgrade);

    UpdateEnvironment env = test::env_for(tls, temp.path());
    env.ca_file = cert;
    const std::string digest = standin::sha256_digest(bytes);
    test::StdoutCapture quiet;
    EXPECT_EQ(text_of(QString::fromStdString(download_update(tls.origin() + "/assets/pkg.zip", {}, digest, env))), bytes);
    EXPECT_EQ(text_of(QString::fromStdString(download_update(tls.origin() + "/assets/same.zip", {}, digest, env))), bytes)
        << "redirects within https are followed";
    EXPECT_THROW(download_update(tls.origin() + "/assets/down.zip", {}, digest, env), UpdateError);
    EXPECT_TRUE(plain->requests().empty()) << "the redirect to http was not followed";
    env.ca_file.clear();
    EXPECT_THROW(download_update(tls.origin() + "/assets/pkg.zip", {}, digest, env), UpdateError)
        << "an unknown certificate is refused";
}

TEST(UpdateCleanup, RemovesWhatAnEarlierUpdateLeft) {
    QTemporaryDir temp;
    const QDir t(temp.path());
    for (const char* d : {"tarn_update_a1", "tarn_extract_b2/inner", "other"}) t.mkpath(d);
    test::write_file(t.filePath("tarn_extract_b2/inner/f"), "x");
    test::write_file(t.filePath("tarn_update_file"), "not a folder");
    test::FakeSystem fake;

    cleanup_old_update(fake.system("Linux", temp.path(), "/opt/tarn/tarn"));
    EXPECT_TRUE(t.exists("tarn_update_a1")) << "nothing elsewhere";

    cleanup_old_update(fake.system("Windows", temp.path(), "C:/tarn/tarn Speaker Detection.exe"));
    EXPECT_FALSE(t.exists("tarn_update_a1"));
    EXPECT_FALSE(t.exists("tarn_extract_b2"));
    EXPECT_TRUE(t.exists("other"));
    EXPECT_TRUE(t.exists("tarn_update_file"));

    t.mkpath("Apps/tarn.app/Contents/MacOS");
    t.mkpath("Apps/tarn.app.old/Contents/MacOS");
    const QString exe = t.filePath("Apps/tarn.app/Contents/MacOS/tarn");
    test::write_file(exe, "binary");
    const UpdateSystem mac = fake.system("Darwin", temp.path(), exe);
    test::StdoutCapture out;
    cleanup_old_update(mac);
    EXPECT_EQ(out.take(), "  Cleaned up old app bundle\n");
    EXPECT_FALSE(t.exists("Apps/tarn.app.old"));
    EXPECT_TRUE(QFileInfo::exists(exe));
    test::StdoutCapture again;
    cleanup_old_update(mac);
    EXPECT_EQ(again.take(), "") << "nothing to clean";
    EXPECT_TRUE(fake.calls.empty());
}
