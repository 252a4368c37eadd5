#pragma once
// Small generated photos for the tests of photo downloads and avatars.
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

#include <string>

namespace tarn::test {

inline std::string png_of(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// 300x200: red margins of 50 px left and right, green in the middle.
inline QImage margins_photo() {
    QImage image(300, 200, QImage::Format_RGB888);
    image.fill(QColor(255, 0, 0));
    for (int y = 0; y < 200; ++y)
        for (int x = 50; x < 250; ++x) image.setPixelColor(x, y, QColor(0, 200, 0));
    return image;
}

}  // namespace tarn::test
