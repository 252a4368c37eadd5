#pragma once
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QString>

#include <opencv2/core.hpp>

#include <functional>
#include <optional>

namespace tarn {

// A speaker photo as a round picture: the centred square of the image,
// scaled to size x size, outside the circle transparent.
QPixmap round_photo(const QImage& rgb, int size);

// Fetches a photo (download_portrait) off the GUI thread and hands its
// avatar picture (portrait_picture) to done() on the GUI thread, unless the
// context object has been deleted by then; deleting it also ends the
// download. Failures call nothing. A photo fetched before in this run, or
// handed in by keep_photo, is handed over without a download. Called on the
// GUI thread.
void fetch_photo(const QString& url, int timeout_ms, QObject* context, std::function<void(const QImage&)> done);

// The photo of this URL as fetch_photo handed it over before, if it is still
// kept (the most recently used few hundred are). GUI thread only.
std::optional<QImage> cached_photo(const QString& url);

// Keeps a picture that was downloaded elsewhere (a speaker load) under its
// URL, so that no row or card downloads it again. GUI thread only.
void keep_photo(const QString& url, const QImage& picture);

// The RGB image of an 8-bit RGB picture, as rows and cards show it.
QImage rgb_image(const cv::Mat& rgb);

// Extra trusted certificates (PEM) for every later fetch; "" for the
// system's. GUI thread only.
void set_photo_ca_file(const QString& ca_file);

}  // namespace tarn
