#pragma once
#include "common/process.h"
// The updater's platform layer: what installing an update touches outside
// the program's own files. The install logic takes it as an argument, so the
// macOS and Windows flows run here with a stand-in system.
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn {

// The operating system's name, taken once: "Darwin" on macOS, "Windows" on
// Windows, the system's own name elsewhere.
extern const std::string OS;

class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs a tool and captures its output (the one process helper).
using ToolResult = CommandResult;
using ToolRunner = CommandRunner;

// The running executable's path with every link resolved.
QString running_executable();
// Starts a program without arguments as a session of its own (as setsid
// does) and does not wait for it. Throws UpdateError when it cannot.
void start_in_new_session(const QString& program);
// Starts "cmd /c SCRIPT" without a console, in a new process group,
// inheriting no handles, and does not wait. Throws UpdateError when it cannot
// (always off Windows).
void start_windows_script(const QString& script);

// Windows' system folder (System32); empty elsewhere.
QString windows_system_folder();
// The running program's processor architecture as Debian names it
// ("amd64", "arm64", ...), from the build's target.
std::string debian_architecture();

// The public key of the release signature (64 hex digits), a build setting;
// empty when the build names none, and then no release verifies
// (release_signature.h).
extern const char* const RELEASE_PUBLIC_KEY;

// The system an update is installed on; every member defaults to the real one.
// Tools are always named by their absolute path, never looked up in PATH.
struct UpdateSystem {
    std::string os = OS;
    // The key a release must be signed with; tests sign with one they make.
    std::string release_key = RELEASE_PUBLIC_KEY;
    std::string deb_arch = debian_architecture();
    QString temp_dir;  // empty: the system's temporary folder
    std::function<QString()> executable_path = running_executable;
    std::function<QString()> system_folder = windows_system_folder;
    ToolRunner run = run_command;
    std::function<void(const QString& program)> start_session = start_in_new_session;
    std::function<void(const QString& script)> start_script = start_windows_script;

    QString temp() const;
};

}  // namespace tarn
