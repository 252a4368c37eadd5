/*
 * Tests the updater from the unpacking of ZIP packages up to the platform installs. ZIP entries
 * must stay beneath the target folder and within size, count, link and mode limits. The macOS
 * bundle swap runs behind codesign, spctl, hdiutil and xattr checks, the Windows path writes a
 * batch script after Authenticode checks through PowerShell, and the Linux path hands a Debian
 * package to pkexec and a root script. Each platform first needs the release key's signature on
 * the package. A FakeSystem records every tool call in `calls` and every launched program in
 * `started`, and its `answer` callback decides what each tool returns, so each test sets up files
 * on disk, signs the package beside it with test::sign_beside, and then calls install_update with
 * a system description for one OS.
 */
#include "support/full_disk.h"
#include "support/test_support.h"
#include "update/installer.h"
#include "update/release_signature.h"
#include "update/zip_extract.h"
#include "update_fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <QTemporaryDir>

#include <filesystem>
#include <map>
#include <set>

using namespace tarn;
using test::FakeSystem;
using test::ZipEntry;
namespace fs = std::filesystem;

namespace {

// Lists every entry under root, recursively, as a path relative to root with forward slashes.
// Symbolic links get a trailing "@" and are not descended into. The list is sorted so that a
// comparison does not depend on the order in which directories are read.
std::vector<std::string> tree(const QString& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root.toStdString())) {
        out.push_back(e.path().lexically_relative(root.toStdString()).generic_string() + (e.is_symlink() ? "@" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// rfind starting at position 0 can only match at index 0, so this is a prefix test without a scan
// of the whole text.
bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

}  // namespace

// Each pair maps an archive name to the relative path it must become. A ".." is dropped rather
// than resolved, so "a/../../x" keeps "a". Leading slashes, drive prefixes and UNC server/share
// pairs are stripped, backslashes count as separators, and "." and trailing slashes vanish. A
// drive-like component is removed only where it would stand first, even after earlier components
// were removed, while "a/C:x" keeps it.
TEST(ZipExtract, EntryPathsStayBeneathTheFolder) {
    const std::pair<const char*, const char*> cases[] = {
        {"a/b.txt", "a/b.txt"},
        {"../x", "x"},
        {"/abs/x", "abs/x"},
        {"a/../../x", "a/x"},
        {"./a/./b", "a/b"},
        {"..", ""},
        {"a\\..\\b", "a/b"},
        {"C:\\win\\x", "win/x"},
        {"C:x", "x"},
        {"\\\\server\\share\\x", "x"},
        {"//server/share/d/x", "d/x"},
        {"dir/", "dir"},
        // Found by fuzzing: a drive that only comes to the front once the
        // first component is gone.
        {"C:C:x", "x"},
        {"./C:/Windows/x", "Windows/x"},
        {"/D:x", "x"},
        {"a/C:x", "a/C:x"},
    };
    // Streaming the input makes a failing case name itself.
    for (const auto& [in, out] : cases) EXPECT_EQ(safe_entry_path(in), out) << in;
}

// The ZIP mixes names that try to escape with a bundle whose framework uses version links. Listing
// the parent "out" rather than "dest" proves that nothing landed beside the destination.
TEST(ZipExtract, WritesTheTreeAndNothingOutside) {
    QTemporaryDir temp;
    const QDir t(temp.path());
    t.mkpath("out/dest");
    const QString zip = t.filePath("pkg.zip");
    test::make_zip(zip, {{"../x", "dotdot"},
                         {"/abs/x", "absolute"},
                         {"a/../../x2", "climbing"},
                         {"App.app/Contents/MacOS/", "", ZipEntry::Dir, 0755},
                         {"App.app/Contents/MacOS/App", "#!/bin/sh\n", ZipEntry::File, 0755},
                         {"App.app/Contents/Info.plist", "<plist/>"},
                         {"App.app/Contents/Frameworks/Q.framework/Versions/A/Q", "lib", ZipEntry::File, 0755},
                         {"App.app/Contents/Frameworks/Q.framework/Versions/Current", "A", ZipEntry::Link},
                         {"App.app/Contents/Frameworks/Q.framework/Q", "Versions/Current/Q", ZipEntry::Link}});
    const QString dest = t.filePath("out/dest");
    // No limits are passed, so the default limits apply.
    extract_zip(zip, dest);
    // Escaping names show up rewritten by the mapping above: "../x" as x, "/abs/x" as abs/x and
    // "a/../../x2" as a/x2. Q and Versions/Current carry "@" because they were restored as links.
    EXPECT_EQ(tree(t.filePath("out")),
              (std::vector<std::string>{
                  "dest", "dest/App.app", "dest/App.app/Contents", "dest/App.app/Contents/Frameworks",
                  "dest/App.app/Contents/Frameworks/Q.framework", "dest/App.app/Contents/Frameworks/Q.framework/Q@",
                  "dest/App.app/Contents/Frameworks/Q.framework/Versions",
                  "dest/App.app/Contents/Frameworks/Q.framework/Versions/A",
                  "dest/App.app/Contents/Frameworks/Q.framework/Versions/A/Q",
                  "dest/App.app/Contents/Frameworks/Q.framework/Versions/Current@", "dest/App.app/Contents/Info.plist",
                  "dest/App.app/Contents/MacOS", "dest/App.app/Contents/MacOS/App", "dest/a", "dest/a/x2", "dest/abs",
                  "dest/abs/x", "dest/x"}));
    EXPECT_EQ(test::read_file(QDir(dest).filePath("x")), "dotdot");
    // Reading Q follows Q to Versions/Current/Q and then to Versions/A/Q, which holds "lib", so
    // both links resolve inside the bundle.
    EXPECT_EQ(test::read_file(QDir(dest).filePath("App.app/Contents/Frameworks/Q.framework/Q")), "lib")
        << "links inside the package are restored as links";
    // Mode 0755 on the entry survives as an executable bit, while Info.plist, given no mode, does
    // not become executable.
    EXPECT_TRUE(QFileInfo(QDir(dest).filePath("App.app/Contents/MacOS/App")).isExecutable());
    EXPECT_FALSE(QFileInfo(QDir(dest).filePath("App.app/Contents/Info.plist")).isExecutable());
}

// Each case must throw UpdateError and leave no link in dest and nothing beside it.
TEST(ZipExtract, LinksThatLeadOutsideAreRefused) {
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
    };
    // "dangling outside" shows that a target is refused for where it points, even when nothing
    // exists there.
    const Case cases[] = {
        {"absolute", {{"etc", "/etc", ZipEntry::Link}}},
        {"climbing", {{"a/up", "../../..", ZipEntry::Link}}},
        {"dangling outside", {{"gone", "../nothing-here", ZipEntry::Link}}},
        // "x/d" is the folder itself, so "x/d/L" sits at the top: its ".."
        // climbs out, although the names alone suggest otherwise.
        {"through another link", {{"x/d", "..", ZipEntry::Link}, {"x/d/L", "../..", ZipEntry::Link}}},
        // A link's own place must not lie outside either: "o" leads out, and
        // "o/sub/L" would be made out there.
        {"placed through a link", {{"o", "..", ZipEntry::Link}, {"o/sub/L", "x", ZipEntry::Link}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir temp;
        const QDir t(temp.path());
        t.mkpath("dest");
        test::make_zip(t.filePath("pkg.zip"), c.entries);
        EXPECT_THROW(extract_zip(t.filePath("pkg.zip"), t.filePath("dest")), UpdateError);
        // Whatever extraction made before the refusal, no symbolic link may remain under dest.
        for (const auto& e : fs::recursive_directory_iterator(t.filePath("dest").toStdString())) {
            EXPECT_FALSE(e.is_symlink()) << "no link is left behind: " << e.path();
        }
        // QDir::System widens the listing beyond plain files and folders, so stray entries of
        // other kinds would also be counted.
        EXPECT_EQ(t.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), (QStringList{"dest", "pkg.zip"}))
            << "nothing was made outside";
    }
    // A missing archive and a file that is not a ZIP both end in UpdateError rather than an empty
    // extraction.
    QTemporaryDir temp;
    EXPECT_THROW(extract_zip(QDir(temp.path()).filePath("missing.zip"), temp.path()), UpdateError);
    test::write_file(QDir(temp.path()).filePath("bad.zip"), "not a zip");
    EXPECT_THROW(extract_zip(QDir(temp.path()).filePath("bad.zip"), temp.path()), UpdateError);
}

// The first limit is max_total_bytes, 2u << 20 = 2,097,152 bytes. The cases set 41 entries against
// the 40 and a 5000-byte link target against the 4096.
TEST(ZipExtract, LimitsOfSizeCountLinksAndModes) {
    const ZipLimits limits{2u << 20, 40, 4096};
    std::vector<ZipEntry> many;
    for (int i = 0; i < 41; ++i) many.push_back({"f" + std::to_string(i), "x"});
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        bool refused;
    };
    // "together too large" has entries of 1,048,576 and 1,048,586 bytes. Each fits alone, but the
    // sum of 2,097,162 is 10 bytes over 2,097,152, so the total must be checked, not only each
    // entry.
    const Case cases[] = {
        {"huge entry", {{"small", "x"}, {"huge", std::string(3u << 20, '\0')}}, true},
        {"together too large", {{"a", std::string(1u << 20, 'a')}, {"b", std::string((1u << 20) + 10, 'b')}}, true},
        {"too many entries", many, true},
        {"a link target longer than a path", {{"l", std::string(5000, 'a'), ZipEntry::Link}}, true},
        {"world-writable modes",
         {{"bin/", "", ZipEntry::Dir, 0777},
          {"bin/run", "#!/bin/sh\n", ZipEntry::File, 0777},
          {"bin/data", "d", ZipEntry::File, 0666},
          {"bin/setuid", "s", ZipEntry::File, 04777}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir temp;
        const QDir t(temp.path());
        t.mkpath("dest");
        test::make_zip(t.filePath("pkg.zip"), c.entries);
        if (c.refused) {
            EXPECT_THROW(extract_zip(t.filePath("pkg.zip"), t.filePath("dest"), limits), UpdateError);
            // A refused archive may have left partial files. Their sizes are summed to show that
            // disk use never passed the total limit.
            std::uintmax_t written = 0;
            for (const auto& e : fs::recursive_directory_iterator(t.filePath("dest").toStdString())) {
                if (e.is_regular_file()) written += e.file_size();
            }
            EXPECT_LE(written, limits.max_total_bytes) << "never more than the limit on disk";
            continue;
        }
        extract_zip(t.filePath("pkg.zip"), t.filePath("dest"), limits);
        // Masking with 07777 keeps the setuid, setgid and sticky bits, so a kept setuid bit would
        // show up in the comparison.
        auto mode = [&](const char* name) {
            return static_cast<unsigned>(fs::status(t.filePath(QString("dest/") + name).toStdString()).permissions()) &
                   07777u;
        };
        // Group and other write bits are stripped and setuid is dropped, while execute bits stay:
        // 0777 gives 0755, 0666 gives 0644 and 04777 gives 0755.
        EXPECT_EQ(mode("bin/run"), 0755u);
        EXPECT_EQ(mode("bin/data"), 0644u);
        EXPECT_EQ(mode("bin/setuid"), 0755u);
        EXPECT_EQ(mode("bin") & 0022u, 0u) << "no folder is writable for others";
    }
}

// These pure helpers need no tools. A bundle is the path component that ends exactly in ".app", so
// "my.apps" is passed over. A path outside any bundle, or an empty path, gives nullopt.
TEST(MacInstall, PlacesAndHdiutilOutput) {
    EXPECT_EQ(find_running_bundle("/Applications/tarn Speaker Detection.app/Contents/MacOS/tarn Speaker Detection"),
              "/Applications/tarn Speaker Detection.app");
    EXPECT_EQ(find_running_bundle("/Users/x/my.apps/Tarn.app/Contents/MacOS/Tarn"), "/Users/x/my.apps/Tarn.app");
    EXPECT_EQ(find_running_bundle("/usr/local/bin/tarn"), std::nullopt);
    EXPECT_EQ(find_running_bundle(""), std::nullopt);
    EXPECT_EQ(backup_bundle_path("/Users/x/my.apps/Tarn.app"), "/Users/x/my.apps/Tarn.app.old")
        << "only the bundle's own suffix changes";
    // The executable is Contents/MacOS/ followed by the bundle name without ".app", spaces
    // included.
    EXPECT_EQ(bundle_executable("/Applications/tarn Speaker Detection.app"),
              "/Applications/tarn Speaker Detection.app/Contents/MacOS/tarn Speaker Detection");

    // The mount point is the third tab-separated field of a device line. A trailing CR is dropped
    // while inner spaces stay. Output with no such field, an error line or no text at all gives
    // nullopt.
    const std::pair<std::string, std::optional<QString>> outputs[] = {
        {"/dev/disk4          \tGUID_partition_scheme          \t\n"
         "/dev/disk4s1        \tApple_HFS                      \t/Volumes/tarn Speaker Detection\n",
         "/Volumes/tarn Speaker Detection"},
        {"/dev/disk5\tGUID_partition_scheme\t\n/dev/disk5s1\tApple_APFS\t\n/dev/disk6s1\t41504653-0000\t/Volumes/tarn "
         "2\r\n",
         "/Volumes/tarn 2"},
        {"/dev/disk4\tGUID_partition_scheme\t\n", std::nullopt},
        {"hdiutil: attach failed - image not recognized\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, mount] : outputs) EXPECT_EQ(parse_hdiutil_mount_point(text), mount) << text;

    // Only the TeamIdentifier line counts. Its value "not set", or its absence, means no team.
    EXPECT_EQ(parse_codesign_team("Executable=/A.app/Contents/MacOS/A\nAuthority=Developer ID Application: tarn GmbH "
                                  "(AB12CD34EF)\nTeamIdentifier=AB12CD34EF\n"),
              "AB12CD34EF");
    EXPECT_EQ(parse_codesign_team("Signature=adhoc\nTeamIdentifier=not set\n"), std::nullopt);
    EXPECT_EQ(parse_codesign_team("A.app: code object is not signed at all\n"), std::nullopt);
}

// A running bundle "tarn.app" under Apps, a package with a newer one, and a
// system whose tools answer as told.
class MacInstallTest : public ::testing::Test {
protected:
    // Each test gets a running bundle whose executable holds "old" and a tmp folder for
    // extraction. The fake answers every tool from the fixture's flags, so a test steers a check
    // by setting new_team, verify_ok, assess_ok, detach_ok, attach_output or disk_limit before
    // install().
    void SetUp() override {
        t = QDir(temp.path());
        t.mkpath("Apps/tarn.app/Contents/MacOS");
        exe = t.filePath("Apps/tarn.app/Contents/MacOS/tarn");
        test::write_file(exe, "old");
        t.mkpath("tmp");
        fake.answer = [this](const std::string& program,
                             const std::vector<std::string>& args) -> std::optional<ToolResult> {
            if (program == "/usr/bin/codesign" && args[0] == "-d") {
                // Any path without "/Apps/" is the freshly unpacked copy and reports new_team. The
                // installed bundle always reports TEAM1, so changing new_team alone makes the two
                // teams differ.
                const bool fresh = args.back().find("/Apps/") == std::string::npos;
                return ToolResult{"", "TeamIdentifier=" + (fresh ? new_team : std::string("TEAM1")) + "\n", 0};
            }
            // Every other codesign call is the verify step, which fails with exit 1 when verify_ok
            // is false. spctl rejects with exit 3.
            if (program == "/usr/bin/codesign")
                return ToolResult{"", verify_ok ? "" : "invalid signature", verify_ok ? 0 : 1};
            if (program == "/usr/sbin/spctl") return ToolResult{"", assess_ok ? "" : "rejected", assess_ok ? 0 : 3};
            if (program == "/usr/bin/hdiutil" && args[0] == "attach") return ToolResult{attach_output, "", 0};
            // Returning nullopt makes the detach look as if the tool never finished.
            if (program == "/usr/bin/hdiutil" && args[0] == "detach" && !detach_ok) return std::nullopt;
            // xattr is the last tool before the swap, so arming the disk limit here lets every
            // check pass and makes the copy of the new bundle fail.
            if (program == "/usr/bin/xattr" && disk_limit) full_disk.emplace(disk_limit);  // the disk fills up now
            return ToolResult{"", "", 0};
        };
    }

    // The nested LSEnvironment dict holds its own CFBundleShortVersionString, 9.9.9, ahead of the
    // top-level key. A reader that took the first match would see 9.9.9 and let the 1.7.0 and
    // empty-version cases through.
    static std::string info_plist(const std::string& version) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
               "\t<key>CFBundleExecutable</key>\n\t<string>tarn</string>\n"
               "\t<key>LSEnvironment</key>\n\t<dict>\n\t\t<key>CFBundleShortVersionString</key>\n"
               "\t\t<string>9.9.9</string>\n\t</dict>\n"
               "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
               version + "</string>\n</dict>\n</plist>\n";
    }

    // Each call writes the same tarn-1.8.0-macOS.zip, overwriting the previous one.
    // Resources/Info.plist is packed as a link to ../Info.plist, so the tests can check that links
    // survive the install.
    QString package(const std::string& bundle_dir, const std::string& version = "1.8.0",
                    const std::string& program = "new") {
        const QString zip = t.filePath("tarn-1.8.0-macOS.zip");
        test::make_zip(zip, {{bundle_dir + "/Contents/MacOS/tarn", program, ZipEntry::File, 0755},
                             {bundle_dir + "/Contents/Info.plist", info_plist(version)},
                             {bundle_dir + "/Contents/Resources/Info.plist", "../Info.plist", ZipEntry::Link}});
        return zip;
    }

    // The package is signed beside itself first, since install_update refuses anything the release
    // key does not vouch for. full_disk is reset afterwards so that a disk limit lasts for one
    // install only.
    bool install(const QString& file) {
        test::sign_beside(file);
        const auto result = install_update(file.toStdString(), "1.8.0", fake.system("Darwin", t.filePath("tmp"), exe));
        full_disk.reset();
        return result.outcome == InstallResult::Outcome::Installed;
    }

    QTemporaryDir temp;
    QDir t;
    QString exe;
    FakeSystem fake;
    std::string new_team = "TEAM1", attach_output;
    bool verify_ok = true, assess_ok = true, detach_ok = true;
    rlim_t disk_limit = 0;  // when set, writes beyond it fail once the bundles are swapped
    std::optional<test::FullDisk> full_disk;
};

// The bundle sits two folders deep in the ZIP and is still found. A backup left from an earlier
// update must be replaced, not merged into.
TEST_F(MacInstallTest, ZipBundleTwoFoldersDeepReplacesTheRunningOne) {
    t.mkpath("Apps/tarn.app.old/stale");  // from an earlier update
    const QString zip = package("release/dist/tarn.app");
    test::StdoutCapture out;
    ASSERT_TRUE(install(zip));
    EXPECT_EQ(out.take(), "");
    ASSERT_EQ(fake.calls.size(), 5u);
    // The unpacked bundle's path is recovered from the xattr call by cutting off the command
    // prefix. The other expected calls are then built from that path.
    const std::string fresh = fake.calls[4].substr(std::string("/usr/bin/xattr -cr ").size());
    EXPECT_TRUE(QFileInfo(QString::fromStdString(fresh)).fileName() == "tarn.app");
    EXPECT_TRUE(starts_with(fresh, t.filePath("tmp/tarn_extract_").toStdString())) << fresh;
    // The order of the calls is verify, assess, the new copy's team, the installed bundle's team,
    // and then clearing the extended attributes. Only after these are the bundles swapped.
    EXPECT_EQ(fake.calls[0], "/usr/bin/codesign --verify --deep --strict " + fresh);
    EXPECT_EQ(fake.calls[1], "/usr/sbin/spctl --assess --type execute " + fresh);
    EXPECT_EQ(fake.calls[2], "/usr/bin/codesign -d --verbose=2 " + fresh);
    EXPECT_EQ(fake.calls[3], "/usr/bin/codesign -d --verbose=2 " + t.filePath("Apps/tarn.app").toStdString());
    EXPECT_EQ(fake.calls[4], "/usr/bin/xattr -cr " + fresh);
    // The relaunch uses the same executable path, which now holds the new program.
    EXPECT_EQ(fake.started, std::vector<QString>{exe});
    EXPECT_EQ(test::read_file(exe), "new");
    EXPECT_TRUE(QFileInfo(exe).isExecutable());
    EXPECT_TRUE(QFileInfo(t.filePath("Apps/tarn.app/Contents/Resources/Info.plist")).isSymLink())
        << "links in the bundle stay links";
    EXPECT_EQ(test::read_file(t.filePath("Apps/tarn.app.old/Contents/MacOS/tarn")), "old");
    EXPECT_FALSE(t.exists("Apps/tarn.app.old/stale")) << "the earlier backup is replaced";
}

// Each case breaks one check: the signature, the assessment, the team, a missing team, a packaged
// version older than the tag, or a missing version.
TEST_F(MacInstallTest, FailedChecksTouchNothing) {
    struct Case {
        const char* what;
        bool verify, assess;
        std::string team;
        std::string version;  // of the packaged app
    };
    const Case cases[] = {
        {"signature does not verify", false, true, "TEAM1", "1.8.0"},
        {"not accepted by the assessment", true, false, "TEAM1", "1.8.0"},
        {"another team", true, true, "OTHER99", "1.8.0"},
        {"unsigned", true, true, "not set", "1.8.0"},
        {"an older build under the new tag", true, true, "TEAM1", "1.7.0"},
        {"no version", true, true, "TEAM1", ""},
    };
    // The package is rebuilt each time because the version in Info.plist varies. Clearing calls
    // limits the xattr check to this case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString zip = package("tarn.app", c.version);
        verify_ok = c.verify;
        assess_ok = c.assess;
        new_team = c.team;
        fake.calls.clear();
        test::StdoutCapture out;
        EXPECT_FALSE(install(zip));
        EXPECT_TRUE(starts_with(out.take(), "  macOS update install failed: "));
        EXPECT_EQ(test::read_file(exe), "old");
        EXPECT_FALSE(t.exists("Apps/tarn.app.old"));
        EXPECT_TRUE(fake.started.empty());
        // xattr runs only as the last step before the swap, so its absence shows that every
        // refusal came before the bundles were touched.
        for (const auto& call : fake.calls) EXPECT_FALSE(starts_with(call, "/usr/bin/xattr")) << call;
    }
}

// 300,000 bytes against a limit of 100,000 armed at the xattr call makes the failure strike during
// the copy, after the old bundle was already moved aside.
TEST_F(MacInstallTest, ACopyThatFailsPutsTheOldAppBack) {
    // The new program is larger than what the disk still takes.
    const QString zip = package("tarn.app", "1.8.0", std::string(300000, 'n'));
    disk_limit = 100000;
    test::StdoutCapture out;
    EXPECT_FALSE(install(zip));
    const std::string console = out.take();
    EXPECT_TRUE(starts_with(console, "  macOS update install failed: ")) << console;
    EXPECT_NE(console.find("the old app was put back"), std::string::npos) << console;
    EXPECT_EQ(test::read_file(exe), "old") << "the running app is where it was";
    // Only tarn.app may remain in Apps, holding the old program. No .old backup and no partial
    // copy are left.
    EXPECT_EQ(QDir(t.filePath("Apps")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"tarn.app"})
        << "no backup and no partial copy are left";
    EXPECT_TRUE(fake.started.empty());
}

// Three refusals, each judged by its exact console output. The exe reassignment below lasts only
// for this test, because the fixture is rebuilt for every test.
TEST_F(MacInstallTest, RefusalsWithTheirConsoleLines) {
    const QString no_bundle = t.filePath("empty.zip");
    test::make_zip(no_bundle, {{"readme.txt", "hi"}});
    test::StdoutCapture a;
    EXPECT_FALSE(install(no_bundle));
    EXPECT_EQ(a.take(), "  No .app found in ZIP\n");

    test::write_file(t.filePath("pkg.pkg"), "x");
    test::StdoutCapture b;
    EXPECT_FALSE(install(t.filePath("pkg.pkg")));
    // A file that is neither a ZIP nor a disk image fails without printing anything.
    EXPECT_EQ(b.take(), "") << "another kind of file: nothing is done";

    exe = t.filePath("bin/tarn");
    test::StdoutCapture c;
    EXPECT_FALSE(install(package("tarn.app")));
    EXPECT_EQ(c.take(), "  Not running from .app bundle \u2014 cannot auto-update\n");
    // When not running from a bundle, the install stops before any tool runs.
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_TRUE(fake.started.empty());
}

// The hdiutil attach output names a temporary folder as the mount point, which stands as the
// mounted volume for each case.
TEST_F(MacInstallTest, DiskImages) {
    struct Case {
        const char* what;
        std::vector<const char*> bundles;  // folders made in the mounted volume
        bool verify, detach, installed;
        std::string console;  // expected start
    };
    const Case cases[] = {
        {"bundle at the top", {"tarn.app/Contents/MacOS"}, true, true, true, ""},
        {"bundle only deeper", {"sub/tarn.app/Contents/MacOS"}, true, true, false, "  macOS update install failed: "},
        {"bad signature", {"tarn.app/Contents/MacOS"}, false, true, false, "  macOS update install failed: "},
        {"detach times out", {"tarn.app/Contents/MacOS"}, true, false, false, "  macOS update install failed: "},
    };
    const QString dmg = t.filePath("tarn-1.8.0-macOS.dmg");
    test::write_file(dmg, "image");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir volume;
        for (const char* b : c.bundles) {
            QDir(volume.path()).mkpath(b);
            // b ends in Contents/MacOS, so "/../Info.plist" writes Contents/Info.plist beside it.
            test::write_file(QDir(volume.path()).filePath(QString(b) + "/tarn"), "from image");
            test::write_file(QDir(volume.path()).filePath(QString(b) + "/../Info.plist"), info_plist("1.8.0"));
        }
        QFile::link("/Applications", QDir(volume.path()).filePath("Applications"));
        attach_output =
            "/dev/disk4\tGUID_partition_scheme\t\n/dev/disk4s1\tApple_HFS\t" + volume.path().toStdString() + "\n";
        verify_ok = c.verify;
        detach_ok = c.detach;
        fake.calls.clear();
        fake.started.clear();
        test::StdoutCapture out;
        EXPECT_EQ(install(dmg), c.installed);
        const std::string console = out.take();
        if (c.console.empty()) EXPECT_EQ(console, "");
        else EXPECT_TRUE(starts_with(console, c.console)) << console;
        // Every run starts by attaching read-only without showing the volume and ends by detaching
        // that same mount point, whether or not the checks passed.
        ASSERT_GE(fake.calls.size(), 2u);
        EXPECT_EQ(fake.calls.front(), "/usr/bin/hdiutil attach -nobrowse -readonly " + dmg.toStdString());
        EXPECT_EQ(fake.calls.back(), "/usr/bin/hdiutil detach " + volume.path().toStdString())
            << "detached in every case";
        // swapped depends only on the signature and where the bundle lies. In "detach times out"
        // the new app is in place and started, yet the install still reports failure.
        const bool swapped = c.verify && c.bundles[0] == std::string("tarn.app/Contents/MacOS");
        EXPECT_EQ(test::read_file(exe), swapped ? "from image" : "old");
        EXPECT_EQ(fake.started.size(), swapped ? 1u : 0u);
        // Back to the old bundle for the next case.
        if (t.exists("Apps/tarn.app.old")) {
            fs::remove_all(t.filePath("Apps/tarn.app").toStdString());
            t.rename("Apps/tarn.app.old", "Apps/tarn.app");
        }
        ASSERT_EQ(test::read_file(exe), "old");
    }

    // When attach names no mount point, only the attach call is made and no detach follows.
    attach_output = "hdiutil: attach failed\n";
    fake.calls.clear();
    test::StdoutCapture out;
    EXPECT_FALSE(install(dmg));
    EXPECT_EQ(out.take(), "  Could not mount DMG\n");
    EXPECT_EQ(fake.calls.size(), 1u);
}

// The paths contain spaces, parentheses, &, % and ^, so the test shows how each survives quoting
// in the batch script.
TEST(WindowsInstall, ScriptTextAndCommandLine) {
    const std::string script = windows_update_script("C:\\Temp\\tarn_extract_x\\tarn 1.8 (neu)",
                                                     "C:\\Program Files\\A&B 100% ^tarn", "C:\\Temp\\tarn_extract_x");
    EXPECT_NE(script.substr(0, 3), "\xEF\xBB\xBF") << "no byte-order mark";
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits on CR LF. After the loop, start points just past the last CR LF, so it equals the
    // size only when the text ends with one.
    for (std::size_t end; (end = script.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(script.substr(start, end - start));
    }
    EXPECT_EQ(start, script.size()) << "every line ends in CR LF";
    // No line may carry a bare LF.
    for (const auto& l : lines) EXPECT_EQ(l.find('\n'), std::string::npos);
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_EQ(lines.at(0), "@echo off");
    // chcp 65001 switches the console to the UTF-8 code page before any output.
    EXPECT_EQ(lines.at(1), "chcp 65001 >NUL");
    EXPECT_TRUE(has("echo Updating tarn Speaker Detection..."));
    EXPECT_TRUE(has("echo Warte auf App-Beendigung..."));
    EXPECT_TRUE(has("timeout /t 3 /nobreak >NUL"));
    EXPECT_TRUE(
        has("tasklist /FI \"IMAGENAME eq tarn Speaker Detection.exe\" 2>NUL | find /I \"tarn Speaker "
            "Detection.exe\" >NUL"));
    // Batch expands % even inside quotes, so it is doubled, while & and ^ are literal within
    // quotes and stay as they are.
    const std::string copy =
        "xcopy \"C:\\Temp\\tarn_extract_x\\tarn 1.8 (neu)\\*\" \"C:\\Program Files\\A&B 100%% "
        "^tarn\\\" /E /Y /Q";
    EXPECT_TRUE(has(copy)) << "paths quoted, % doubled, & and ^ literal inside the quotes";
    // The same copy line indented is the retry, followed by a message when the files stay locked.
    EXPECT_TRUE(has("    " + copy)) << "the second attempt";
    EXPECT_TRUE(has("    echo Update fehlgeschlagen - Dateien gesperrt. Neustart erforderlich."));
    EXPECT_TRUE(has("start \"\" \"C:\\Program Files\\A&B 100%% ^tarn\\tarn Speaker Detection.exe\""));
    EXPECT_TRUE(has("rmdir /S /Q \"C:\\Temp\\tarn_extract_x\""));
    // The script deletes itself last through %~f0, its own full path.
    EXPECT_EQ(lines.back(), "del \"%~f0\"");
    // The order of the steps.
    auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    EXPECT_LT(at("echo Installiere Update..."), at(copy));
    EXPECT_LT(at(copy), at("echo Starte App neu..."));
    EXPECT_LT(at("echo Starte App neu..."), at("timeout /t 5 /nobreak >NUL"));
    EXPECT_LT(at("timeout /t 5 /nobreak >NUL"), at("rmdir /S /Q \"C:\\Temp\\tarn_extract_x\""));

    // cmd /c strips one outer pair of quotes, so the script path is wrapped twice and keeps its
    // own quotes.
    EXPECT_EQ(windows_script_command_line("C:\\Windows\\system32\\cmd.exe",
                                          "C:\\Users\\A&B\\tarn_extract_1\\_tarn_update.bat"),
              "\"C:\\Windows\\system32\\cmd.exe\" /c \"\"C:\\Users\\A&B\\tarn_extract_1\\_tarn_update.bat\"\"");

    // Single-quoted strings escape a quote by doubling it. U+2019 is doubled as well, since
    // PowerShell treats it as a quote too.
    EXPECT_EQ(powershell_quote("C:\\it's\\x"), "'C:\\it''s\\x'");
    EXPECT_EQ(powershell_quote(QString::fromUtf8("C:\\O\u2019Brien")), "'C:\\O\u2019\u2019Brien'")
        << "PowerShell takes typographic quotes as quotes too";
    EXPECT_NE(authenticode_query("C:\\a b\\x.exe").find("-LiteralPath 'C:\\a b\\x.exe'"), std::string::npos);

    // The output has three CR LF lines: status, thumbprint and subject. The thumbprint comes back
    // uppercased.
    const AuthenticodeSignature valid =
        parse_authenticode("Valid\r\n3f1c0ffee3f1c0ffee3f1c0ffee3f1c0ffee3f1c\r\nCN=tarn GmbH, O=tarn GmbH, C=DE\r\n");
    EXPECT_TRUE(valid.valid);
    EXPECT_EQ(valid.thumbprint, "3F1C0FFEE3F1C0FFEE3F1C0FFEE3F1C0FFEE3F1C") << "compared by thumbprint, case-blind";
    EXPECT_EQ(valid.publisher, "CN=tarn GmbH, O=tarn GmbH, C=DE");
    EXPECT_FALSE(parse_authenticode("NotSigned\r\n\r\n").valid);
    EXPECT_FALSE(
        parse_authenticode("HashMismatch\r\n3F1C0FFEE3F1C0FFEE3F1C0FFEE3F1C0FFEE3F1C\r\nCN=tarn GmbH\r\n").valid);
    // Valid takes both the "Valid" status and a thumbprint in the second line. Here the second
    // line holds a subject, so the result is invalid.
    EXPECT_FALSE(parse_authenticode("Valid\r\nCN=tarn GmbH\r\n").valid) << "a subject is no thumbprint";
    EXPECT_FALSE(parse_authenticode("").valid);
    EXPECT_NE(authenticode_folder_query("C:\\x").find("SignerCertificate.Thumbprint"), std::string::npos);
}

// A running "tarn Speaker Detection.exe" and a PowerShell that reports each
// .exe and .dll of the folder it is asked about as `signatures` says
// (default: valid, tarn's certificate, version 1.8.0.0), leaving out those in
// `unlisted`.
class WindowsInstallTest : public ::testing::Test {
protected:
    // Two different 40-hex-digit thumbprints: the one the fake reports by default, and another for
    // the wrong-certificate case.
    static constexpr const char* TARN_CERT = "3F1C0FFEE3F1C0FFEE3F1C0FFEE3F1C0FFEE3F1C";
    static constexpr const char* OTHER_CERT = "0BADC0DE0BADC0DE0BADC0DE0BADC0DE0BADC0DE";
    // One row of the fake folder report. The defaults describe a valid, signed file of version
    // 1.8.0.0.
    struct Signature {
        std::string status = "Valid", thumbprint = TARN_CERT, subject = "CN=tarn GmbH", version = "1.8.0.0";
    };

    // The fake answers only the PowerShell in the system folder; any other program gets exit 1. A
    // script without Get-ChildItem is the check of the running program and gets `running`.
    // Otherwise the folder named in the script is walked and one tab-separated row is printed per
    // .exe or .dll.
    void SetUp() override {
        t = QDir(temp.path());
        t.mkpath("tarn app");
        t.mkpath("tmp");
        exe = t.filePath("tarn app/tarn Speaker Detection.exe");
        test::write_file(exe, "old");
        fake.answer = [this](const std::string& program,
                             const std::vector<std::string>& args) -> std::optional<ToolResult> {
            if (program != "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe")
                return ToolResult{"", "", 1};
            const QString script = decode(args.back());
            if (!script.contains("Get-ChildItem")) return ToolResult{running + "\r\n", "", 0};
            // "-LiteralPath '" is 14 characters long, so the folder starts right after it. It ends
            // at "' -Recurse", and doubled quotes are undone to recover the path.
            const int from = script.indexOf("-LiteralPath '") + 14;
            const QString folder = script.mid(from, script.indexOf("' -Recurse") - from).replace("''", "'");
            std::string out;
            for (const auto& e : fs::recursive_directory_iterator(folder.toStdString())) {
                const std::string name = e.path().filename().string();
                const std::string ext = QString::fromStdString(e.path().extension().string()).toLower().toStdString();
                // Extensions are compared in lowercase so that ".DLL" counts. Names in `unlisted`
                // are skipped, as if the check never reported them.
                if (!e.is_regular_file() || (ext != ".exe" && ext != ".dll") || unlisted.count(name)) continue;
                const Signature sig = signatures.count(name) ? signatures.at(name) : Signature{};
                out += sig.status + "\t" + sig.thumbprint + "\t" + sig.subject + "\t" + sig.version + "\t" +
                       e.path().string() + "\r\n";
            }
            return ToolResult{out, "", 0};
        };
    }

    // The script arrives as base64 of UTF-16 text. Reading the bytes as QChar takes two bytes per
    // character in host byte order.
    static QString decode(const std::string& base64) {
        const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(base64));
        return QString(reinterpret_cast<const QChar*>(bytes.constData()), bytes.size() / 2);
    }

    // The package, with its signed sums beside it: its application folder's
    // files as `signed_entries` hold them (default: as it holds them).
    QString package(const QString& name, const std::vector<ZipEntry>& entries,
                    std::optional<std::vector<ZipEntry>> signed_entries = std::nullopt) {
        // The signed listing can differ from the ZIP's contents, so a test can pair a package with
        // sums that no longer match it.
        const QString zip = t.filePath(name);
        test::make_zip(zip, entries);
        test::sign_beside(zip, test::windows_listing(name.toStdString(), signed_entries.value_or(entries)));
        return zip;
    }

    bool install(const QString& zip) {
        return install_update(zip.toStdString(), "1.8.0", fake.system("Windows", t.filePath("tmp"), exe)).outcome ==
               InstallResult::Outcome::Installed;
    }

    // Gives the same three CR LF lines that parse_authenticode reads for a single file.
    static std::string running_as(const Signature& s) { return s.status + "\r\n" + s.thumbprint + "\r\n" + s.subject; }

    QTemporaryDir temp;
    QDir t;
    QString exe;
    FakeSystem fake;
    std::string running = running_as({});
    std::map<std::string, Signature> signatures;
    std::set<std::string> unlisted;
};

// The package has a top-level folder, so the copy must start inside it. Success launches exactly
// one script and leaves the program's files untouched.
TEST_F(WindowsInstallTest, ExtractsChecksWritesAndStartsTheScript) {
    const QString zip = package("tarn-1.8.0-Windows.zip",
                                {{"tarn-1.8.0/tarn Speaker Detection.exe", "new"}, {"tarn-1.8.0/lib/q.dll", "dll"}});
    test::StdoutCapture out;
    ASSERT_TRUE(install(zip));
    ASSERT_EQ(fake.started.size(), 1u);
    const QString script = fake.started[0];
    EXPECT_EQ(QFileInfo(script).fileName(), "_tarn_update.bat");
    const QString extract = QFileInfo(script).absolutePath();
    EXPECT_TRUE(QFileInfo(extract).fileName().startsWith("tarn_extract_"));
    EXPECT_EQ(QFileInfo(extract).dir().absolutePath(), t.filePath("tmp"));
    EXPECT_EQ(out.take(), "  Update script launched: " + script.toStdString() + "\n");
    // Two PowerShell calls are made: the folder check of the unpacked package, and the check of
    // the running executable.
    ASSERT_EQ(fake.calls.size(), 2u) << "the new folder and the running executable were checked";
    EXPECT_TRUE(starts_with(fake.calls[0], "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe "))
        << "PowerShell from the system folder, never from PATH";
    const std::string text = test::read_file(script);
    // The package is unpacked into a "package" subfolder of the extraction folder, so the copy
    // never takes the script along.
    EXPECT_NE(text.find("xcopy \"" + extract.toStdString() + "/package/tarn-1.8.0\\*\" \"" +
                        t.filePath("tarn app").toStdString() + "\\\" /E /Y /Q\r\n"),
              std::string::npos)
        << text << "the package is unpacked beside the script, never with it";
    EXPECT_EQ(test::read_file(exe), "old") << "the script replaces the files once the program has ended";
}

TEST_F(WindowsInstallTest, EveryFileIsListedInTheSignedSumsAndEveryProgramSignedWithTheCertificate) {
    // A ZIP without a top-level folder must also install, copying from the package folder itself.
    const QString flat = package("flat-Windows.zip", {{"tarn Speaker Detection.exe", "new"}});
    test::StdoutCapture quiet;
    ASSERT_TRUE(install(flat));
    EXPECT_NE(test::read_file(fake.started.at(0))
                  .find("xcopy \"" + QFileInfo(fake.started[0]).absolutePath().toStdString() + "/package\\*\""),
              std::string::npos)
        << "without a top-level folder the unpacked package is the new application";
    quiet.take();

    // readme.txt is included so that non-program files must match the signed sums too. changed
    // alters only its content, and without_readme drops it, index 3.
    const std::vector<ZipEntry> files = {{"tarn-1.8.0/tarn Speaker Detection.exe", "x"},
                                         {"tarn-1.8.0/Qt6Core.dll", "q"},
                                         {"tarn-1.8.0/plugins/platforms/qwindows.DLL", "p"},
                                         {"tarn-1.8.0/readme.txt", "r"}};
    auto with = [&](ZipEntry extra) {
        std::vector<ZipEntry> more = files;
        more.push_back(std::move(extra));
        return more;
    };
    std::vector<ZipEntry> changed = files;
    changed[3].data = "R";
    const std::vector<ZipEntry> without_readme(files.begin(), files.begin() + 3);
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::optional<std::vector<ZipEntry>> signed_entries;
        std::map<std::string, Signature> signatures;
        std::set<std::string> unlisted;
        std::string running = running_as({});
    };
    // The first four cases sign the listing of `files` while the ZIP differs: an extra qt.conf, an
    // extra DLL, changed bytes or a missing file. The rest keep matching sums and break one
    // signature report, the version, the executable's name or the running program.
    const Case cases[] = {
        {"a qt.conf beside signed programs", with({"tarn-1.8.0/qt.conf", "[Paths]\nPlugins=//share/plugins\n"}), files},
        {"a library the release did not sign", with({"tarn-1.8.0/plugins/imageformats/qjpeg.dll", "j"}), files},
        {"a file other than the signed one", changed, files},
        {"a signed file missing", without_readme, files},
        {"an unsigned library beside a signed executable",
         files,
         std::nullopt,
         {{"qwindows.DLL", {"NotSigned", "", "", ""}}}},
        {"a library of another certificate under the same name",
         files,
         std::nullopt,
         {{"Qt6Core.dll", {"Valid", OTHER_CERT, "CN=tarn GmbH", "6.4.2"}}}},
        {"a library with a broken signature",
         files,
         std::nullopt,
         {{"Qt6Core.dll", {"HashMismatch", TARN_CERT, "CN=tarn GmbH", "6.4.2"}}}},
        {"a library the check did not report", files, std::nullopt, {}, {"Qt6Core.dll"}},
        {"an older build under the new tag",
         files,
         std::nullopt,
         {{"tarn Speaker Detection.exe", {"Valid", TARN_CERT, "CN=tarn GmbH", "1.7.0.0"}}}},
        {"an unsigned executable",
         files,
         std::nullopt,
         {{"tarn Speaker Detection.exe", {"NotSigned", "", "", "1.8.0.0"}}}},
        {"no executable", {{"tarn-1.8.0/other.exe", "x"}}},
        // The release's own certificate, but the running program's signature is
        // broken: only the running program's own check refuses this.
        {"a running program whose signature is broken",
         files,
         std::nullopt,
         {},
         {},
         running_as({"HashMismatch", TARN_CERT, "CN=tarn GmbH", ""})},
    };
    // Each case resets the fake's answers and started list so that no state leaks from the
    // previous case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        signatures = c.signatures;
        unlisted = c.unlisted;
        running = c.running;
        fake.started.clear();
        const QString zip = package("pkg-Windows.zip", c.entries, c.signed_entries);
        test::StdoutCapture out;
        EXPECT_FALSE(install(zip));
        EXPECT_TRUE(starts_with(out.take(), "  Windows update install failed: "));
        EXPECT_TRUE(fake.started.empty());
    }
    // Restoring the defaults shows that the same files pass once every check is satisfied, so each
    // refusal came from its single change.
    signatures.clear();
    unlisted.clear();
    running = running_as({});
    const QString zip = package("pkg-Windows.zip", files);
    test::StdoutCapture out;
    EXPECT_TRUE(install(zip)) << out.take() << "every file listed and signed: the same package installs";

    // Two scripts are expected, the flat package's and this last one's, so none of the refused
    // cases wrote a script.
    int scripts = 0;
    for (const auto& e : fs::recursive_directory_iterator(t.filePath("tmp").toStdString())) {
        scripts += e.path().filename() == "_tarn_update.bat";
    }
    EXPECT_EQ(scripts, 2) << "only the accepted packages got a script";
}

// The Debian package goes to the package tool through polkit as a copy that
// root checks again, else the operator is told the command that does the
// same; the real dpkg-deb reads each package first.
TEST(LinuxInstall, ChecksThePackageAndHasRootInstallACheckedCopy) {
    using Outcome = InstallResult::Outcome;
    // pkexec holds its exit code, or nothing when pkexec is missing. tools lists the programs run,
    // in order, and started is the program launched afterwards.
    struct Case {
        const char* what;
        std::string package;
        std::string file_name;
        std::optional<int> pkexec;  // nothing: not there
        Outcome outcome;
        std::vector<std::string> tools;  // the programs run, in order
        std::string started;             // "" for none
    };
    const std::string good = test::debian_package();
    const std::string deb = "tarn-speaker-detection_1.8.0_amd64.deb";
    // A package that passes dpkg-deb goes on to pkexec; the other failures stop after dpkg-deb.
    const std::vector<std::string> to_pkexec = {"/usr/bin/dpkg-deb", "/usr/bin/pkexec"};
    const Case cases[] = {
        {"installed through polkit", good, deb, 0, Outcome::Installed, to_pkexec, "/usr/bin/tarn-speaker-detection"},
        {"the operator declines the password", good, deb, 126, Outcome::ManualStep, to_pkexec, ""},
        {"apt-get fails", good, deb, 100, Outcome::ManualStep, to_pkexec, ""},
        {"no polkit agent", good, deb, 127, Outcome::ManualStep, to_pkexec, ""},
        {"no polkit", good, deb, std::nullopt, Outcome::ManualStep, to_pkexec, ""},
        {"the package changed after the check", good, deb, PACKAGE_CHANGED_EXIT, Outcome::Failed, to_pkexec, ""},
        {"another package",
         test::debian_package("1.8.0", "amd64", "tarn-tools"),
         deb,
         0,
         Outcome::Failed,
         {"/usr/bin/dpkg-deb"},
         ""},
        {"an older version under the new tag",
         test::debian_package("1.7.0"),
         deb,
         0,
         Outcome::Failed,
         {"/usr/bin/dpkg-deb"},
         ""},
        {"another architecture",
         test::debian_package("1.8.0", "arm64"),
         deb,
         0,
         Outcome::Failed,
         {"/usr/bin/dpkg-deb"},
         ""},
        {"not a Debian package", "PK\x03\x04 a zip", deb, 0, Outcome::Failed, {"/usr/bin/dpkg-deb"}, ""},
        {"a Windows package", good, "tarn-1.8.0-Windows.zip", 0, Outcome::Failed, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir temp;
        const QString path = QDir(temp.path()).filePath(QString::fromStdString(c.file_name));
        test::write_file(path, c.package);
        test::sign_beside(path);
        // The sum goes to the root script so that root can compare its own copy of the file
        // against it.
        const std::string sha256 = file_sha256(path.toStdString());
        FakeSystem fake;
        std::vector<std::string> tools;
        fake.answer = [&](const std::string& program,
                          const std::vector<std::string>& args) -> std::optional<ToolResult> {
            tools.push_back(program);
            // dpkg-deb really runs, so the package's name, version and architecture are read by
            // the real tool.
            if (program == "/usr/bin/dpkg-deb") return run_command(program, args, 30000);
            if (program == "/usr/bin/pkexec") {
                // sh -c treats the word after the script as $0, so the path becomes $1 and the sum
                // $2.
                EXPECT_EQ(args, (std::vector<std::string>{"/bin/sh", "-c", linux_root_install_script(), "sh",
                                                          path.toStdString(), sha256}));
                if (!c.pkexec) return std::nullopt;
                return ToolResult{"", "E: something\n", *c.pkexec};
            }
            // Every other program is reported as missing.
            return std::nullopt;
        };
        test::StdoutCapture out;
        const InstallResult result = install_update(
            path.toStdString(), "1.8.0", fake.system("Linux", temp.path(), "/usr/bin/tarn-speaker-detection"));
        const std::string console = out.take();
        EXPECT_EQ(result.outcome, c.outcome) << console;
        EXPECT_EQ(tools, c.tools);
        EXPECT_EQ(fake.started.empty() ? "" : fake.started[0].toStdString(), c.started);
        // Failed prints the failure line. ManualStep returns the package and a sudo command
        // running the same root script with the path in single quotes.
        if (c.outcome == Outcome::Failed) {
            EXPECT_TRUE(starts_with(console, "  Linux update install failed: ")) << console;
        } else if (c.outcome != Outcome::Installed) {
            EXPECT_EQ(result.package, path);
            EXPECT_EQ(result.command.toStdString(),
                      "sudo /bin/sh -c '" + linux_root_install_script() + "' sh '" + path.toStdString() + "' " + sha256)
                << "the command by hand checks a root-owned copy as the privileged step does";
        }
    }
}

// The privileged step as root runs it, with a recorder in apt-get's place:
// apt-get gets a copy in a folder of its own that matches the signed sum,
// and the folder goes afterwards.
TEST(LinuxInstall, TheRootStepInstallsOnlyACheckedCopy) {
    // The package name has a space and an apostrophe, so the quoting of $1 matters. The recorder
    // keeps its last argument, writes every argument and that file's bytes to report, writes the
    // file's folder to report.dir, and exits with APT_EXIT, which is 0 by default.
    QTemporaryDir temp;
    const QDir t(temp.path());
    const QString package = t.filePath("tarn update's package.deb");
    test::write_file(package, test::debian_package());
    const QString report = t.filePath("report");
    const QString recorder = t.filePath("apt-get");
    test::write_file(recorder, "#!/bin/sh\nfor a; do last=$a; done\n{ echo \"$*\"; cat \"$last\"; } > '" +
                                   report.toStdString() + "'\necho \"$(dirname \"$last\")\" > '" +
                                   report.toStdString() + ".dir'\nexit \"${APT_EXIT:-0}\"\n");
    QFile::setPermissions(recorder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    std::string script = linux_root_install_script();
    // 16 is the length of "/usr/bin/apt-get", so exactly that path is replaced by the recorder's.
    script.replace(script.find("/usr/bin/apt-get"), 16, recorder.toStdString());
    const std::string sha256 = file_sha256(package.toStdString());
    struct Case {
        const char* what;
        std::string sha256;
        const char* apt_exit;
        int exit;
        bool installed;
    };
    // apt-get's exit code passes through unchanged. A 64-character sum that differs from the
    // file's gives PACKAGE_CHANGED_EXIT and apt-get never runs.
    const Case cases[] = {
        {"the copy matches", sha256, "0", 0, true},
        {"apt-get fails", sha256, "100", 100, true},
        {"the package is no longer the signed one", std::string(64, '0'), "0", PACKAGE_CHANGED_EXIT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(report);
        QFile::remove(report + ".dir");
        // env sets APT_EXIT for the recorder without changing this process's environment.
        const auto run = run_command(
            "/usr/bin/env",
            {"APT_EXIT=" + std::string(c.apt_exit), "/bin/sh", "-c", script, "sh", package.toStdString(), c.sha256},
            30000);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->exit_code, c.exit) << run->err;
        EXPECT_EQ(QFileInfo::exists(report), c.installed);
        if (!c.installed) continue;
        const std::string text = test::read_file(report);
        // The first line holds the arguments. The copy is given by absolute path, never as the
        // user's file, and its bytes equal the package.
        const std::string copy = text.substr(0, text.find('\n'));
        EXPECT_TRUE(starts_with(copy, "install -y --no-remove /")) << copy;
        EXPECT_EQ(text.find(package.toStdString()), std::string::npos) << "never the user's file itself";
        EXPECT_EQ(text.substr(text.find('\n') + 1), test::debian_package());
        // The copy's folder lies outside the user's folder and is removed once apt-get returns.
        const QString folder = QString::fromStdString(test::read_file(report + ".dir")).trimmed();
        EXPECT_FALSE(folder.startsWith(temp.path()));
        EXPECT_FALSE(QFileInfo::exists(folder)) << "the copy's folder is gone afterwards";
    }
}

TEST(UpdatePlatform, ToolsAndADetachedSession) {
    // run_command gives out, err and the exit code separately. It gives nothing when the time
    // limit passes or the program cannot start.
    const auto echo = run_command("sh", {"-c", "echo out; echo err >&2; exit 3"}, 10000);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->out, "out\n");
    EXPECT_EQ(echo->err, "err\n");
    EXPECT_EQ(echo->exit_code, 3);
    EXPECT_FALSE(run_command("sleep", {"10"}, 200)) << "over its time limit";
    EXPECT_FALSE(run_command("/nonexistent/tool", {}, 1000));

    // The started program leads a session of its own: its session id is its
    // process id.
    QTemporaryDir temp;
    const QString program = QDir(temp.path()).filePath("new version");
    const QString report = QDir(temp.path()).filePath("report");
    // Cutting /proc/self/stat up to ") " skips the command name, which may hold spaces. The fourth
    // remaining field is the session id. Writing to .part and then renaming makes the report
    // appear whole.
    test::write_file(program, "#!/bin/sh\nset -- $(cat /proc/$$/stat | sed 's/.*) //')\necho \"$$ $4\" > '" +
                                  report.toStdString() + ".part' && mv '" + report.toStdString() + ".part' '" +
                                  report.toStdString() + "'\n");
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    start_in_new_session(program);
    QElapsedTimer waited;
    waited.start();
    while (!QFileInfo::exists(report) && waited.elapsed() < 15000) QThread::msleep(20);
    const QStringList ids = QString::fromStdString(test::read_file(report)).trimmed().split(' ');
    ASSERT_EQ(ids.size(), 2) << test::read_file(report);
    // The process id equals the session id, so the started program leads its own session.
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_THROW(start_in_new_session(QDir(temp.path()).filePath("missing")), UpdateError);
    // Batch scripts cannot be started on this system and raise UpdateError.
    EXPECT_THROW(start_windows_script("x.bat"), UpdateError) << "no batch scripts here";
}

// Any system other than Darwin, Windows or Linux fails with one line, before any tool runs.
TEST(Install, OtherSystemsDecline) {
    QTemporaryDir temp;
    test::write_file(QDir(temp.path()).filePath("p.zip"), "x");
    FakeSystem fake;
    test::StdoutCapture out;
    EXPECT_EQ(install_update(QDir(temp.path()).filePath("p.zip").toStdString(), "1.8.0",
                             fake.system("FreeBSD", temp.path(), "/opt/tarn"))
                  .outcome,
              InstallResult::Outcome::Failed);
    EXPECT_EQ(out.take(), "  Auto-update is not supported on FreeBSD\n");
    EXPECT_TRUE(fake.calls.empty());
}

// On every system nothing is unpacked, run or handed on before the release
// key's signature vouches for the package beside it.
TEST(Install, APackageTheReleaseKeyDoesNotVouchForIsNeverUnpacked) {
    // A second key pair, generated fresh, for the case of a package signed with a key other than
    // the release key.
    const standin::ReleaseKeyPair other = standin::ReleaseKeyPair::generate();
    struct Case {
        const char* what;
        std::function<void(const QString& package)> sign;
        std::string message;
        std::string key = test::release_key().public_hex;
    };
    // Each case breaks the chain at one point: no sums, the wrong key, sums edited after signing,
    // sums for another file, package bytes changed, or no key in the build.
    const Case cases[] = {
        {"no sums beside it", [](const QString&) {}, "no SHA256SUMS beside the package"},
        {"signed with another key", [&](const QString& p) { test::sign_beside(p, {}, other); },
         "not signed with the release key"},
        {"sums changed after signing",
         [](const QString& p) {
             test::sign_beside(p);
             const QString sums = QFileInfo(p).dir().filePath("SHA256SUMS");
             // Adding a line to SHA256SUMS after signing breaks the signature over that file, even
             // though the package's own line still matches.
             test::write_file(sums, test::read_file(sums) + std::string(64, 'a') + "  qt.conf\n");
         },
         "not signed with the release key"},
        {"sums that do not list it", [](const QString& p) { test::sign_beside(p + ".other"); }, "does not list"},
        {"bytes other than those signed",
         [](const QString& p) {
             test::sign_beside(p);
             test::write_file(p, "replaced after the download");
         },
         "does not match"},
        {"a build that names no key", [](const QString& p) { test::sign_beside(p); }, "names no release key", ""},
    };
    // On Linux the .deb name holds the same ZIP. Verification comes before any format check, so no
    // tool runs, nothing starts and tmp stays empty.
    for (const char* os : {"Darwin", "Windows", "Linux"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(os) + ": " + c.what);
            QTemporaryDir temp;
            const QDir t(temp.path());
            const QString package = t.filePath(std::string(os) == "Linux" ? "tarn-speaker-detection_1.8.0_amd64.deb"
                                                                          : "tarn-1.8.0-package.zip");
            test::make_zip(package,
                           {{"tarn.app/Contents/MacOS/tarn", "new"}, {"tarn/tarn Speaker Detection.exe", "x"}});
            test::write_file(package + ".other", "x");
            c.sign(package);
            t.mkpath("tmp");
            FakeSystem fake;
            // The executable path only needs to look like a bundle for Darwin, since every case
            // fails before it is used.
            UpdateSystem system = fake.system(os, t.filePath("tmp"), t.filePath("tarn.app/Contents/MacOS/tarn"));
            // The last case clears the release key to stand for a build that names none.
            system.release_key = c.key;
            test::StdoutCapture out;
            EXPECT_EQ(install_update(package.toStdString(), "1.8.0", system).outcome, InstallResult::Outcome::Failed);
            const std::string console = out.take();
            EXPECT_TRUE(starts_with(console, "  Update package not verified: ")) << console;
            EXPECT_NE(console.find(c.message), std::string::npos) << console;
            EXPECT_TRUE(fake.calls.empty()) << "no tool ran";
            EXPECT_TRUE(fake.started.empty());
            EXPECT_TRUE(QDir(t.filePath("tmp")).isEmpty()) << "nothing was unpacked";
        }
    }
}

// A release signed as 'make package' documents it (scripts/sign_release.sh,
// OpenSSL's Ed25519 key) is one that the program takes.
TEST_F(WindowsInstallTest, AReleaseSignedByTheScriptInstalls) {
    if (!run_command("/usr/bin/openssl", {"version"}, 10000) || !run_command("/usr/bin/unzip", {"-v"}, 10000)) {
        GTEST_SKIP() << "openssl or unzip missing ('make deps' installs them)";
    }
    const std::string script = std::string(TARN_SOURCE_DIR) + "/scripts/sign_release.sh";
    const QString key = t.filePath("release.pem");
    const auto made = run_command(script, {"--new-key", key.toStdString()}, 30000);
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : "timed out");
    const auto printed = run_command(script, {"--public-key", key.toStdString()}, 30000);
    ASSERT_TRUE(printed && printed->exit_code == 0);
    const std::string public_hex = trim(printed->out);
    EXPECT_EQ(trim(made->out), public_hex);

    t.mkpath("release");
    const QString zip = t.filePath("release/tarn-1.8.0-Windows.zip");
    // The package has two top-level folders. The application folder includes a hidden file, and
    // the later folder holds one more file.
    test::make_zip(zip, {{"tarn 1.8.0/tarn Speaker Detection.exe", "new"},
                         {"tarn 1.8.0/plugins/platforms/qwindows.dll", "p"},
                         {"tarn 1.8.0/.hidden", "h"},
                         {"z later folder/ignored.txt", "i"}});
    const QString deb = t.filePath("release/tarn-speaker-detection_1.8.0_amd64.deb");
    test::write_file(deb, test::debian_package());
    // The script signs the whole release folder, the ZIP and the Debian package together.
    const auto signed_run = run_command(script, {key.toStdString(), t.filePath("release").toStdString()}, 60000);
    ASSERT_TRUE(signed_run && signed_run->exit_code == 0) << (signed_run ? signed_run->err : "timed out");

    UpdateSystem system = fake.system("Windows", t.filePath("tmp"), exe);
    system.release_key = public_hex;
    const ReleaseSums sums = verify_package(deb.toStdString(), system);
    // Five sums: the two packages plus the application folder's executable, DLL and hidden file.
    // The file under the other top-level folder is not listed.
    EXPECT_EQ(sums.sha256.size(), 5u) << "two packages and the three files of the application folder";
    // Inner files are keyed by the package name followed by their path inside the application
    // folder, without the folder's own name.
    EXPECT_FALSE(sums.of("tarn-1.8.0-Windows.zip/plugins/platforms/qwindows.dll").empty());
    test::StdoutCapture out;
    EXPECT_EQ(install_update(zip.toStdString(), "1.8.0", system).outcome, InstallResult::Outcome::Installed)
        << out.take();
}
