/*
 * Supplies the recognition tests with decoded demo portraits, one model set and frames built from
 * portraits. The portrait bytes load once from the samples folder, and each portrait() call
 * decodes a new Mat from them. compose_frame and encoding_of both build on portrait(); encoding_of
 * also runs models() through photo_descriptors.
 */
#include "support/face_fixtures.h"

#include "standin/demo_data.h"
#include "support/test_support.h"

#include <opencv2/imgproc.hpp>

#include <stdexcept>

namespace tarn::test {

const std::map<std::string, std::string>& portrait_bytes() {
    // Runs once; if no photos load, the exception carries demo_photos' error text, and a later
    // call tries the load again.
    static const std::map<std::string, std::string> photos = [] {
        std::string error;
        auto p = standin::demo_photos(samples_dir(), &error);
        if (p.empty()) throw std::runtime_error(error);
        return p;
    }();
    return photos;
}

// at() throws std::out_of_range for a name that is not among the demo photos.
cv::Mat portrait(const std::string& name) { return decode_image(portrait_bytes().at(name)); }

FaceModels& models() {
    // The tests work on a clone of the shared models, made on first use.
    static std::unique_ptr<FaceModels> instance = [] {
        const auto shared = FaceModels::shared();
        if (!shared) throw std::runtime_error(shared.error());
        return (*shared)->clone();
    }();
    return *instance;
}

cv::Mat compose_frame(cv::Size size, const std::vector<Placement>& placements) {
    // Each Placement rect must lie inside the frame for frame(p.where) to be valid; where rects
    // overlap, the later placement overwrites the earlier.
    cv::Mat frame(size, CV_8UC3, cv::Scalar(90, 90, 90));
    for (const auto& p : placements) {
        cv::Mat scaled;
        cv::resize(portrait(p.photo), scaled, p.where.size(), 0, 0, cv::INTER_AREA);
        scaled.copyTo(frame(p.where));
    }
    return frame;
}

SpeakerEncoding encoding_of(const std::string& photo, const std::string& uid, const std::string& name) {
    return {uid, name, "test", photo_descriptors(models(), portrait(photo))};
}

}  // namespace tarn::test
