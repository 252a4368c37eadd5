#include "paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#ifndef TARN_RESOURCE_DIR
#define TARN_RESOURCE_DIR ""
#endif

namespace tarn {

QString user_dir() { return QDir(QDir::homePath()).filePath(".tarn"); }
QString config_path() { return QDir(user_dir()).filePath("config.json"); }
QString history_path() { return QDir(user_dir()).filePath("event_history.json"); }
QString face_cache_dir() { return QDir(user_dir()).filePath("face_cache"); }

QString resource_dir() {
    if (QCoreApplication::instance()) {
        const QString installed = QDir(QCoreApplication::applicationDirPath()).filePath("resources");
        if (QFileInfo(installed).isDir()) return installed;
    }
    return TARN_RESOURCE_DIR;
}

bool ensure_user_dir() { return QDir().mkpath(user_dir()); }

}  // namespace tarn
