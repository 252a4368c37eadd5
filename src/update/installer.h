#pragma once
// Installing a downloaded release: the macOS bundle swap, the Windows batch
// script, and the plain decisions behind them.
#include "update_system.h"

#include <QString>

#include <optional>
#include <string>

namespace tarn {

// Installs the package at path for env's system: true when the new version is
// in place (macOS) or its installing script runs (Windows); the caller then
// quits soon. False on any failure and on other systems, with a console line.
bool install_update(const std::string& path, const UpdateSystem& system = {});
bool install_update_macos(const std::string& path, const UpdateSystem& system = {});
bool install_update_windows(const std::string& path, const UpdateSystem& system = {});

// The Windows package's executable, also the name of the running one.
extern const char* const WINDOWS_EXECUTABLE;

// macOS places: the nearest folder above the executable whose name ends in
// ".app" (nothing when there is none), its backup beside it, and the
// executable inside a bundle.
std::optional<QString> find_running_bundle(const QString& executable);
QString backup_bundle_path(const QString& bundle);
QString bundle_executable(const QString& bundle);

// The first folder named "*.app": in root itself, then (when recursive) in
// its sub-folders depth-first, each folder's own entries before those of its
// sub-folders; entries in name order, links not followed.
std::optional<QString> find_app_bundle(const QString& root, bool recursive);

// The mount point in the output of "hdiutil attach": the last field of the
// last line with at least three tab-separated fields.
std::optional<QString> parse_hdiutil_mount_point(const std::string& output);

// The team identifier in the output of "codesign -dv"; nothing when unsigned
// or ad-hoc signed.
std::optional<std::string> parse_codesign_team(const std::string& output);

// The signature of a Windows file as the check below reports it.
struct AuthenticodeSignature {
    bool valid = false;     // signed, intact and chained to a trusted root
    std::string publisher;  // the signer certificate's subject
};
AuthenticodeSignature parse_authenticode(const std::string& output);
// The PowerShell command that prints a file's Authenticode status and signer
// subject, one per line.
std::string authenticode_query(const QString& path);
// Text inside single quotes in PowerShell, which also counts the typographic
// single quotes as quotes.
std::string powershell_quote(const QString& text);

// Windows: the new application folder in the extraction folder (its first
// sub-folder, else the folder itself).
QString windows_new_app_folder(const QString& extract_dir);
// A path inside double quotes in a batch script ("%" doubled, so it is never
// expanded; "&", "^" and the like are literal inside the quotes).
std::string batch_quote(const QString& path);
// The update script, with CR LF line ends.
std::string windows_update_script(const QString& new_app_dir, const QString& app_dir, const QString& extract_dir);
// The command line that runs the script with "cmd /c".
QString windows_script_command_line(const QString& cmd, const QString& script);

// Creates a fresh folder named prefix + a unique part in dir; throws
// UpdateError when it cannot.
QString make_unique_folder(const QString& dir, const QString& prefix);

}  // namespace tarn
