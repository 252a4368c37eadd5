#pragma once
// Real face images for the recognition tests: the demo portraits (one face
// each, cut from the pinned sample photos) and frames composed from them.
#include "recognition/face_engine.h"
#include "recognition/face_models.h"
#include "recognition/speaker_encodings.h"

#include <opencv2/core.hpp>

#include <map>
#include <string>
#include <vector>

namespace tarn::test {

// Photo name ("anna.jpg", ...) to JPEG bytes.
const std::map<std::string, std::string>& portrait_bytes();
cv::Mat portrait(const std::string& name);

// The process's shared models (loaded once).
FaceModels& models();

struct Placement {
    std::string photo;
    cv::Rect where;  // in the frame
};
// A frame of the given size, grey background, the portraits scaled into place.
cv::Mat compose_frame(cv::Size size, const std::vector<Placement>& placements);

// The encoding of one portrait, as a speaker load would build it.
SpeakerEncoding encoding_of(const std::string& photo, const std::string& uid, const std::string& name);

}  // namespace tarn::test
