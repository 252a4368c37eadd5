/*
 * Turns one BGR camera frame into face boxes, descriptors and match records. find_faces scales and
 * converts the frame, detects, takes landmarks per box and describes all faces in one call;
 * find_faces_in_region runs it on a clipped sub-image and shifts the boxes back. match_faces
 * labels each box from the engine's matches and keeps the most confident one, and
 * displayed_detections turns every record passive when several faces were found. Separately,
 * change_thumbnail and picture_cut compare consecutive frames for a cut, and mouth_difference
 * compares the lower strip of one box across two frames.
 */
#include "recognition/frame_analysis.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>

namespace tarn {

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Linear in the distance: 0 gives 1.0, 0.3 gives 0.5, and any distance of 0.6 or more gives 0.
double confidence_for(double distance) { return std::max(0.0, 1.0 - distance / CONFIDENCE_DISTANCE); }

namespace {

// 16 x 9 cells of 4 x 4 thumbnail pixels: a cell of a 720p frame is 80 px
// square, about a face in a wide shot.
const cv::Size THUMBNAIL(64, 36);
const cv::Size CELLS(16, 9);
// A cell changed when its mean grey level moved by this much between two
// frames; a cut changes at least this many cells.
constexpr double CELL_CHANGE = 24;
constexpr int CUT_CELLS = 3;

}  // namespace

cv::Mat change_thumbnail(const cv::Mat& frame_bgr) {
    // Empty or non-8-bit-3-channel input gives an empty Mat, which picture_cut then never counts
    // as a cut.
    if (frame_bgr.empty() || frame_bgr.type() != CV_8UC3) return {};
    // Every frame is looked at: every fourth pixel of every fourth row is
    // plenty to average over, at a tenth of the cost of all of them.
    cv::Mat sampled = frame_bgr, small, grey;
    // The nearest-neighbour pre-shrink runs only when the quarter-size image is still at least
    // thumbnail size, so INTER_AREA never enlarges; a 1280x720 frame becomes 320x180, then 64x36.
    if (frame_bgr.cols >= 4 * THUMBNAIL.width && frame_bgr.rows >= 4 * THUMBNAIL.height) {
        cv::resize(frame_bgr, sampled, {frame_bgr.cols / 4, frame_bgr.rows / 4}, 0, 0, cv::INTER_NEAREST);
    }
    cv::resize(sampled, small, THUMBNAIL, 0, 0, cv::INTER_AREA);
    cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

bool picture_cut(const cv::Mat& before, const cv::Mat& after) {
    // Empty or mismatched thumbnails, such as the first frame or one whose thumbnail failed, never
    // make a cut.
    if (before.empty() || after.empty() || before.size() != after.size() || before.type() != after.type()) {
        return false;
    }
    cv::Mat diff, cells;
    cv::absdiff(before, after, diff);
    // INTER_AREA averages each 4x4 block of differences into one cell, so a single pixel differing
    // by 255 lifts its cell's mean by only about 16, below the threshold of 24.
    cv::resize(diff, cells, CELLS, 0, 0, cv::INTER_AREA);
    return cv::countNonZero(cells > CELL_CHANGE) >= CUT_CELLS;
}

FoundFaces find_faces(FaceModels& models, const cv::Mat& frame_bgr, double scale, int threads) {
    FoundFaces found;
    auto start = std::chrono::steady_clock::now();
    // A frame of a pixel or two (a capture gone wrong) scales to nothing;
    // it holds no face.
    if (cvRound(frame_bgr.cols * scale) < 1 || cvRound(frame_bgr.rows * scale) < 1) return found;
    cv::Mat rgb;
    if (scale == 1.0) {
        cv::cvtColor(frame_bgr, rgb, cv::COLOR_BGR2RGB);
    } else {
        cv::Mat small;
        // OpenCV's default interpolation, as plain_analysis uses, so the faces match that
        // sequence.
        cv::resize(frame_bgr, small, cv::Size(), scale, scale);
        cv::cvtColor(small, rgb, cv::COLOR_BGR2RGB);
    }
    const std::vector<FaceRect> rects = models.detect(rgb, threads);
    found.detect_ms = ms_since(start);

    start = std::chrono::steady_clock::now();
    std::vector<FaceShape> shapes;
    shapes.reserve(rects.size());
    for (const auto& r : rects) {
        // Landmarks use the detector's unclipped box; only the reported box is clipped.
        shapes.push_back(models.shape(rgb, r));
        // Boxes are kept inside the image, then brought back to full-frame pixels.
        FaceDetection box;
        // Each edge is clamped to the scaled image, divided by scale and truncated: at scale 0.5,
        // a right edge of 700 in a 640-wide scaled image becomes 640 / 0.5 = 1280.
        box.top = static_cast<int>(std::max<long>(r.top, 0) / scale);
        box.right = static_cast<int>(std::min<long>(r.right, rgb.cols) / scale);
        box.bottom = static_cast<int>(std::min<long>(r.bottom, rgb.rows) / scale);
        box.left = static_cast<int>(std::max<long>(r.left, 0) / scale);
        found.boxes.push_back(box);
    }
    // match_faces pairs descriptors[i] with boxes[i], so both stay in detector order.
    found.descriptors = models.describe(rgb, shapes, threads);
    found.describe_ms = ms_since(start);
    return found;
}

FoundFaces find_faces_in_region(FaceModels& models, const cv::Mat& frame_bgr, const cv::Rect& region, int threads) {
    const cv::Rect inside = region & cv::Rect(0, 0, frame_bgr.cols, frame_bgr.rows);
    if (inside.empty()) return {};
    // frame_bgr(inside) is a view searched at scale 1.0, so boxes come back relative to the
    // region's corner and are shifted by its origin below.
    FoundFaces found = find_faces(models, frame_bgr(inside), 1.0, threads);
    for (auto& box : found.boxes) {
        box.left += inside.x;
        box.right += inside.x;
        box.top += inside.y;
        box.bottom += inside.y;
    }
    return found;
}

cv::Rect region_around(const std::vector<FaceDetection>& boxes, const cv::Size& frame) {
    cv::Rect region;
    for (const auto& b : boxes) {
        const int w = b.right - b.left, h = b.bottom - b.top;
        // Each box is tripled around its centre: a 100x80 box at (200,150) becomes 300x240
        // starting at (100,70).
        const cv::Rect grown(b.left - w, b.top - h, 3 * w, 3 * h);
        region = region.empty() ? grown : (region | grown);
    }
    return region & cv::Rect(0, 0, frame.width, frame.height);
}

MatchedFaces match_faces(const FoundFaces& faces, const FaceEngine* engine) {
    const auto start = std::chrono::steady_clock::now();
    MatchedFaces out;
    const std::vector<FaceMatch> matches =
        engine ? engine->match(faces.descriptors) : std::vector<FaceMatch>(faces.descriptors.size());
    for (std::size_t i = 0; i < faces.boxes.size(); ++i) {
        FaceDetection d = faces.boxes[i];
        const FaceMatch& m = matches[i];
        // Recognised only when the engine found a match under its threshold; every other face
        // keeps its descriptor in unknown.
        if (m.found && m.distance < engine->confidence_threshold) {
            d.status = "recognized";
            d.uid = m.uid;
            d.name = m.name;
            const double confidence = confidence_for(m.distance);
            // best keeps the highest confidence with its index into detections; on a tie the
            // earlier face stays.
            if (!out.best || confidence > out.best->confidence) out.best = BestFace{m.uid, m.name, confidence, i};
        } else {
            d.status = "unknown";
            out.unknown.push_back(faces.descriptors[i]);
        }
        out.detections.push_back(std::move(d));
    }
    out.multi_face = faces.boxes.size() > 1;
    out.match_ms = ms_since(start);
    return out;
}

std::vector<FaceDetection> displayed_detections(const MatchedFaces& matched) {
    std::vector<FaceDetection> shown = matched.detections;
    // With two or more faces every record shows as passive, recognised or not; matched is
    // untouched because shown is a copy.
    if (matched.multi_face)
        for (auto& d : shown) d.status = "passive";
    return shown;
}

std::optional<double> mouth_difference(const cv::Mat& current, const cv::Mat& previous, const FaceDetection& box) {
    // Any OpenCV error, such as a frame with a channel count BGR2GRAY rejects, yields no result
    // instead of propagating.
    try {
        const int h = box.bottom - box.top;
        // The strip starts 62 % down the box: a box from top 100 to bottom 200 compares rows 162
        // to 199, the bottom edge excluded.
        const int first_row = box.top + static_cast<int>(h * 0.62);
        if (first_row >= box.bottom || box.left >= box.right) return std::nullopt;
        auto cut = [&](const cv::Mat& frame) -> cv::Mat {
            // Cut like a slice: clipped to the frame.
            const cv::Rect region = cv::Rect(cv::Point(box.left, first_row), cv::Point(box.right, box.bottom)) &
                                    cv::Rect(0, 0, frame.cols, frame.rows);
            // A box wholly outside this frame gives an empty cut, and so no result.
            if (region.empty()) return {};
            cv::Mat grey;
            cv::cvtColor(frame(region), grey, cv::COLOR_BGR2GRAY);
            cv::Mat values;
            grey.convertTo(values, CV_64F);
            return values;
        };
        const cv::Mat a = cut(current), b = cut(previous);
        // Frames of different sizes can clip the strip differently; cuts of unequal size are not
        // compared.
        if (a.empty() || b.empty() || a.size() != b.size()) return std::nullopt;
        cv::Mat diff;
        cv::absdiff(a, b, diff);
        // One channel's mean: 0 for identical strips, at most 255.
        return cv::mean(diff)[0];
    } catch (const cv::Exception&) { return std::nullopt; }
}

}  // namespace tarn
