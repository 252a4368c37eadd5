#include "update/installer.h"

#include "common/console.h"
#include "update/release_record.h"
#include "update/release_signature.h"
#include "update/zip_extract.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>

namespace tarn {

namespace fs = std::filesystem;

// The executable name is checked in the package and is what the update script waits for and
// restarts. The Linux names check the .deb's Package field and start the installed program.
const char* const WINDOWS_EXECUTABLE = "tarn Speaker Detection.exe";
const char* const LINUX_PACKAGE = "tarn-speaker-detection";
const char* const LINUX_PROGRAM = "/usr/bin/tarn-speaker-detection";

namespace {

// Hands the QString's UTF-8 bytes to u8path, so non-ASCII paths survive the conversion to a
// filesystem path.
fs::path fs_path(const QString& path) { return fs::u8path(path.toStdString()); }

ToolResult run_or_fail(const UpdateSystem& system, const std::string& program, const std::vector<std::string>& args,
                       int timeout_ms) {
    // Only a run that did not finish is an error here; callers judge the exit code. The message
    // shows whole seconds, so 120000 ms reads "120 s".
    auto result = system.run(program, args, timeout_ms);
    if (!result) { throw UpdateError(program + " did not finish within " + std::to_string(timeout_ms / 1000) + " s"); }
    return *result;
}

// The tools an installation runs: by their absolute path, so that nothing
// in PATH can stand in for them.
const char* const CODESIGN = "/usr/bin/codesign";
const char* const SPCTL = "/usr/sbin/spctl";
const char* const XATTR = "/usr/bin/xattr";
const char* const HDIUTIL = "/usr/bin/hdiutil";
const char* const PLUTIL = "/usr/bin/plutil";
const char* const DPKG_DEB = "/usr/bin/dpkg-deb";
const char* const PKEXEC = "/usr/bin/pkexec";
const char* const SH = "/bin/sh";

std::optional<std::string> codesign_team(const QString& bundle, const UpdateSystem& system) {
    const ToolResult r = run_or_fail(system, CODESIGN, {"-d", "--verbose=2", bundle.toStdString()}, 30000);
    // Searches both streams, stderr first, for the TeamIdentifier line.
    return parse_codesign_team(r.err + "\n" + r.out);
}

// Strict signature with nested code, the system's execution assessment, and
// the running bundle's team.
void verify_macos_signature(const QString& bundle, const QString& running_bundle, const UpdateSystem& system) {
    const std::string path = bundle.toStdString();
    const ToolResult verify = run_or_fail(system, CODESIGN, {"--verify", "--deep", "--strict", path}, 120000);
    if (verify.exit_code != 0) throw UpdateError("the new app's signature does not verify: " + trim(verify.err));
    const ToolResult assess = run_or_fail(system, SPCTL, {"--assess", "--type", "execute", path}, 60000);
    if (assess.exit_code != 0) throw UpdateError("the system does not accept the new app: " + trim(assess.err));
    const auto team = codesign_team(bundle, system);
    if (!team) throw UpdateError("the new app carries no team signature");
    // The running app must carry a team too; an unsigned running app refuses every update rather
    // than accepting any team.
    const auto running_team = codesign_team(running_bundle, system);
    if (!running_team) throw UpdateError("the running app carries no team signature to compare with");
    if (*team != *running_team) throw UpdateError("the new app is signed by another team (" + *team + ")");
}

// A signed older build under a newer release's name would roll back.
void verify_macos_version(const QString& bundle, const std::string& version, const UpdateSystem& system) {
    const QString plist = QDir(bundle).filePath("Contents/Info.plist");
    QFile file(plist);
    if (!file.open(QIODevice::ReadOnly)) throw UpdateError("the new app has no Info.plist");
    // Reads at most 1 MiB. A binary plist starts with "bplist" and is converted by plutil to XML
    // on stdout so that plist_string can read it.
    std::string text = file.read(1 << 20).toStdString();
    if (text.rfind("bplist", 0) == 0) {
        text = run_or_fail(system, PLUTIL, {"-convert", "xml1", "-o", "-", plist.toStdString()}, 10000).out;
    }
    const auto found = plist_string(text, "CFBundleShortVersionString");
    // Fails both when there is no version string and when it differs; same_version treats 1.2 and
    // 1.2.0 as equal.
    if (!found || !same_version(*found, version)) {
        throw UpdateError("the new app is version " + found.value_or("(none)") + ", the release is " + version);
    }
}

// Puts the checked bundle in place of the running one, keeping the old one as
// backup, and starts it. A copy that fails (a full disk) is taken out again
// and the old bundle put back, so the program stays where it was.
void swap_bundle(const QString& bundle, const QString& running_bundle, const UpdateSystem& system) {
    run_or_fail(system, XATTR, {"-cr", bundle.toStdString()}, 10000);  // clears the quarantine mark
    const fs::path running = fs_path(running_bundle);
    const fs::path backup = fs_path(backup_bundle_path(running_bundle));
    // symlink_status also catches a dangling link or a plain file left at the backup path.
    if (fs::exists(fs::symlink_status(backup))) fs::remove_all(backup);
    // If this rename throws, the exception leaves swap_bundle before anything was copied.
    fs::rename(running, backup);
    try {
        // Links stay links: a bundle's frameworks rely on them, and its
        // signature covers them.
        fs::copy(fs_path(bundle), running, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    } catch (const std::exception& e) {
        std::error_code ec;
        fs::remove_all(running, ec);
        // The put-back uses the same error code, so the message reports whether this final rename
        // succeeded.
        fs::rename(backup, running, ec);
        if (ec) throw UpdateError(std::string(e.what()) + "; the old app could not be put back: " + ec.message());
        throw UpdateError(std::string(e.what()) + "; the old app was put back");
    }
    // The path is the running location, which now holds the new copy.
    system.start_session(bundle_executable(running_bundle));
}

ToolResult run_powershell(const std::string& script, int timeout_ms, const UpdateSystem& system) {
    const QString folder = system.system_folder();
    if (folder.isEmpty()) throw UpdateError("cannot find the Windows system folder");
    // PowerShell takes an encoded command as base64 of UTF-16LE text.
    QByteArray utf16;
    // Each UTF-16 code unit is written low byte first; 'A' (0x0041) becomes 0x41 0x00.
    for (const QChar c : QString::fromStdString(script)) {
        utf16.append(static_cast<char>(c.unicode() & 0xff));
        utf16.append(static_cast<char>(c.unicode() >> 8));
    }
    const std::string program = windows_powershell(folder).toStdString();
    auto r = system.run(program, {"-NoProfile", "-NonInteractive", "-EncodedCommand", utf16.toBase64().toStdString()},
                        timeout_ms);
    // Only a timeout is an error here; the exit status is left to the parsers, whose empty results
    // count as unsigned.
    if (!r) throw UpdateError("the signature check did not finish");
    return *r;
}

// Normalises separators, "." and "..", and case, so "C:\App\Foo.DLL" from PowerShell and
// "C:/app/foo.dll" from QDirIterator give one key.
QString path_key(const QString& path) { return QDir::cleanPath(QDir::fromNativeSeparators(path)).toLower(); }

// Every .exe and .dll of the new folder must carry a valid signature of the
// running program's publisher (a genuine executable beside a planted library
// is not enough), and the executable must be the release's version.
void verify_windows_package(const QString& folder, const QString& running, const std::string& version,
                            const UpdateSystem& system) {
    const QString executable = QDir(folder).filePath(WINDOWS_EXECUTABLE);
    if (!QFileInfo(executable).isFile()) throw UpdateError(std::string("the package holds no ") + WINDOWS_EXECUTABLE);
    std::set<QString> expected;
    // Hidden and system files are walked too, matching the -Force of the PowerShell listing.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString lower = file.toLower();
        if (lower.endsWith(".exe") || lower.endsWith(".dll")) expected.insert(path_key(file));
    }
    const ToolResult listed =
        run_powershell(authenticode_folder_query(QDir::toNativeSeparators(folder)), 300000, system);
    const std::vector<SignedFile> files = parse_authenticode_list(listed.out);
    const ToolResult current = run_powershell(authenticode_query(QDir::toNativeSeparators(running)), 60000, system);
    const AuthenticodeSignature running_signature = parse_authenticode(current.out);
    if (!running_signature.valid || running_signature.thumbprint.empty()) {
        throw UpdateError("the running executable carries no valid signature to compare with");
    }

    std::set<QString> checked;
    for (const auto& f : files) {
        const std::string name = QFileInfo(QDir::fromNativeSeparators(f.path)).fileName().toStdString();
        if (!f.signature.valid) throw UpdateError(name + " carries no valid signature");
        if (f.signature.thumbprint != running_signature.thumbprint) {
            throw UpdateError(name + " is signed with another certificate (" + f.signature.publisher + ", " +
                              f.signature.thumbprint + ")");
        }
        const QString key = path_key(f.path);
        checked.insert(key);
        // Only the main executable's version is compared with the release.
        if (key == path_key(executable) && !same_version(f.version, version)) {
            throw UpdateError(std::string(WINDOWS_EXECUTABLE) + " is version " + f.version + ", the release is " +
                              version);
        }
    }
    // Any .exe or .dll found by the directory walk but missing from PowerShell's output fails,
    // including files whose line could not be parsed.
    for (const auto& file : expected) {
        if (!checked.count(file)) { throw UpdateError(QFileInfo(file).fileName().toStdString() + " was not checked"); }
    }
}

// Extracts into a fresh folder, or into `inner` beneath it; what a refused
// archive left there goes.
QString extract_package(const QString& archive, const UpdateSystem& system, const QString& inner = {}) {
    // The caller owns the folder on success; only a failed extraction removes it before
    // rethrowing.
    const QString extract = make_unique_folder(system.temp(), "tarn_extract_");
    try {
        const QString target = inner.isEmpty() ? extract : QDir(extract).filePath(inner);
        if (!QDir().mkpath(target)) throw UpdateError("cannot create " + target.toStdString());
        extract_zip(archive, target);
    } catch (...) {
        std::error_code ec;
        fs::remove_all(fs_path(extract), ec);
        throw;
    }
    return extract;
}

// Where a Windows package is unpacked inside its extraction folder: the
// script beside it is then never part of what it copies.
const char* const WINDOWS_UNPACKED = "package";

}  // namespace

// Walks up from the executable to the nearest ancestor named *.app;
// /Applications/X.app/Contents/MacOS/X gives /Applications/X.app. It stops at the root or at ".",
// where a path is its own parent.
std::optional<QString> find_running_bundle(const QString& executable) {
    if (executable.isEmpty()) return std::nullopt;
    QString path = QDir::cleanPath(executable);
    for (;;) {
        const QFileInfo info(path);
        if (info.fileName().endsWith(".app")) return path;
        const QString parent = info.path();
        if (parent == path) return std::nullopt;
        path = parent;
    }
}

QString backup_bundle_path(const QString& bundle) { return bundle + ".old"; }

QString bundle_executable(const QString& bundle) {
    QString name = QFileInfo(bundle).fileName();
    // Assumes the name ends in ".app": X.app gives X.app/Contents/MacOS/X.
    name.chop(4);  // ".app"
    return QDir(bundle).filePath("Contents/MacOS/" + name);
}

std::optional<QString> find_app_bundle(const QString& root, bool recursive) {
    // Searches the direct children in name order first and only then descends. Symlinked folders
    // are neither taken nor followed.
    const QFileInfoList entries = QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const auto& e : entries) {
        if (!e.isSymLink() && e.fileName().endsWith(".app")) return e.absoluteFilePath();
    }
    if (!recursive) return std::nullopt;
    for (const auto& e : entries) {
        if (e.isSymLink()) continue;
        if (auto found = find_app_bundle(e.absoluteFilePath(), true)) return found;
    }
    return std::nullopt;
}

// hdiutil prints tab-separated device lines. The last one with at least three fields and a
// non-empty last field gives the mount point; "/dev/disk4s1\tApple_HFS\t/Volumes/X" gives
// "/Volumes/X".
std::optional<QString> parse_hdiutil_mount_point(const std::string& output) {
    std::optional<QString> mount;
    for (const auto& line : lines_of(output)) {
        const QStringList fields = QString::fromStdString(line).split('\t');
        if (fields.size() < 3) continue;
        // A line without a mount point (the partition scheme) is not one.
        const QString last = fields.last().trimmed();
        if (!last.isEmpty()) mount = last;
    }
    return mount;
}

std::optional<std::string> parse_codesign_team(const std::string& output) {
    const std::string key = "TeamIdentifier=";
    for (const auto& line : lines_of(output)) {
        // Only the first TeamIdentifier line counts; an empty value or "not set" means no team.
        if (line.rfind(key, 0) != 0) continue;
        const std::string team = trim(line.substr(key.size()));
        if (team.empty() || team == "not set") return std::nullopt;
        return team;
    }
    return std::nullopt;
}

namespace {

// A certificate thumbprint as the check compares it; empty when it is none.
std::string thumbprint_of(const std::string& text) {
    // Upper-cases, then accepts only 40 or more hex digits. A value with spaces or other
    // characters inside becomes empty and thus invalid.
    std::string t = trim(text);
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool hex = t.size() >= 40 && t.find_first_not_of("0123456789ABCDEF") == std::string::npos;
    return hex ? t : std::string();
}

}  // namespace

AuthenticodeSignature parse_authenticode(const std::string& output) {
    std::vector<std::string> values;
    // Non-empty lines in the order authenticode_query prints them: status, thumbprint, subject.
    // With fewer than two lines the signature stays default-constructed.
    for (const auto& line : lines_of(output)) {
        if (!trim(line).empty()) values.push_back(trim(line));
    }
    AuthenticodeSignature s;
    if (values.size() >= 2) {
        s.thumbprint = thumbprint_of(values[1]);
        s.publisher = values.size() >= 3 ? values[2] : std::string();
        s.valid = values[0] == "Valid" && !s.thumbprint.empty();
    }
    return s;
}

// Builds a single-quoted PowerShell literal by doubling the ASCII apostrophe and the four Unicode
// single quotes PowerShell also accepts. O'Neil becomes 'O''Neil'.
std::string powershell_quote(const QString& text) {
    QString out = "'";
    for (const QChar c : text) {
        out += c;
        if (c == QChar('\'') || c == QChar(0x2018) || c == QChar(0x2019) || c == QChar(0x201A) || c == QChar(0x201B)) {
            out += c;
        }
    }
    out += "'";
    return out.toStdString();
}

QString windows_powershell(const QString& system_folder) {
    // Built from the system folder, so PowerShell is never looked up through PATH.
    return system_folder + "\\WindowsPowerShell\\v1.0\\powershell.exe";
}

std::string authenticode_folder_query(const QString& folder) {
    // Prints one UTF-8 line per .exe and .dll: status, thumbprint, subject, product version and
    // full path, tab-separated. 'Stop' makes any error end the script.
    return "$ErrorActionPreference = 'Stop'; [Console]::OutputEncoding = [System.Text.Encoding]::UTF8; "
           "Get-ChildItem -LiteralPath " +
           powershell_quote(folder) +
           " -Recurse -File -Force | Where-Object { $_.Extension -in '.exe', '.dll' } | ForEach-Object { "
           "$s = Get-AuthenticodeSignature -LiteralPath $_.FullName; "
           "Write-Output ([string]$s.Status + \"`t\" + [string]$s.SignerCertificate.Thumbprint + \"`t\" + "
           "[string]$s.SignerCertificate.Subject + \"`t\" + [string]$_.VersionInfo.ProductVersion + \"`t\" + "
           "$_.FullName) }";
}

std::vector<SignedFile> parse_authenticode_list(const std::string& output) {
    std::vector<SignedFile> files;
    for (const auto& line : lines_of(output)) {
        const QStringList fields = QString::fromStdString(line).split('\t');
        // Lines with fewer than five fields are dropped, and their files are then caught as not
        // checked.
        if (fields.size() < 5) continue;
        SignedFile f;
        f.signature.thumbprint = thumbprint_of(fields[1].toStdString());
        f.signature.valid = fields[0].trimmed() == "Valid" && !f.signature.thumbprint.empty();
        f.signature.publisher = fields[2].trimmed().toStdString();
        f.version = fields[3].trimmed().toStdString();
        // A path holds no tab on Windows; whatever follows is part of it.
        f.path = fields.mid(4).join('\t').trimmed();
        files.push_back(std::move(f));
    }
    return files;
}

std::string authenticode_query(const QString& path) {
    return "$ErrorActionPreference = 'Stop'; $s = Get-AuthenticodeSignature -LiteralPath " + powershell_quote(path) +
           "; Write-Output ([string]$s.Status); Write-Output ([string]$s.SignerCertificate.Thumbprint); "
           "Write-Output ([string]$s.SignerCertificate.Subject)";
}

// Takes the first subfolder in name order, so an archive with one top folder and a flat archive
// both work.
QString windows_new_app_folder(const QString& unpacked_dir) {
    const QFileInfoList dirs = QDir(unpacked_dir).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    return dirs.isEmpty() ? unpacked_dir : dirs.first().absoluteFilePath();
}

// Each entry must be listed as "<package_name>/<relative path>" with a matching SHA-256; for
// "tarn.zip", bin/x.dll is looked up as "tarn.zip/bin/x.dll". Each listed name must also be
// present, and links are refused outright.
void verify_listed_files(const QString& app_folder, const std::string& package_name, const ReleaseSums& sums) {
    const std::string prefix = package_name + "/";
    std::set<std::string> listed;
    for (const auto& [name, sha256] : sums.sha256) {
        if (name.rfind(prefix, 0) == 0) listed.insert(name);
    }
    if (listed.empty())
        throw UpdateError(std::string("the signed ") + SUMS_ASSET + " lists no file of " + package_name);
    const QDir root(app_folder);
    QDirIterator it(app_folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        const std::string relative = root.relativeFilePath(entry.filePath()).toStdString();
        if (entry.isSymLink()) throw UpdateError(relative + " is a link, which no Windows package holds");
        if (entry.isDir()) continue;
        const std::string name = prefix + relative;
        const std::string expected = sums.of(name);
        if (expected.empty()) throw UpdateError(relative + " is not listed in the signed " + SUMS_ASSET);
        if (file_sha256(entry.filePath().toStdString()) != expected) {
            throw UpdateError(relative + " does not match the signed " + SUMS_ASSET);
        }
        listed.erase(name);
    }
    // Reports the first missing file in sorted order, without the package prefix.
    if (!listed.empty()) throw UpdateError(listed.begin()->substr(prefix.size()) + " is missing from the package");
}

ReleaseSums verify_package(const std::string& path, const UpdateSystem& system) {
    const QFileInfo package(QString::fromStdString(path));
    const QDir folder = package.dir();
    // Both files must lie in the package's own folder and are read up to 1 MiB each.
    auto read_all = [&](const char* name) {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) throw UpdateError(std::string("no ") + name + " beside the package");
        return file.read(1 << 20).toStdString();
    };
    const std::string text = read_all(SUMS_ASSET);
    const std::string signature = read_all(SUMS_SIGNATURE_ASSET);
    // The sums text must verify against its signature with the system's release key before any of
    // it is used.
    const ReleaseSums sums = verified_release_sums(text, signature, system.release_key);
    const std::string expected = sums.of(package.fileName().toStdString());
    if (expected.empty()) {
        throw UpdateError("the signed " + std::string(SUMS_ASSET) + " does not list " +
                          package.fileName().toStdString());
    }
    if (file_sha256(path) != expected)
        throw UpdateError("the package does not match the signed " + std::string(SUMS_ASSET));
    // Returned so later per-file checks use the same verified list.
    return sums;
}

std::string batch_quote(const QString& path) {
    QString text = path;
    // Doubling % keeps cmd from expanding variables in the path; "100%" becomes "\"100%%\"".
    text.replace("%", "%%");
    return ("\"" + text + "\"").toStdString();
}

std::string windows_update_script(const QString& new_app_dir, const QString& app_dir, const QString& extract_dir) {
    const std::string exe = WINDOWS_EXECUTABLE;
    // The trailing \* copies the folder's contents into the app folder rather than the folder
    // itself.
    const std::string from = batch_quote(new_app_dir + "\\*");
    const std::string to = batch_quote(app_dir + "\\");
    const std::string copy = "xcopy " + from + " " + to + " /E /Y /Q";
    // Waits three seconds, then polls tasklist each second until the executable has gone. It
    // copies with xcopy, retries once after two seconds, restarts the app, removes the extraction
    // folder and deletes itself through %~f0. chcp 65001 lets cmd read the paths as UTF-8.
    const std::vector<std::string> lines = {
        "@echo off",
        "chcp 65001 >NUL",
        "echo Updating tarn Speaker Detection...",
        "echo Warte auf App-Beendigung...",
        "timeout /t 3 /nobreak >NUL",
        ":wait_for_exit",
        "tasklist /FI \"IMAGENAME eq " + exe + "\" 2>NUL | find /I \"" + exe + "\" >NUL",
        "if not errorlevel 1 (",
        "    timeout /t 1 /nobreak >NUL",
        "    goto wait_for_exit",
        ")",
        "echo Installiere Update...",
        copy,
        "if errorlevel 1 (",
        "    echo Update fehlgeschlagen - Dateien gesperrt. Neustart erforderlich.",
        "    timeout /t 2 /nobreak >NUL",
        "    " + copy,
        ")",
        "echo Starte App neu...",
        "start \"\" " + batch_quote(app_dir + "\\" + QString::fromStdString(exe)),
        "timeout /t 5 /nobreak >NUL",
        "rmdir /S /Q " + batch_quote(extract_dir),
        "del \"%~f0\"",
    };
    std::string text;
    // Each line ends in CRLF for cmd.
    for (const auto& l : lines) text += l + "\r\n";
    return text;
}

QString windows_script_command_line(const QString& cmd, const QString& script) {
    // cmd drops the outermost pair of quotes after /c, leaving the script's
    // path quoted.
    return "\"" + cmd + "\" /c \"\"" + script + "\"\"";
}

QString make_unique_folder(const QString& dir, const QString& prefix) {
    // QTemporaryDir replaces XXXXXX with a fresh name. Turning auto-removal off lets the folder
    // outlive this object, so the caller must remove it.
    QTemporaryDir folder(QDir(dir).filePath(prefix + "XXXXXX"));
    if (!folder.isValid()) {
        throw UpdateError("cannot create a folder in " + dir.toStdString() + ": " + folder.errorString().toStdString());
    }
    folder.setAutoRemove(false);
    return folder.path();
}

InstallResult install_update(const std::string& path, const std::string& version, const UpdateSystem& system) {
    // Every early return hands back this default result, and only the branches below change its
    // outcome.
    InstallResult result;
    if (system.os != "Darwin" && system.os != "Windows" && system.os != "Linux") {
        console_line("  Auto-update is not supported on " + system.os);
        return result;
    }
    // The download checked the same; the file has waited in a folder of the
    // user's since.
    ReleaseSums sums;
    try {
        // Runs before any extraction or tool, so an unverified file is never opened as an archive.
        sums = verify_package(path, system);
    } catch (const std::exception& e) {
        console_line(std::string("  Update package not verified: ") + e.what());
        return result;
    }
    if (system.os == "Darwin") {
        if (install_update_macos(path, version, system)) result.outcome = InstallResult::Outcome::Installed;
    } else if (system.os == "Windows") {
        if (install_update_windows(path, version, sums, system)) result.outcome = InstallResult::Outcome::Installed;
    } else {
        // Only the Linux path can return a manual step with a command for the operator.
        result = install_update_linux(path, version, sums, system);
    }
    return result;
}

bool install_update_macos(const std::string& path, const std::string& version, const UpdateSystem& system) {
    try {
        const auto running = find_running_bundle(system.executable_path());
        if (!running) {
            console_line("  Not running from .app bundle \u2014 cannot auto-update");
            return false;
        }
        const QString file = QString::fromStdString(path);
        if (file.endsWith(".zip")) {
            const QString extract = extract_package(file, system);
            const auto bundle = find_app_bundle(extract, true);
            if (!bundle) {
                console_line("  No .app found in ZIP");
                return false;
            }
            verify_macos_signature(*bundle, *running, system);
            verify_macos_version(*bundle, version, system);
            swap_bundle(*bundle, *running, system);
            return true;
        }
        if (file.endsWith(".dmg")) {
            // Mounted read-only and hidden from the Finder.
            const ToolResult attach = run_or_fail(system, HDIUTIL, {"attach", "-nobrowse", "-readonly", path}, 30000);
            const auto mount = parse_hdiutil_mount_point(attach.out);
            if (!mount) {
                console_line("  Could not mount DMG");
                return false;
            }
            bool installed = false;
            std::string failure;
            try {
                // Only the top level of the disk image is searched.
                if (const auto bundle = find_app_bundle(*mount, false)) {
                    verify_macos_signature(*bundle, *running, system);
                    verify_macos_version(*bundle, version, system);
                    swap_bundle(*bundle, *running, system);
                    installed = true;
                } else {
                    failure = "no .app at the top of the disk image";
                }
            } catch (const std::exception& e) { failure = e.what(); }
            // Detached whatever happened above.
            const bool detached = system.run(HDIUTIL, {"detach", mount->toStdString()}, 10000).has_value();
            if (!failure.empty()) throw UpdateError(failure);
            if (!detached) throw UpdateError("hdiutil detach did not finish within 10 s");
            return installed;
        }
        // Any other file type is declined without a message.
        return false;
    } catch (const std::exception& e) {
        console_line(std::string("  macOS update install failed: ") + e.what());
        return false;
    }
}

bool install_update_windows(const std::string& path, const std::string& version, const ReleaseSums& sums,
                            const UpdateSystem& system) {
    try {
        // Unpacks into the "package" subfolder so the script written at the extraction root is
        // never copied into the app.
        const QString extract = extract_package(QString::fromStdString(path), system, WINDOWS_UNPACKED);
        const QString new_app = windows_new_app_folder(QDir(extract).filePath(WINDOWS_UNPACKED));
        const QString running = system.executable_path();
        const QString app_dir = QFileInfo(running).absolutePath();
        // Checks the hashes against the signed list first, then the signatures and version.
        verify_listed_files(new_app, QFileInfo(QString::fromStdString(path)).fileName().toStdString(), sums);
        verify_windows_package(new_app, running, version, system);

        const QString script = QDir(extract).filePath("_tarn_update.bat");
        const std::string text = windows_update_script(
            QDir::toNativeSeparators(new_app), QDir::toNativeSeparators(app_dir), QDir::toNativeSeparators(extract));
        QFile out(script);
        // Checks the full length and the flush, and closes the file before launching, so cmd reads
        // the complete script.
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            out.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
            !out.flush()) {
            throw UpdateError("cannot write " + script.toStdString());
        }
        out.close();
        // The script waits for this process to exit before copying, so the caller is expected to
        // quit.
        system.start_script(script);
        console_line("  Update script launched: " + QDir::toNativeSeparators(script).toStdString());
        return true;
    } catch (const std::exception& e) {
        console_line(std::string("  Windows update install failed: ") + e.what());
        return false;
    }
}

InstallResult install_update_linux(const std::string& path, const std::string& version, const ReleaseSums& sums,
                                   const UpdateSystem& system) {
    InstallResult result;
    const QString package = QString::fromStdString(path);
    // Looked up before the checks; it stays empty when the package is not listed.
    const std::string sha256 = sums.of(QFileInfo(package).fileName().toStdString());
    try {
        if (!package.endsWith(".deb")) throw UpdateError("not a Debian package: " + path);
        if (sha256.size() != 64) throw UpdateError("the signed sums do not list the package");
        // The signature proved who made the file; its fields prove that it
        // is this program, the release's version and this machine's.
        const auto fields_run = system.run(DPKG_DEB, {"--field", path, "Package", "Version", "Architecture"}, 30000);
        if (!fields_run || fields_run->exit_code != 0) {
            throw UpdateError("cannot read the package" + (fields_run ? ": " + trim(fields_run->err) : std::string()));
        }
        auto fields = parse_control_fields(fields_run->out);
        if (fields["Package"] != LINUX_PACKAGE) {
            throw UpdateError("the package is \"" + fields["Package"] + "\", not " + LINUX_PACKAGE);
        }
        if (!same_version(fields["Version"], version)) {
            throw UpdateError("the package is version " + fields["Version"] + ", the release is " + version);
        }
        // Packages for architecture "all" are accepted on any machine.
        if (fields["Architecture"] != system.deb_arch && fields["Architecture"] != "all") {
            throw UpdateError("the package is for " + fields["Architecture"] + ", this program for " + system.deb_arch);
        }
    } catch (const std::exception& e) {
        console_line(std::string("  Linux update install failed: ") + e.what());
        return result;
    }
    // The package waits in a folder of the user's: root installs its own
    // copy, checked again, so that nothing can swap the file after the check.
    const std::string script = linux_root_install_script();
    result.package = package;
    // Prepared before pkexec runs, so a declined or unavailable polkit still leaves the operator
    // this sudo command with the same script and arguments.
    result.command =
        QString::fromStdString("sudo " + std::string(SH) + " -c " + shell_quote(QString::fromStdString(script)) +
                               " sh " + shell_quote(package) + " " + sha256);
    result.outcome = InstallResult::Outcome::ManualStep;

    // Through polkit, which asks for the password. 126: the operator
    // declined; 127: no agent to ask, or not allowed.
    const auto run = system.run(PKEXEC, {SH, "-c", script, "sh", path, sha256}, 600000);
    // A timeout, 126 or 127 returns the manual step with its command.
    if (!run || run->exit_code == 126 || run->exit_code == 127) return result;
    if (run->exit_code == PACKAGE_CHANGED_EXIT) {
        console_line("  Linux update install failed: the package changed after it was checked");
        // Reset to the default result, so no manual command is offered for a package that changed.
        result = InstallResult{};
        return result;
    }
    if (run->exit_code != 0) {
        // Only the last line of stderr is shown.
        const auto lines = lines_of(trim(run->err));
        console_line("  apt-get failed (" + std::to_string(run->exit_code) +
                     "): " + (lines.empty() ? std::string() : lines.back()));
        return result;
    }
    console_line("  Update installed with apt-get");
    try {
        // A failed start is only logged; the update still counts as installed.
        system.start_session(LINUX_PROGRAM);
    } catch (const std::exception& e) { console_line(std::string("  New version not started: ") + e.what()); }
    result.outcome = InstallResult::Outcome::Installed;
    return result;
}

std::string linux_root_install_script() {
    // No single quote inside: the operator's command quotes it whole.
    return "set -u; d=$(/bin/mktemp -d) || exit 1; "
           "/bin/cp -- \"$1\" \"$d/update.deb\" && /bin/chmod 755 \"$d\" && /bin/chmod 644 \"$d/update.deb\" || "
           "{ /bin/rm -rf \"$d\"; exit 1; }; "
           "if ! echo \"$2  $d/update.deb\" | /usr/bin/sha256sum --check --quiet --status -; then "
           "/bin/rm -rf \"$d\"; exit " +
           std::to_string(PACKAGE_CHANGED_EXIT) +
           "; fi; "
           "s=0; /usr/bin/apt-get install -y --no-remove \"$d/update.deb\" || s=$?; /bin/rm -rf \"$d\"; exit $s";
}

bool same_version(const std::string& a, const std::string& b) {
    auto normal = [](const std::string& text) {
        auto v = _parse_version(trim(text));
        while (v && v->size() > 1 && v->back() == 0) v->pop_back();
        return v;
    };
    const auto x = normal(a), y = normal(b);
    return x && y && *x == *y;
}

std::optional<std::string> plist_string(const std::string& xml, const std::string& key) {
    QXmlStreamReader reader(QByteArray::fromStdString(xml));
    // plist is depth 1, the top dictionary 2 and its keys 3. readElementText consumes a key's end
    // tag, so the depth is lowered by hand. The element after a matching key is its value; any
    // value other than a string gives nullopt, and keys in nested dictionaries are ignored.
    int depth = 0;
    bool wanted = false;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            // <plist><dict><key>: the top-level dictionary's members.
            if (depth == 3 && reader.name() == QLatin1String("key")) {
                wanted = reader.readElementText().toStdString() == key;
                --depth;
            } else if (depth == 3 && wanted) {
                if (reader.name() != QLatin1String("string")) return std::nullopt;
                return reader.readElementText().toStdString();
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    return std::nullopt;
}

std::map<std::string, std::string> parse_control_fields(const std::string& text) {
    std::map<std::string, std::string> fields;
    for (const auto& line : lines_of(text)) {
        const auto colon = line.find(':');
        // Continuation lines and lines without a colon are skipped. emplace keeps the first of
        // duplicate fields, and a missing field later reads as an empty string through operator[].
        if (line.empty() || line[0] == ' ' || line[0] == '\t' || colon == std::string::npos) continue;
        fields.emplace(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    return fields;
}

std::string shell_quote(const QString& text) {
    QString quoted = text;
    // POSIX single quoting: each ' becomes '\'' inside the quotes, so a'b becomes 'a'\''b'.
    quoted.replace("'", "'\\''");
    return ("'" + quoted + "'").toStdString();
}

}  // namespace tarn
