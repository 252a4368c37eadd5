#pragma once
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QString>

#include <functional>

namespace tarn {

// A speaker photo as a round picture: the centred square of the image,
// scaled to size x size, outside the circle transparent.
QPixmap round_photo(const QImage& rgb, int size);

// Fetches a photo (http or https only) off the GUI thread and hands the
// decoded RGB image to done() on the GUI thread, unless the context object
// has been deleted by then. Failures call nothing.
void fetch_photo(const QString& url, int timeout_ms, QObject* context, std::function<void(const QImage&)> done);

}  // namespace tarn
