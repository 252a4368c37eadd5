// tarn-bench eval: recognition of labelled probe images (one sub-folder per
// person), as they are or scaled to given widths on a stage-sized frame.
#include "bench.h"
#include "recognition/frame_analysis.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace tarn::bench {

using nlohmann::json;

namespace {

// Counts per set of probes: detected counts probes with at least one face, and each detected probe
// adds to exactly one of correct, wrong and unknown.
struct Tally {
    int probes = 0, detected = 0, correct = 0, wrong = 0, unknown = 0;
    json to_json() const {
        return {
            {"probes", probes}, {"detected", detected}, {"correct", correct}, {"wrong", wrong}, {"unknown", unknown}};
    }
};

// The probe scaled to `width` pixels (aspect kept) in the middle of a grey
// 1280x720 frame.
cv::Mat on_stage(const cv::Mat& probe, int width) {
    // The probe keeps its aspect and is centred on the frame. A 400x500 probe at width 80 becomes
    // 80x100. Both sides are clamped to the frame so the target Rect always fits, and INTER_AREA
    // is used to shrink while INTER_CUBIC is used to enlarge.
    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128));
    width = std::clamp(width, 1, frame.cols);
    const int height = std::clamp(probe.rows * width / probe.cols, 1, frame.rows);
    cv::Mat scaled;
    cv::resize(probe, scaled, {width, height}, 0, 0, width < probe.cols ? cv::INTER_AREA : cv::INTER_CUBIC);
    scaled.copyTo(frame(cv::Rect((frame.cols - width) / 2, (frame.rows - height) / 2, width, height)));
    return frame;
}

}  // namespace

int eval_command(const Args& args) {
    if (!args.has({"gallery", "probes"})) return 2;
    const double scale = args.number("scale").value_or(DEFAULT_DETECTION_SCALE);
    std::vector<int> widths;
    // --probe-width takes a comma-separated list such as "40,60,80". Without it, each probe is
    // judged at its own size.
    for (const auto& w : args.get("probe-width").split(',', Qt::SkipEmptyParts)) widths.push_back(w.toInt());
    auto models = models_or_exit();
    const auto encodings = gallery_encodings(*models, args.get("gallery"));
    std::optional<QuietStdout> quiet(std::in_place);
    FaceEngine engine(encodings);
    quiet.reset();

    struct Probe {
        std::string person, file;
        cv::Mat image;
    };
    std::vector<Probe> probes;
    const QDir dir(args.get("probes"));
    // Only images inside a sub-folder of the probes folder are probes, and loose files there are
    // ignored. The sub-folder's name must equal the gallery uid for a recognition to count as
    // correct.
    for (const auto& person : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        for (const auto& file : images_in(dir.filePath(person)))
            probes.push_back({person.toStdString(), QFileInfo(file).fileName().toStdString(),
                              cv::imread(file.toStdString(), cv::IMREAD_COLOR)});

    // Judged on the face nearest to the gallery, at the engine's threshold.
    auto judge = [&](const Probe& probe, const cv::Mat& frame, Tally& tally, bool print) {
        ++tally.probes;
        const FoundFaces found = find_faces(*models, frame, scale);
        if (found.boxes.empty()) {
            if (print) std::printf("%-24s %-16s %-16s\n", probe.file.c_str(), probe.person.c_str(), "(no face)");
            return;
        }
        ++tally.detected;
        // Only the match with the smallest distance is judged, even when the frame holds several
        // faces. A match not found, or one at or above the engine's threshold, counts as unknown.
        const auto matches = engine.match(found.descriptors);
        const auto best = std::min_element(matches.begin(), matches.end(),
                                           [](const auto& a, const auto& b) { return a.distance < b.distance; });
        const bool accepted = best->found && best->distance < engine.confidence_threshold;
        if (!accepted) ++tally.unknown;
        else if (best->uid == probe.person) ++tally.correct;
        else ++tally.wrong;
        if (print)
            std::printf("%-24s %-16s %-16s %8.3f\n", probe.file.c_str(), probe.person.c_str(),
                        accepted ? best->uid.c_str() : "(unknown)", best->distance);
    };

    // Without widths there is one table row per probe and a single tally. With widths, every probe
    // is judged again for each width, and each width prints one summary row.
    if (widths.empty()) {
        Tally tally;
        std::printf("%-24s %-16s %-16s %8s\n", "probe", "person", "best", "distance");
        for (const auto& p : probes) judge(p, p.image, tally, true);
        json out = tally.to_json();
        out["scale"] = scale;
        std::cout << out.dump() << std::endl;
        return 0;
    }
    std::printf("scale %.2f, probes on a grey 1280x720 frame\n", scale);
    std::printf("%8s %8s %9s %8s %8s %8s\n", "width", "probes", "detected", "correct", "wrong", "unknown");
    json rows = json::array();
    for (int width : widths) {
        Tally tally;
        for (const auto& p : probes) judge(p, on_stage(p.image, width), tally, false);
        std::printf("%8d %8d %9d %8d %8d %8d\n", width, tally.probes, tally.detected, tally.correct, tally.wrong,
                    tally.unknown);
        json row = tally.to_json();
        row["width"] = width;
        rows.push_back(row);
    }
    std::cout << json{{"scale", scale}, {"widths", rows}}.dump() << std::endl;
    return 0;
}

}  // namespace tarn::bench
