#include "installer.h"

#include "console.h"
#include "zip_extract.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <filesystem>
#include <sstream>

namespace tarn {

namespace fs = std::filesystem;

const char* const WINDOWS_EXECUTABLE = "tarn Speaker Detection.exe";

namespace {

fs::path fs_path(const QString& path) { return fs::u8path(path.toStdString()); }

ToolResult run_or_fail(const UpdateSystem& system, const std::string& program, const std::vector<std::string>& args,
                       int timeout_ms) {
    auto result = system.run(program, args, timeout_ms);
    if (!result) {
        throw UpdateError(program + " did not finish within " + std::to_string(timeout_ms / 1000) + " s");
    }
    return *result;
}

std::optional<std::string> codesign_team(const QString& bundle, const UpdateSystem& system) {
    const ToolResult r = run_or_fail(system, "codesign", {"-d", "--verbose=2", bundle.toStdString()}, 30000);
    return parse_codesign_team(r.err + "\n" + r.out);
}

// Strict signature with nested code, the system's execution assessment, and
// the running bundle's team.
void verify_macos_signature(const QString& bundle, const QString& running_bundle, const UpdateSystem& system) {
    const std::string path = bundle.toStdString();
    const ToolResult verify = run_or_fail(system, "codesign", {"--verify", "--deep", "--strict", path}, 120000);
    if (verify.exit_code != 0) throw UpdateError("the new app's signature does not verify: " + trim(verify.err));
    const ToolResult assess = run_or_fail(system, "spctl", {"--assess", "--type", "execute", path}, 60000);
    if (assess.exit_code != 0) throw UpdateError("the system does not accept the new app: " + trim(assess.err));
    const auto team = codesign_team(bundle, system);
    if (!team) throw UpdateError("the new app carries no team signature");
    const auto running_team = codesign_team(running_bundle, system);
    if (!running_team) throw UpdateError("the running app carries no team signature to compare with");
    if (*team != *running_team) throw UpdateError("the new app is signed by another team (" + *team + ")");
}

// Puts the checked bundle in place of the running one, keeping the old one as
// backup, and starts it.
void swap_bundle(const QString& bundle, const QString& running_bundle, const UpdateSystem& system) {
    run_or_fail(system, "xattr", {"-cr", bundle.toStdString()}, 10000);  // clears the quarantine mark
    const fs::path running = fs_path(running_bundle);
    const fs::path backup = fs_path(backup_bundle_path(running_bundle));
    if (fs::exists(fs::symlink_status(backup))) fs::remove_all(backup);
    fs::rename(running, backup);
    // Links stay links: a bundle's frameworks rely on them, and its signature
    // covers them.
    fs::copy(fs_path(bundle), running, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    system.start_session(bundle_executable(running_bundle));
}

std::optional<ToolResult> authenticode_of(const QString& file, const UpdateSystem& system) {
    const std::string script = authenticode_query(QDir::toNativeSeparators(file));
    // PowerShell takes an encoded command as base64 of UTF-16LE text.
    QByteArray utf16;
    for (const QChar c : QString::fromStdString(script)) {
        utf16.append(static_cast<char>(c.unicode() & 0xff));
        utf16.append(static_cast<char>(c.unicode() >> 8));
    }
    return system.run("powershell", {"-NoProfile", "-NonInteractive", "-EncodedCommand", utf16.toBase64().toStdString()},
                      60000);
}

void verify_windows_signature(const QString& executable, const QString& running, const UpdateSystem& system) {
    if (!QFileInfo(executable).isFile()) throw UpdateError(std::string("the package holds no ") + WINDOWS_EXECUTABLE);
    auto query = [&](const QString& file) {
        auto r = authenticode_of(file, system);
        if (!r) throw UpdateError("the signature check did not finish");
        return parse_authenticode(r->out);
    };
    const AuthenticodeSignature fresh = query(executable);
    if (!fresh.valid) throw UpdateError("the new executable carries no valid signature");
    const AuthenticodeSignature current = query(running);
    if (!current.valid) throw UpdateError("the running executable carries no valid signature to compare with");
    if (fresh.publisher != current.publisher) {
        throw UpdateError("the new executable is signed by another publisher (" + fresh.publisher + ")");
    }
}

}  // namespace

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
    name.chop(4);  // ".app"
    return QDir(bundle).filePath("Contents/MacOS/" + name);
}

std::optional<QString> find_app_bundle(const QString& root, bool recursive) {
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
        if (line.rfind(key, 0) != 0) continue;
        const std::string team = trim(line.substr(key.size()));
        if (team.empty() || team == "not set") return std::nullopt;
        return team;
    }
    return std::nullopt;
}

AuthenticodeSignature parse_authenticode(const std::string& output) {
    std::vector<std::string> values;
    for (const auto& line : lines_of(output)) {
        if (!trim(line).empty()) values.push_back(trim(line));
    }
    AuthenticodeSignature s;
    if (values.size() >= 2) {
        s.publisher = values[1];
        s.valid = values[0] == "Valid";
    }
    return s;
}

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

std::string authenticode_query(const QString& path) {
    return "$ErrorActionPreference = 'Stop'; $s = Get-AuthenticodeSignature -LiteralPath " + powershell_quote(path) +
           "; Write-Output ([string]$s.Status); Write-Output ([string]$s.SignerCertificate.Subject)";
}

QString windows_new_app_folder(const QString& extract_dir) {
    const QFileInfoList dirs = QDir(extract_dir).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    return dirs.isEmpty() ? extract_dir : dirs.first().absoluteFilePath();
}

std::string batch_quote(const QString& path) {
    QString text = path;
    text.replace("%", "%%");
    return ("\"" + text + "\"").toStdString();
}

std::string windows_update_script(const QString& new_app_dir, const QString& app_dir, const QString& extract_dir) {
    const std::string exe = WINDOWS_EXECUTABLE;
    const std::string from = batch_quote(new_app_dir + "\\*");
    const std::string to = batch_quote(app_dir + "\\");
    const std::string copy = "xcopy " + from + " " + to + " /E /Y /Q";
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
    for (const auto& l : lines) text += l + "\r\n";
    return text;
}

QString windows_script_command_line(const QString& cmd, const QString& script) {
    // cmd drops the outermost pair of quotes after /c, leaving the script's
    // path quoted.
    return "\"" + cmd + "\" /c \"\"" + script + "\"\"";
}

QString make_unique_folder(const QString& dir, const QString& prefix) {
    QTemporaryDir folder(QDir(dir).filePath(prefix + "XXXXXX"));
    if (!folder.isValid()) {
        throw UpdateError("cannot create a folder in " + dir.toStdString() + ": " + folder.errorString().toStdString());
    }
    folder.setAutoRemove(false);
    return folder.path();
}

bool install_update(const std::string& path, const UpdateSystem& system) {
    if (system.os == "Darwin") return install_update_macos(path, system);
    if (system.os == "Windows") return install_update_windows(path, system);
    console_line("  Auto-update is not supported on " + system.os);
    return false;
}

bool install_update_macos(const std::string& path, const UpdateSystem& system) {
    try {
        const auto running = find_running_bundle(system.executable_path());
        if (!running) {
            console_line("  Not running from .app bundle \u2014 cannot auto-update");
            return false;
        }
        const QString file = QString::fromStdString(path);
        if (file.endsWith(".zip")) {
            const QString extract = make_unique_folder(system.temp(), "tarn_extract_");
            extract_zip(file, extract);
            const auto bundle = find_app_bundle(extract, true);
            if (!bundle) {
                console_line("  No .app found in ZIP");
                return false;
            }
            verify_macos_signature(*bundle, *running, system);
            swap_bundle(*bundle, *running, system);
            return true;
        }
        if (file.endsWith(".dmg")) {
            const ToolResult attach = run_or_fail(system, "hdiutil", {"attach", "-nobrowse", "-readonly", path}, 30000);
            const auto mount = parse_hdiutil_mount_point(attach.out);
            if (!mount) {
                console_line("  Could not mount DMG");
                return false;
            }
            bool installed = false;
            std::string failure;
            try {
                if (const auto bundle = find_app_bundle(*mount, false)) {
                    verify_macos_signature(*bundle, *running, system);
                    swap_bundle(*bundle, *running, system);
                    installed = true;
                } else {
                    failure = "no .app at the top of the disk image";
                }
            } catch (const std::exception& e) {
                failure = e.what();
            }
            // Detached whatever happened above.
            const bool detached = system.run("hdiutil", {"detach", mount->toStdString()}, 10000).has_value();
            if (!failure.empty()) throw UpdateError(failure);
            if (!detached) throw UpdateError("hdiutil detach did not finish within 10 s");
            return installed;
        }
        return false;
    } catch (const std::exception& e) {
        console_line(std::string("  macOS update install failed: ") + e.what());
        return false;
    }
}

bool install_update_windows(const std::string& path, const UpdateSystem& system) {
    try {
        const QString extract = make_unique_folder(system.temp(), "tarn_extract_");
        extract_zip(QString::fromStdString(path), extract);
        const QString new_app = windows_new_app_folder(extract);
        const QString running = system.executable_path();
        const QString app_dir = QFileInfo(running).absolutePath();
        verify_windows_signature(QDir(new_app).filePath(WINDOWS_EXECUTABLE), running, system);

        const QString script = QDir(extract).filePath("_tarn_update.bat");
        const std::string text = windows_update_script(QDir::toNativeSeparators(new_app),
                                                       QDir::toNativeSeparators(app_dir),
                                                       QDir::toNativeSeparators(extract));
        QFile out(script);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            out.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
            !out.flush()) {
            throw UpdateError("cannot write " + script.toStdString());
        }
        out.close();
        system.start_script(script);
        console_line("  Update script launched: " + QDir::toNativeSeparators(script).toStdString());
        return true;
    } catch (const std::exception& e) {
        console_line(std::string("  Windows update install failed: ") + e.what());
        return false;
    }
}

}  // namespace tarn
