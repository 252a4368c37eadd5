#include "file_io.h"

#include <QSaveFile>

#include <stdexcept>

namespace tarn {

void write_file_atomically(const QString& path, const std::string& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        throw std::runtime_error("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
    }
    if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) ||
        !file.commit()) {
        const std::string error = file.errorString().toStdString();
        file.cancelWriting();
        throw std::runtime_error("cannot write " + path.toStdString() + ": " + error);
    }
}

}  // namespace tarn
