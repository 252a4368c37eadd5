// tarn-bench analyse: the detection worker's analysis of frames against the
// plain sequence of dlib calls (FaceModels::plain_analysis), alternating
// frame by frame so that a change of machine speed touches both alike.
#include "bench.h"
#include "recognition/frame_analysis.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>

namespace tarn::bench {

using nlohmann::json;

namespace {

// CPU time of the whole process in milliseconds, summed over all its threads. The difference of
// two readings is the CPU cost of the step between them, including work that step hands to other
// threads.
double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The plain result's faces in full-frame pixels, as find_faces reports them.
std::vector<FaceDetection> full_frame_boxes(const FaceModels::PlainResult& plain, cv::Size frame, double scale) {
    // The plain analysis works on the frame scaled by `scale`, so its rectangles are clamped to
    // the scaled size and then divided back. For example, 1280x720 at 0.5 clamps to 640x360. The
    // cast truncates the divided value, and same_boxes compares the result exactly.
    const long w = std::lround(frame.width * scale), h = std::lround(frame.height * scale);
    std::vector<FaceDetection> out;
    for (const auto& r : plain.faces) {
        FaceDetection d;
        d.top = static_cast<int>(std::max<long>(r.top, 0) / scale);
        d.right = static_cast<int>(std::min<long>(r.right, w) / scale);
        d.bottom = static_cast<int>(std::min<long>(r.bottom, h) / scale);
        d.left = static_cast<int>(std::max<long>(r.left, 0) / scale);
        out.push_back(d);
    }
    return out;
}

// Exact and order-sensitive: the i-th box of each list must agree on every coordinate, so the same
// faces listed in another order count as a mismatch.
bool same_boxes(const std::vector<FaceDetection>& a, const std::vector<FaceDetection>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].top != b[i].top || a[i].right != b[i].right || a[i].bottom != b[i].bottom || a[i].left != b[i].left)
            return false;
    }
    return true;
}

}  // namespace

// Returns 2 when --frames or --gallery is missing, 1 when no frame can be read, 3 when a target is
// missed and 0 otherwise.
int analyse_command(const Args& args) {
    if (!args.has({"frames", "gallery"})) return 2;
    const double scale = args.number("scale").value_or(DEFAULT_DETECTION_SCALE);
    auto models = models_or_exit();
    const std::vector<cv::Mat> frames = read_frames(args.get("frames"));
    if (frames.empty()) {
        std::cerr << "no frames in " << args.get("frames").toStdString() << "\n";
        return 1;
    }
    const std::vector<SpeakerEncoding> gallery = gallery_encodings(*models, args.get("gallery"));
    // The engine is built while stdout is silenced, so its console lines stay out of the table.
    // Resetting the optional restores stdout before anything is printed.
    std::optional<QuietStdout> quiet(std::in_place);
    FaceEngine engine(gallery);
    quiet.reset();

    std::vector<double> total, detect, describe, match, plain, total_cpu, plain_cpu;
    int faces = 0, box_mismatches = 0;
    double max_diff = 0;
    // One warm-up pass of each, so first-touch costs are not measured.
    match_faces(find_faces(*models, frames[0], scale), &engine);
    engine.match(models->plain_analysis(frames[0], scale).descriptors);
    std::vector<cv::Mat> passes;
    // Each frame is analysed three times; a folder of 10 images therefore gives 30 samples in
    // every timing list.
    for (int pass = 0; pass < 3; ++pass) passes.insert(passes.end(), frames.begin(), frames.end());
    for (const auto& frame : passes) {
        // Each timed window wraps only its own analysis and match. The box and descriptor
        // comparisons below run after both windows have closed, so they add to neither figure.
        double cpu = process_cpu_ms();
        auto start = Clock::now();
        const FoundFaces found = find_faces(*models, frame, scale);
        const MatchedFaces matched = match_faces(found, &engine);
        total.push_back(ms_since(start));
        total_cpu.push_back(process_cpu_ms() - cpu);
        detect.push_back(found.detect_ms);
        describe.push_back(found.describe_ms);
        match.push_back(matched.match_ms);
        faces += static_cast<int>(found.boxes.size());

        cpu = process_cpu_ms();
        start = Clock::now();
        const FaceModels::PlainResult reference = models->plain_analysis(frame, scale);
        engine.match(reference.descriptors);
        plain.push_back(ms_since(start));
        plain_cpu.push_back(process_cpu_ms() - cpu);

        if (!same_boxes(found.boxes, full_frame_boxes(reference, frame.size(), scale))) ++box_mismatches;
        // Descriptors are paired by index up to the shorter list. Extra faces on either side
        // therefore show up only in box_mismatches, never in max_diff.
        for (std::size_t i = 0; i < found.descriptors.size() && i < reference.descriptors.size(); ++i)
            for (int k = 0; k < DESCRIPTOR_SIZE; ++k)
                max_diff = std::max(max_diff, std::abs(found.descriptors[i][k] - reference.descriptors[i][k]));
    }
    // A ratio of medians: 42 ms for the worker against 40 ms plain gives 1.05, and anything above
    // 1 means the worker is slower.
    const double ratio = median(total) / median(plain);
    std::printf("%-16s %10s\n", "frames", args.get("frames").toStdString().c_str());
    std::printf("%-16s %10dx%d\n", "size", frames[0].cols, frames[0].rows);
    std::printf("%-16s %10.2f\n", "scale", scale);
    std::printf("%-16s %10zu\n", "analyses", total.size());
    std::printf("%-16s %10.2f\n", "faces/frame", static_cast<double>(faces) / static_cast<double>(total.size()));
    std::printf("%-16s %10.2f\n", "median ms", median(total));
    std::printf("%-16s %10.2f\n", "p95 ms", percentile(total, 0.95));
    std::printf("%-16s %10.2f\n", "detect ms", median(detect));
    std::printf("%-16s %10.2f\n", "describe ms", median(describe));
    std::printf("%-16s %10.3f\n", "match ms", median(match));
    std::printf("%-16s %10.2f\n", "cpu ms", median(total_cpu));
    std::printf("%-16s %10.2f\n", "plain ms", median(plain));
    std::printf("%-16s %10.2f\n", "plain cpu ms", median(plain_cpu));
    std::printf("%-16s %10.3f\n", "ratio", ratio);
    std::printf("%-16s %10d\n", "box mismatches", box_mismatches);
    std::printf("%-16s %10.2g\n", "max desc. diff", max_diff);
    // The results count as the same only when every frame's boxes agree and no descriptor
    // component differs by more than 1e-4. report_target is called before `&& ok`, so every target
    // line prints even after an earlier miss.
    bool ok = report_target("same results as plain dlib", box_mismatches == 0 && max_diff <= 1e-4);
    if (const auto max_ratio = args.number("max-ratio"))
        ok = report_target("ratio to plain dlib", ratio <= *max_ratio) && ok;
    std::cout << json{{"analyses", total.size()},
                      {"scale", scale},
                      {"median_ms", round2(median(total))},
                      {"p95_ms", round2(percentile(total, 0.95))},
                      {"detect_ms", round2(median(detect))},
                      {"describe_ms", round2(median(describe))},
                      {"match_ms", round2(median(match))},
                      {"cpu_ms", round2(median(total_cpu))},
                      {"plain_ms", round2(median(plain))},
                      {"plain_cpu_ms", round2(median(plain_cpu))},
                      {"ratio", std::round(ratio * 1000.0) / 1000.0},
                      {"faces_per_frame", round2(static_cast<double>(faces) / static_cast<double>(total.size()))},
                      {"box_mismatches", box_mismatches},
                      {"max_descriptor_diff", max_diff},
                      {"width", frames[0].cols},
                      {"height", frames[0].rows}}
                     .dump()
              << std::endl;
    return ok ? 0 : 3;
}

}  // namespace tarn::bench
