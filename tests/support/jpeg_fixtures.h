#pragma once
// JPEG files made by the tests for the decoder's bounds.
#include <opencv2/imgcodecs.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace tarn::test {

// A progressive JPEG of width x height, one flat colour, whose last scan is
// repeated until it has `scans` in all (at least its own ten): each repeat
// costs the decoder one more pass over the picture and the file a few
// bytes. The decoder takes the repeats with a warning and shows the picture.
inline std::string jpeg_scan_bomb(int width, int height, int scans) {
    std::vector<uchar> encoded;
    cv::imencode(".jpg", cv::Mat(height, width, CV_8UC3, cv::Scalar(90, 120, 150)), encoded,
                 {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    std::string jpeg(encoded.begin(), encoded.end());
    const std::string sos("\xFF\xDA", 2);
    int own = 0;
    for (std::size_t at = jpeg.find(sos); at != std::string::npos; at = jpeg.find(sos, at + 2)) ++own;
    const std::size_t last = jpeg.rfind(sos);
    const std::size_t end = jpeg.rfind(std::string("\xFF\xD9", 2));
    if (own != 10 || scans < own || end == std::string::npos || end < last) {
        throw std::logic_error("not the progression this fixture knows");
    }
    const std::string scan = jpeg.substr(last, end - last);
    std::string repeats;
    repeats.reserve(scan.size() * static_cast<std::size_t>(scans - own));
    for (int i = own; i < scans; ++i) repeats += scan;
    return jpeg.insert(end, repeats);
}

}  // namespace tarn::test
