#include "paths.h"

#include <QDir>

namespace tarn {

QString user_dir() { return QDir(QDir::homePath()).filePath(".tarn"); }
QString config_path() { return QDir(user_dir()).filePath("config.json"); }
QString history_path() { return QDir(user_dir()).filePath("event_history.json"); }
QString face_cache_dir() { return QDir(user_dir()).filePath("face_cache"); }

bool ensure_user_dir() { return QDir().mkpath(user_dir()); }

}  // namespace tarn
