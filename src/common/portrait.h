#pragma once
// Speakers' portrait photos: the one way they are downloaded and cut, for
// the face encodings and for the avatars of rows and cards alike.
#include "common/http.h"

#include <opencv2/core.hpp>

#include <functional>
#include <string>

namespace tarn {

// No portrait is larger; a body beyond it is a failed download.
inline constexpr std::size_t PORTRAIT_MAX_BYTES = 32u << 20;

// The side, in pixels, that the pictures kept for avatars are reduced to at
// most: enough for every avatar, little to keep.
inline constexpr int PORTRAIT_PICTURE_SIDE = 128;

// A GET of a photo URL (http or https), its body bounded by
// PORTRAIT_MAX_BYTES; redirects are followed only where
// portrait_redirect_allowed says. ca_file: extra trusted certificates
// (PEM), "" for the system's.
HttpResponse download_portrait(const std::string& url, long timeout_ms, const std::string& ca_file,
                               std::function<bool()> cancelled = {});

// A photo URL comes from the service and its host from anywhere: a
// redirect is followed to https only, and to this machine only from this
// machine (a host elsewhere must not lead the download into the machine's
// own services; the stand-in redirects within itself).
bool portrait_redirect_allowed(const std::string& from, const std::string& to);

// The centred square of an 8-bit BGR image as an RGB image of at most
// side x side; empty for an empty image.
cv::Mat portrait_picture(const cv::Mat& bgr, int side = PORTRAIT_PICTURE_SIDE);

}  // namespace tarn
