#pragma once
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QString>

#include <functional>
#include <optional>

namespace tarn {

// A speaker photo as a round picture: the centred square of the image,
// scaled to size x size, outside the circle transparent.
QPixmap round_photo(const QImage& rgb, int size);

// The side, in pixels, that fetched photos are reduced to at most: enough
// for every avatar, little to keep.
inline constexpr int FETCHED_PHOTO_SIDE = 128;

// Fetches a photo (http or https only, at most 32 MB) off the GUI thread and
// hands the centred square of the decoded RGB image, reduced to at most
// FETCHED_PHOTO_SIDE, to done() on the GUI thread, unless the context object
// has been deleted by then; deleting it also ends the download. Failures call
// nothing. A photo fetched before in this run is handed over without a
// download. Called on the GUI thread.
void fetch_photo(const QString& url, int timeout_ms, QObject* context, std::function<void(const QImage&)> done);

// The photo of this URL as fetch_photo handed it over before, if it is still
// kept (the most recently used few dozen are). GUI thread only.
std::optional<QImage> cached_photo(const QString& url);

}  // namespace tarn
