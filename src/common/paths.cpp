#include "paths.h"

#include "data_files.h"

#include <QDir>
#include <QFileInfo>

namespace tarn {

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

bool ensure_user_dir() { return QDir().mkpath(user_dir()); }

}  // namespace tarn
