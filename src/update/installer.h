#pragma once
// Installing a downloaded release: the macOS bundle swap, the Windows batch
// script, and the plain decisions behind them.
#include "update/release_signature.h"
#include "update/update_system.h"

#include <QString>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

// What installing a package came to.
struct InstallResult {
    enum class Outcome {
        Installed,   // the new version is in place or its installing script runs; the caller quits soon
        ManualStep,  // the verified package waits for the operator to install it with `command`
        Failed,      // nothing was installed, with a console line
    };
    Outcome outcome = Outcome::Failed;
    QString package;  // ManualStep: the verified package file
    QString command;  // ManualStep: the one command that checks it again and installs it
};

// Installs the package at path, downloaded for the release `version`, on the
// given system. First, on every system, the SHA256SUMS beside the package
// must carry the release key's signature (SHA256SUMS.sig beside it) and list
// the package with its very SHA-256: nothing is unpacked or handed on
// before. macOS and Windows then check every code signature and the
// program's version before anything is replaced, Windows also that every
// file of the new folder is listed in the signed sums; Linux checks the
// Debian package's name, version and architecture and installs a root-owned
// copy that the privileged step checks again. Other systems fail.
InstallResult install_update(const std::string& path, const std::string& version, const UpdateSystem& system = {});
// The signed sums beside a package that they list with its SHA-256; throws
// UpdateError otherwise.
ReleaseSums verify_package(const std::string& path, const UpdateSystem& system);
bool install_update_macos(const std::string& path, const std::string& version, const UpdateSystem& system = {});
bool install_update_windows(const std::string& path, const std::string& version, const ReleaseSums& sums,
                            const UpdateSystem& system = {});
InstallResult install_update_linux(const std::string& path, const std::string& version, const ReleaseSums& sums,
                                   const UpdateSystem& system = {});

// The privileged step on Linux, a POSIX shell script run as root with the
// package's path and its signed SHA-256 as $1 and $2: it copies the package
// into a fresh root-owned folder, checks the copy's SHA-256 (exit 65 when it
// differs) and has apt-get install the copy, never removing anything.
std::string linux_root_install_script();
// The exit status of that script when the package changed after its check.
inline constexpr int PACKAGE_CHANGED_EXIT = 65;

// The Windows package's executable, also the name of the running one.
extern const char* const WINDOWS_EXECUTABLE;
// The Debian package and the program it installs.
extern const char* const LINUX_PACKAGE;
extern const char* const LINUX_PROGRAM;

// Whether two version texts name the same version; trailing zero parts do
// not count ("1.8.0.0" is "1.8"). False when either is no version.
bool same_version(const std::string& a, const std::string& b);
// The text of a top-level key's <string> in an XML property list.
std::optional<std::string> plist_string(const std::string& xml, const std::string& key);
// "Name: value" lines of a Debian control file, by name.
std::map<std::string, std::string> parse_control_fields(const std::string& text);
// A word for a POSIX shell, inside single quotes.
std::string shell_quote(const QString& text);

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

// The signature of a Windows file as the check below reports it. The signer
// is compared by its certificate's thumbprint: anyone can have a
// certificate issued with the same subject text.
struct AuthenticodeSignature {
    bool valid = false;      // signed, intact and chained to a trusted root
    std::string thumbprint;  // the signer certificate's SHA-1 thumbprint, upper-case hex
    std::string publisher;   // its subject, for the messages
};
AuthenticodeSignature parse_authenticode(const std::string& output);
// The PowerShell command that prints a file's Authenticode status, signer
// thumbprint and subject, one per line.
std::string authenticode_query(const QString& path);

// One .exe or .dll of a new application folder as the folder check reports
// it.
struct SignedFile {
    AuthenticodeSignature signature;
    std::string version;  // the file's product version
    QString path;
};
// The PowerShell command that prints, for every .exe and .dll beneath folder,
// one line: status, signer thumbprint, signer subject, product version and
// full path, separated by tabs.
std::string authenticode_folder_query(const QString& folder);
std::vector<SignedFile> parse_authenticode_list(const std::string& output);
// The PowerShell program in Windows' system folder.
QString windows_powershell(const QString& system_folder);
// Text inside single quotes in PowerShell, which also counts the typographic
// single quotes as quotes.
std::string powershell_quote(const QString& text);

// Windows: the new application folder in the folder the package was
// unpacked into (its first sub-folder, else the folder itself).
QString windows_new_app_folder(const QString& unpacked_dir);
// Every file of the new application folder must be listed in the signed
// sums as "<package file name>/<its path in the folder>" with its SHA-256,
// and every file listed so must be there: what the script copies is what
// the release key vouches for, and nothing else (a qt.conf beside signed
// programs, a planted library). Throws UpdateError naming the first that is
// not.
void verify_listed_files(const QString& app_folder, const std::string& package_name, const ReleaseSums& sums);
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
