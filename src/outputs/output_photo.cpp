/*
 * Encodes the picture as PNG and stores it under the first 32 hex digits of the uid's SHA-256, in
 * the per-user "output_photos" folder, returning the file's path.
 */
#include "outputs/output_photo.h"

#include "common/file_io.h"
#include "common/paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <opencv2/imgcodecs.hpp>

#include <vector>

namespace tarn {

Result<QString> write_output_photo(const QString& uid, const cv::Mat& picture) {
    // An empty picture fails before anything is encoded or any folder is created.
    if (picture.empty()) return fail("kein Foto geladen");
    std::vector<uchar> png;
    if (!cv::imencode(".png", picture, png)) return fail("Foto nicht kodiert");
    const std::string bytes(png.begin(), png.end());
    // The uid comes from the service: never part of a path as it stands.
    const QString name = QCryptographicHash::hash(uid.toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    const QDir dir(QDir(user_dir()).filePath("output_photos"));
    if (!dir.exists() && !QDir().mkpath(dir.path())) return fail("cannot create " + dir.path().toStdString());
    const QString path = dir.filePath(name + ".png");
    QFile existing(path);
    // When the stored file already holds exactly these PNG bytes, its path is returned without a
    // write; a file that is missing or can't be opened falls through to the write.
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == QByteArray::fromStdString(bytes)) return path;
    existing.close();
    if (const Result<void> written = write_file_atomically(path, bytes); !written) return fail(written.error());
    return path;
}

}  // namespace tarn
