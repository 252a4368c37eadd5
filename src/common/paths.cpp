#include "common/paths.h"

#include "common/data_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tarn {

namespace {

constexpr QFileDevice::Permissions PRIVATE_DIR =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions PRIVATE_FILE = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Files of the program directly in dir; links are left alone, they lead
// elsewhere.
void tighten_files(const QString& dir) {
    const QFileInfoList files = QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& file : files) {
        if (file.isSymLink() || !file.isFile()) continue;
        if (file.permissions() != PRIVATE_FILE) QFile::setPermissions(file.absoluteFilePath(), PRIVATE_FILE);
    }
}

}  // namespace

QString user_dir() { return QDir(QDir::homePath()).filePath(".tarn"); }
QString config_path() { return QDir(user_dir()).filePath("config.json"); }
QString history_path() { return QDir(user_dir()).filePath("event_history.json"); }
QString face_cache_dir() { return QDir(user_dir()).filePath("face_cache"); }

QString resource_dir() {
    const std::vector<std::string> dirs = resource_search_dirs(current_search_base());
    const FoundFile logo = find_data_file("logo", "tarn_logo.svg", dirs);
    if (!logo.path.empty()) return QFileInfo(QString::fromStdString(logo.path)).path();
    return dirs.empty() ? QString() : QString::fromStdString(dirs.front());
}

bool make_private_dir(const QString& dir) {
#if defined(Q_OS_UNIX)
    // Made with its mode, never readable by others for a moment.
    if (!QFileInfo(dir).isDir()) QDir().mkdir(dir, PRIVATE_DIR);
    if (!QFileInfo(dir).isDir()) return false;
    if (QFileInfo(dir).permissions() != PRIVATE_DIR) QFile::setPermissions(dir, PRIVATE_DIR);
    return true;
#else
    return QDir().mkpath(dir);
#endif
}

bool ensure_user_dir() {
    const QString home = QDir::homePath();
    if (!QDir().mkpath(home)) return false;
    if (!make_private_dir(user_dir())) return false;
    // The cache is a convenience: the program runs without it.
    make_private_dir(face_cache_dir());
#if defined(Q_OS_UNIX)
    tighten_files(user_dir());
    tighten_files(face_cache_dir());
#endif
    return true;
}

}  // namespace tarn
