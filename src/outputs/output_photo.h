#pragma once
// The speaker's photo as a local file, for targets that show a file (OBS's
// image source): the picture the load kept, written privately into the
// per-user folder.
#include "common/result.h"

#include <QString>

#include <opencv2/core.hpp>

namespace tarn {

// "~/.tarn/output_photos/<hash of the uid>.png", written (0600) when it is
// not there yet or the picture changed; its path.
Result<QString> write_output_photo(const QString& uid, const cv::Mat& picture);

}  // namespace tarn
