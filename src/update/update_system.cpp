/*
 * Supplies the real platform pieces that UpdateSystem defaults to: the operating system name, the
 * Debian architecture fixed at compile time, the resolved path of the running executable, the
 * Windows system folder and two ways of starting a detached process. Each platform compiles one
 * half of the conditional block, and on the other platform each starter throws UpdateError while
 * the system folder comes back empty.
 */
#include "update/update_system.h"

#include "common/platform_info.h"
#include "update/installer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#define NOMINMAX
#include <windows.h>
#else
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

namespace tarn {

// Evaluated once during static initialisation and copied into every UpdateSystem as its default
// os.
const std::string OS = system_info().system.toStdString();

QString UpdateSystem::temp() const { return temp_dir.isEmpty() ? QDir::tempPath() : temp_dir; }

std::string debian_architecture() {
#if defined(__x86_64__) || defined(_M_X64)
    return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
    return "i386";
#elif defined(__arm__)
    return "armhf";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    return "ppc64el";
#elif defined(__s390x__)
    return "s390x";
#else
    return "unknown";
#endif
}

// Without a QCoreApplication there is no application path, so the result is empty.
// canonicalFilePath is empty when the file cannot be resolved, and then the unresolved path is
// returned.
QString running_executable() {
    if (!QCoreApplication::instance()) return {};
    const QString path = QCoreApplication::applicationFilePath();
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? path : resolved;
}

#if defined(_WIN32)

QString windows_system_folder() {
    wchar_t system_dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
    // Zero means the call failed, and a value of MAX_PATH or more is the size the path would need,
    // so either case gives an empty result.
    if (n == 0 || n >= MAX_PATH) return {};
    return QString::fromWCharArray(system_dir, static_cast<int>(n));
}

void start_in_new_session(const QString&) { throw UpdateError("sessions are a POSIX notion"); }

void start_windows_script(const QString& script) {
    wchar_t system_dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) throw UpdateError("cannot find the system folder");
    // The system's own interpreter, never one that the search path offers.
    const std::wstring cmd =
        QDir::toNativeSeparators(QString::fromWCharArray(system_dir, static_cast<int>(n)) + "/cmd.exe").toStdWString();
    std::wstring line =
        windows_script_command_line(QString::fromStdWString(cmd), QDir::toNativeSeparators(script)).toStdWString();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // FALSE keeps handles from being inherited, DETACHED_PROCESS gives the script no console, and
    // the new process group separates it from the caller's console.
    if (!CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP,
                        nullptr, nullptr, &startup, &info)) {
        throw UpdateError("cannot start cmd (error " + std::to_string(GetLastError()) + ")");
    }
    // Closing both handles does not end the process; nothing waits for it.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

#else

void start_in_new_session(const QString& program) {
    const QByteArray path = QFile::encodeName(program);
    char* argv[] = {const_cast<char*>(path.constData()), nullptr};
#if defined(POSIX_SPAWN_SETSID)
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) throw UpdateError("cannot prepare the start of " + program.toStdString());
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // posix_spawn returns its error code rather than setting errno, hence strerror(error).
    const int error = posix_spawn(&pid, path.constData(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (error != 0) {
        throw UpdateError("cannot start " + program.toStdString() + ": " + std::string(std::strerror(error)));
    }
#else
    // Checked here because a failing execve in the child only ends it with 127 and reaches no
    // caller.
    if (access(path.constData(), X_OK) != 0) {
        throw UpdateError("cannot start " + program.toStdString() + ": " + std::string(std::strerror(errno)));
    }
    const pid_t pid = fork();
    if (pid < 0) throw UpdateError("cannot start " + program.toStdString() + ": " + std::string(std::strerror(errno)));
    if (pid == 0) {
        setsid();
        execve(path.constData(), argv, environ);
        // _exit keeps the child from running the parent's atexit handlers or flushing copies of
        // its stdio buffers.
        _exit(127);
    }
#endif
}

void start_windows_script(const QString&) { throw UpdateError("batch scripts run on Windows only"); }

QString windows_system_folder() { return {}; }

#endif

}  // namespace tarn
