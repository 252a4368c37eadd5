#pragma once
// The analysis of one camera frame, as plain functions so that the worker,
// the tests and the benchmark run the same code.
#include "common/face_detection.h"
#include "common/settings.h"
#include "recognition/face_engine.h"
#include "recognition/face_models.h"

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tarn {

// The factor by which frames are scaled before faces are searched: the
// detector finds faces from about 80 px wide in the scaled image.
inline constexpr double DEFAULT_DETECTION_SCALE = settings::detection_scale.fallback;
inline constexpr double CONFIDENCE_DISTANCE = 0.6;
// Threads one analysis uses where a step can be shared out.
inline constexpr int ANALYSIS_THREADS = 2;

struct FoundFaces {
    std::vector<FaceDetection> boxes;  // box only, full-frame pixels
    std::vector<Descriptor> descriptors;
    double detect_ms = 0, describe_ms = 0;
};

// Scales the BGR frame by `scale` (0 < scale <= 1), converts it to RGB, finds
// the faces and computes one descriptor each on the scaled image. The
// results are those of FaceModels::plain_analysis.
FoundFaces find_faces(FaceModels& models, const cv::Mat& frame_bgr, double scale = DEFAULT_DETECTION_SCALE,
                      int threads = ANALYSIS_THREADS);

// find_faces at full size over one region of the frame only; boxes in
// full-frame pixels. For a speaker in a wide shot whose face was found there
// before: the region costs a fraction of the whole frame.
FoundFaces find_faces_in_region(FaceModels& models, const cv::Mat& frame_bgr, const cv::Rect& region,
                                int threads = ANALYSIS_THREADS);
// The region worth searching again for these faces: each box grown by its
// size on every side, their union, within the frame; empty for no faces.
cv::Rect region_around(const std::vector<FaceDetection>& boxes, const cv::Size& frame);

struct BestFace {
    std::string uid, name;
    double confidence = 0;
    std::size_t index = 0;
};

struct MatchedFaces {
    std::vector<FaceDetection> detections;  // as built, before "passive" marking
    std::vector<Descriptor> unknown;
    std::optional<BestFace> best;
    bool multi_face = false;
    double match_ms = 0;
};

// Names every found face against the engine's gallery (an empty gallery, or
// no engine, makes every face unknown).
MatchedFaces match_faces(const FoundFaces& faces, const FaceEngine* engine);

// The records to show: all "passive" when more than one face was found.
std::vector<FaceDetection> displayed_detections(const MatchedFaces& matched);

// Mean absolute grey-level difference of the mouth region (the lowest 38 %
// of the box) between two frames; nothing when it cannot be compared.
std::optional<double> mouth_difference(const cv::Mat& current, const cv::Mat& previous, const FaceDetection& box);

double confidence_for(double distance);

// A cut in the picture, told from two frames that follow each other: both
// reduced to small grey pictures (change_thumbnail), a cut is a strong
// change of a few face-sized cells at once. A speaker moving, camera noise
// or a slow change of light is none.
cv::Mat change_thumbnail(const cv::Mat& frame_bgr);
bool picture_cut(const cv::Mat& before, const cv::Mat& after);

}  // namespace tarn
