#include "common/file_io.h"

#include <QSaveFile>

namespace tarn {

Result<void> write_file_atomically(const QString& path, const std::string& bytes) {
    QSaveFile file(path);
    // Unbuffered, so that a short write (a full disk) is seen here and the
    // old file stays; buffered, the failure would surface too late to stop
    // the rename.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return fail("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
    }
    // The temporary file would otherwise take the old file's mode, or the
    // umask's for a new one; the rename keeps whatever it has.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) ||
        !file.commit()) {
        const std::string error = file.errorString().toStdString();
        file.cancelWriting();
        return fail("cannot write " + path.toStdString() + ": " + error);
    }
    return {};
}

}  // namespace tarn
