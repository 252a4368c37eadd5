#include "common/file_io.h"

#include <QSaveFile>

#include <stdexcept>

namespace tarn {

void write_file_atomically(const QString& path, const std::string& bytes) {
    QSaveFile file(path);
    // Unbuffered, so that a short write (a full disk) is seen here and the
    // old file stays; buffered, the failure would surface too late to stop
    // the rename.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        throw std::runtime_error("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
    }
    // The temporary file would otherwise take the old file's mode, or the
    // umask's for a new one; the rename keeps whatever it has.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) ||
        !file.commit()) {
        const std::string error = file.errorString().toStdString();
        file.cancelWriting();
        throw std::runtime_error("cannot write " + path.toStdString() + ": " + error);
    }
}

}  // namespace tarn
