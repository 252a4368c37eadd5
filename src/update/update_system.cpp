#include "update_system.h"

#include "installer.h"
#include "platform_info.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>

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

const std::string OS = system_info().system.toStdString();

QString UpdateSystem::temp() const { return temp_dir.isEmpty() ? QDir::tempPath() : temp_dir; }

QString running_executable() {
    if (!QCoreApplication::instance()) return {};
    const QString path = QCoreApplication::applicationFilePath();
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? path : resolved;
}

#if defined(_WIN32)

void start_in_new_session(const QString&) { throw UpdateError("sessions are a POSIX notion"); }

void start_windows_script(const QString& script) {
    wchar_t system_dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) throw UpdateError("cannot find the system folder");
    // The system's own interpreter, never one that the search path offers.
    const std::wstring cmd = QDir::toNativeSeparators(QString::fromWCharArray(system_dir, static_cast<int>(n)) +
                                                      "/cmd.exe")
                                 .toStdWString();
    std::wstring line =
        windows_script_command_line(QString::fromStdWString(cmd), QDir::toNativeSeparators(script)).toStdWString();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP,
                        nullptr, nullptr, &startup, &info)) {
        throw UpdateError("cannot start cmd (error " + std::to_string(GetLastError()) + ")");
    }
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
    const int error = posix_spawn(&pid, path.constData(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (error != 0) {
        throw UpdateError("cannot start " + program.toStdString() + ": " + std::string(std::strerror(error)));
    }
#else
    if (access(path.constData(), X_OK) != 0) {
        throw UpdateError("cannot start " + program.toStdString() + ": " + std::string(std::strerror(errno)));
    }
    const pid_t pid = fork();
    if (pid < 0) throw UpdateError("cannot start " + program.toStdString() + ": " + std::string(std::strerror(errno)));
    if (pid == 0) {
        setsid();
        execve(path.constData(), argv, environ);
        _exit(127);
    }
#endif
}

void start_windows_script(const QString&) { throw UpdateError("batch scripts run on Windows only"); }

#endif

}  // namespace tarn
