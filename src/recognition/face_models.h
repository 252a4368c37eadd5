#pragma once
// The face detector, the 68-point landmark predictor and the face-descriptor
// network, behind an interface free of dlib types: dlib's templates stay in
// face_models.cpp.
#include "common/result.h"

#include <opencv2/core.hpp>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace tarn {

inline constexpr int DESCRIPTOR_SIZE = 128;
using Descriptor = std::array<double, DESCRIPTOR_SIZE>;

double descriptor_distance(const Descriptor& a, const Descriptor& b);

// A face box in image pixels, right and bottom inclusive as dlib gives them.
struct FaceRect {
    long left = 0, top = 0, right = 0, bottom = 0;
};

// A face with its 68 landmark points, in the coordinates of the image it was
// found in.
struct FaceShape {
    FaceRect rect;
    std::vector<cv::Point2f> points;
};

struct ModelFiles {
    std::string landmarks;  // dlib's shape_predictor_68_face_landmarks.dat
    std::string weights;    // face_recognition_model.bin
    std::string manifest;   // its weights manifest (JSON)
    std::string not_found;  // set when the search found a file nowhere: its name and the folders searched
};

// The model files as found at run time (see data_files.h).
ModelFiles default_model_files();

// Fails with a text naming the first file that is not there and readable.
Result<void> check_model_files(const ModelFiles& files);

// One set of loaded models. Not thread-safe: each thread uses its own
// instance (clone() is cheap next to load()).
class FaceModels {
public:
    // Loading takes about a second: never on the GUI thread. Fails when a
    // file is missing or does not fit the network.
    static Result<std::unique_ptr<FaceModels>> load(const ModelFiles& files);
    // The models of default_model_files(), loaded once per process on first
    // use; callers clone() them for their thread. A failed load is not tried
    // again.
    static Result<std::shared_ptr<const FaceModels>> shared();
    std::unique_ptr<FaceModels> clone() const;
    ~FaceModels();

    // Faces in an 8-bit RGB image, in the detector's order. With two threads
    // the feature pyramid's levels and the detector's filters are shared out
    // between them; the faces are the same as with one.
    std::vector<FaceRect> detect(const cv::Mat& rgb, int threads = 1) const;
    // The landmarks of one face of an 8-bit RGB image.
    FaceShape shape(const cv::Mat& rgb, const FaceRect& rect) const;
    // The aligned 150x150 RGB chip of a face (padding 0.25).
    cv::Mat chip(const cv::Mat& rgb, const FaceShape& shape) const;
    // One descriptor per chip, computed as one batch.
    std::vector<Descriptor> describe_chips(const std::vector<cv::Mat>& chips) const;
    // The descriptors of the given faces of one image: their chips go through
    // the network as one batch, or as two batches on two threads.
    std::vector<Descriptor> describe(const cv::Mat& rgb, const std::vector<FaceShape>& shapes, int threads = 1) const;

    // The plain sequence of dlib calls for one frame, the yardstick of the
    // analysis: scale (OpenCV's default interpolation), convert to RGB, detect,
    // then landmarks, chip and one network call for each face in turn.
    struct PlainResult {
        std::vector<FaceRect> faces;  // in the scaled image
        std::vector<Descriptor> descriptors;
    };
    PlainResult plain_analysis(const cv::Mat& frame_bgr, double scale) const;

private:
    struct Impl;
    explicit FaceModels(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarn
