#include "image_io.h"

#include <opencv2/imgcodecs.hpp>

namespace tarn {

cv::Mat decode_image(const std::string& bytes) {
    if (bytes.empty()) return {};
    try {
        return cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data())),
                            cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return {};
    }
}

}  // namespace tarn
