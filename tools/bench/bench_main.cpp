// tarn-bench: measures the recognition pipeline the worker and the speaker
// loader run, and evaluates recognition on labelled photos. Every command
// prints a table and, as its last line, one JSON object.
#include "demo_data.h"
#include "face_engine.h"
#include "frame_analysis.h"
#include "standin_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#ifndef TARN_SAMPLES_DIR
#define TARN_SAMPLES_DIR ""
#endif

using namespace tarn;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double rank = p * static_cast<double>(values.size() - 1);
    const auto lo = static_cast<std::size_t>(rank);
    const std::size_t hi = std::min(lo + 1, values.size() - 1);
    return values[lo] + (rank - static_cast<double>(lo)) * (values[hi] - values[lo]);
}

double median(const std::vector<double>& v) { return percentile(v, 0.5); }

// Keeps the pipeline's console lines out of the table.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

double round2(double v) { return std::round(v * 100.0) / 100.0; }

bool is_image(const QString& path) {
    static const QStringList ext = {"jpg", "jpeg", "png", "bmp", "webp"};
    return ext.contains(QFileInfo(path).suffix().toLower());
}

std::vector<QString> images_in(const QString& dir) {
    std::vector<QString> out;
    for (const auto& name : QDir(dir).entryList(QDir::Files, QDir::Name))
        if (is_image(name)) out.push_back(QDir(dir).filePath(name));
    return out;
}

std::vector<cv::Mat> read_frames(const QString& path) {
    std::vector<cv::Mat> frames;
    if (QFileInfo(path).isDir()) {
        for (const auto& file : images_in(path)) frames.push_back(cv::imread(file.toStdString(), cv::IMREAD_COLOR));
    } else {
        cv::VideoCapture video(path.toStdString());
        for (cv::Mat frame; video.read(frame);) frames.push_back(frame.clone());
    }
    return frames;
}

std::unique_ptr<FaceModels> models_or_exit() {
    std::string error;
    auto shared = FaceModels::shared(&error);
    if (!shared) {
        std::cerr << "face models unavailable: " << error << "\n";
        std::exit(1);
    }
    return shared->clone();
}

// A gallery folder holds one photo per speaker (named by the file) or one
// sub-folder of photos per speaker.
std::vector<SpeakerEncoding> gallery_encodings(FaceModels& models, const QString& dir) {
    std::vector<SpeakerEncoding> out;
    auto add = [&](const std::string& person, const QString& file) {
        const cv::Mat image = cv::imread(file.toStdString(), cv::IMREAD_COLOR);
        if (image.empty()) return;
        const auto descriptors = photo_descriptors(models, image);
        if (descriptors.empty()) return;
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.bubble_uid == person; });
        if (it == out.end()) out.push_back({person, person, "bench", descriptors});
        else it->encodings.insert(it->encodings.end(), descriptors.begin(), descriptors.end());
    };
    for (const auto& file : images_in(dir)) add(QFileInfo(file).completeBaseName().toStdString(), file);
    for (const auto& sub : QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        for (const auto& file : images_in(QDir(dir).filePath(sub))) add(sub.toStdString(), file);
    return out;
}

// Prints whether a target holds; false when it was given and missed.
bool report_target(const char* what, bool met) {
    std::printf("target %-28s %s\n", what, met ? "met" : "MISSED");
    return met;
}

int analyse(const QString& frames_path, const QString& gallery_dir, std::optional<double> max_overhead_pct) {
    auto models = models_or_exit();
    const std::vector<cv::Mat> frames = read_frames(frames_path);
    if (frames.empty()) {
        std::cerr << "no frames in " << frames_path.toStdString() << "\n";
        return 1;
    }
    std::vector<SpeakerEncoding> gallery = gallery_encodings(*models, gallery_dir);
    std::optional<QuietStdout> quiet(std::in_place);
    FaceEngine engine(gallery);
    quiet.reset();

    std::vector<double> total, detect, describe, match, raw;
    int faces = 0;
    // One warm-up pass so first-touch costs are not measured.
    match_faces(find_faces(*models, frames[0]), &engine);
    // Three passes, pipeline and raw calls alternating frame by frame, so a
    // change of machine speed touches both alike.
    std::vector<cv::Mat> passes;
    for (int pass = 0; pass < 3; ++pass) passes.insert(passes.end(), frames.begin(), frames.end());
    for (const auto& frame : passes) {
        const auto start = Clock::now();
        const FoundFaces found = find_faces(*models, frame);
        const MatchedFaces matched = match_faces(found, &engine);
        total.push_back(ms_since(start));
        detect.push_back(found.detect_ms);
        describe.push_back(found.describe_ms);
        match.push_back(matched.match_ms);
        faces += static_cast<int>(found.boxes.size());

        // The dlib calls alone, on an image prepared outside the clock.
        cv::Mat small, rgb;
        cv::resize(frame, small, cv::Size(), DETECTION_SCALE, DETECTION_SCALE);
        cv::cvtColor(small, rgb, cv::COLOR_BGR2RGB);
        const auto raw_start = Clock::now();
        std::vector<FaceShape> shapes;
        for (const auto& r : models->detect(rgb)) shapes.push_back(models->shape(rgb, r));
        models->describe(rgb, shapes);
        raw.push_back(ms_since(raw_start));
    }
    const double overhead = (median(total) / median(raw) - 1.0) * 100.0;
    std::printf("%-14s %10s\n", "frames", frames_path.toStdString().c_str());
    std::printf("%-14s %10dx%d\n", "size", frames[0].cols, frames[0].rows);
    std::printf("%-14s %10zu\n", "analyses", total.size());
    std::printf("%-14s %10.2f\n", "faces/frame", static_cast<double>(faces) / static_cast<double>(total.size()));
    std::printf("%-14s %10.2f\n", "median ms", median(total));
    std::printf("%-14s %10.2f\n", "p95 ms", percentile(total, 0.95));
    std::printf("%-14s %10.2f\n", "detect ms", median(detect));
    std::printf("%-14s %10.2f\n", "describe ms", median(describe));
    std::printf("%-14s %10.3f\n", "match ms", median(match));
    std::printf("%-14s %10.2f\n", "raw dlib ms", median(raw));
    std::printf("%-14s %9.1f%%\n", "overhead", overhead);
    std::cout << json{{"analyses", total.size()},        {"median_ms", round2(median(total))},
                      {"p95_ms", round2(percentile(total, 0.95))}, {"detect_ms", round2(median(detect))},
                      {"describe_ms", round2(median(describe))}, {"match_ms", round2(median(match))},
                      {"raw_ms", round2(median(raw))},       {"overhead_pct", round2(overhead)},
                      {"width", frames[0].cols},             {"height", frames[0].rows}}
                     .dump()
              << std::endl;
    return max_overhead_pct && !report_target("overhead", overhead <= *max_overhead_pct) ? 3 : 0;
}

int gallery(const QString& photos_dir, bool baseline, std::optional<double> min_speedup) {
    const std::vector<QString> files = images_in(photos_dir);
    if (files.empty()) {
        std::cerr << "no photos in " << photos_dir.toStdString() << "\n";
        return 1;
    }
    // The photos are served over loopback HTTP so the build runs its real
    // download path; the cache goes to a throw-away home folder.
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    standin::StandinServer server(json::object());
    std::vector<SpeakerRecord> records;
    for (std::size_t i = 0; i < files.size(); ++i) {
        QFile f(files[i]);
        f.open(QIODevice::ReadOnly);
        const std::string name = "p" + std::to_string(i) + ".jpg";
        server.add_photo(name, f.readAll().toStdString());
        records.push_back({{"uid", "uid-" + std::to_string(i)},
                           {"name", QFileInfo(files[i]).completeBaseName().toStdString()},
                           {"photo_url", name}});
    }
    server.start();
    for (auto& r : records) r["photo_url"] = server.origin() + "/photos/" + r["photo_url"].get<std::string>();
    {
        std::string error;
        if (!FaceModels::shared(&error)) {
            std::cerr << "face models unavailable: " << error << "\n";
            return 1;
        }
    }

    std::optional<QuietStdout> quiet(std::in_place);
    auto start = Clock::now();
    const auto cold = build_speaker_encodings(records, "bench-gallery");
    const double cold_ms = ms_since(start);
    start = Clock::now();
    const auto warm = build_speaker_encodings(records, "bench-gallery");
    const double warm_ms = ms_since(start);
    quiet.reset();

    json result = {{"photos", files.size()}, {"encoded", cold.size()}, {"cold_ms", round2(cold_ms)},
                   {"warm_ms", round2(warm_ms)}};
    std::printf("%-16s %10zu\n", "photos", files.size());
    std::printf("%-16s %10zu\n", "encoded", cold.size());
    std::printf("%-16s %10.1f\n", "cold ms", cold_ms);
    std::printf("%-16s %10.1f\n", "warm ms", warm_ms);
    if (baseline) {
        // Full-size detection, one photo after another.
        auto models = models_or_exit();
        start = Clock::now();
        std::size_t encoded = 0;
        for (const auto& file : files) {
            const cv::Mat bgr = cv::imread(file.toStdString(), cv::IMREAD_COLOR);
            cv::Mat rgb;
            cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
            std::vector<FaceShape> shapes;
            for (const auto& r : models->detect(rgb)) shapes.push_back(models->shape(rgb, r));
            encoded += !models->describe(rgb, shapes).empty();
        }
        const double baseline_ms = ms_since(start);
        std::printf("%-16s %10.1f\n", "full-size ms", baseline_ms);
        std::printf("%-16s %10zu\n", "full-size enc.", encoded);
        std::printf("%-16s %10.2f\n", "speed-up", baseline_ms / cold_ms);
        result["baseline_ms"] = round2(baseline_ms);
        result["baseline_encoded"] = encoded;
        result["speedup"] = round2(baseline_ms / cold_ms);
        if (min_speedup &&
            !report_target("speed-up, same speakers", baseline_ms / cold_ms >= *min_speedup && encoded == cold.size())) {
            std::cout << result.dump() << std::endl;
            return 3;
        }
    }
    std::cout << result.dump() << std::endl;
    return 0;
}

int eval(const QString& gallery_dir, const QString& probes_dir) {
    auto models = models_or_exit();
    const auto encodings = gallery_encodings(*models, gallery_dir);
    std::optional<QuietStdout> quiet(std::in_place);
    FaceEngine engine(encodings);
    quiet.reset();
    int probes = 0, detected = 0, correct = 0, wrong = 0, unknown = 0;
    std::printf("%-24s %-16s %-16s %8s\n", "probe", "person", "best", "distance");
    for (const auto& person : QDir(probes_dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        for (const auto& file : images_in(QDir(probes_dir).filePath(person))) {
            ++probes;
            const cv::Mat frame = cv::imread(file.toStdString(), cv::IMREAD_COLOR);
            const FoundFaces found = find_faces(*models, frame);
            if (found.boxes.empty()) {
                std::printf("%-24s %-16s %-16s %8s\n", QFileInfo(file).fileName().toStdString().c_str(),
                            person.toStdString().c_str(), "(no face)", "");
                continue;
            }
            ++detected;
            // Judged on the face nearest to the gallery, at the engine's threshold.
            const auto matches = engine.match(found.descriptors);
            const auto best = std::min_element(matches.begin(), matches.end(),
                                               [](const auto& a, const auto& b) { return a.distance < b.distance; });
            const bool accepted = best->found && best->distance < engine.confidence_threshold;
            if (!accepted) ++unknown;
            else if (best->uid == person.toStdString()) ++correct;
            else ++wrong;
            std::printf("%-24s %-16s %-16s %8.3f\n", QFileInfo(file).fileName().toStdString().c_str(),
                        person.toStdString().c_str(), accepted ? best->uid.c_str() : "(unknown)", best->distance);
        }
    }
    std::cout << json{{"probes", probes}, {"detected", detected}, {"correct", correct}, {"wrong", wrong},
                      {"unknown", unknown}}
                     .dump()
              << std::endl;
    return 0;
}

// Standard data for 'make bench', composed from the demo portraits.
int make_data(const QString& out, const std::string& samples) {
    std::string error;
    const auto photos = standin::demo_photos(samples, &error);
    if (photos.empty()) {
        std::cerr << error << "\n";
        return 1;
    }
    std::map<std::string, cv::Mat> people;
    for (const auto& [name, bytes] : photos) {
        people[QFileInfo(QString::fromStdString(name)).completeBaseName().toStdString()] =
            cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()), cv::IMREAD_COLOR);
    }
    QDir root(out);
    for (const char* sub : {"frames720", "frames1080", "gallery", "portraits4k", "probes"}) root.mkpath(sub);
    auto place = [](cv::Mat& canvas, const cv::Mat& face, cv::Rect where) {
        cv::Mat scaled;
        cv::resize(face, scaled, where.size(), 0, 0, where.width < face.cols ? cv::INTER_AREA : cv::INTER_CUBIC);
        scaled.copyTo(canvas(where));
    };
    int k = 0;
    for (const auto& [person, face] : people) {
        cv::imwrite(root.filePath("gallery/" + QString::fromStdString(person) + ".jpg").toStdString(), face);
        root.mkpath("probes/" + QString::fromStdString(person));
        // Probes: the person on a stage frame at two sizes, and mirrored.
        for (int v = 0; v < 3; ++v) {
            cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(60, 55, 50));
            cv::Mat shown = face;
            if (v == 2) cv::flip(face, shown, 1);
            const int h = v == 1 ? 300 : 420;
            place(frame, shown, {200 + 150 * v, 720 - h - 40, h * face.cols / face.rows, h});
            cv::imwrite(root.filePath(QString("probes/%1/%2.jpg").arg(QString::fromStdString(person)).arg(v))
                            .toStdString(),
                        frame, {cv::IMWRITE_JPEG_QUALITY, 80});
        }
        // Frames with one face for the analysis timing.
        for (int v = 0; v < 4; ++v, ++k) {
            cv::Mat f720(720, 1280, CV_8UC3, cv::Scalar(60, 55, 50));
            place(f720, face, {300 + 120 * v, 200, 300 * face.cols / face.rows, 300});
            cv::imwrite(root.filePath(QString("frames720/%1.jpg").arg(k, 3, 10, QChar('0'))).toStdString(), f720);
            cv::Mat f1080(1080, 1920, CV_8UC3, cv::Scalar(60, 55, 50));
            place(f1080, face, {450 + 180 * v, 300, 450 * face.cols / face.rows, 450});
            cv::imwrite(root.filePath(QString("frames1080/%1.jpg").arg(k, 3, 10, QChar('0'))).toStdString(), f1080);
        }
        // Portraits of 4000x3000, four per person at different places and sizes.
        for (int v = 0; v < 4; ++v) {
            cv::Mat big(3000, 4000, CV_8UC3, cv::Scalar(200 - 20 * v, 190, 180));
            const int h = 1400 + 300 * v;
            place(big, face, {300 + 400 * v, (3000 - h) / 2, h * face.cols / face.rows, h});
            cv::imwrite(root.filePath(QString("portraits4k/%1-%2.jpg").arg(QString::fromStdString(person)).arg(v))
                            .toStdString(),
                        big, {cv::IMWRITE_JPEG_QUALITY, 90});
        }
    }
    std::cout << json{{"out", out.toStdString()}, {"people", people.size()}}.dump() << std::endl;
    return 0;
}

int usage() {
    std::cerr << "usage: tarn-bench analyse --frames PATH --gallery DIR [--max-overhead-pct N]\n"
                 "       tarn-bench gallery --photos DIR [--baseline [--min-speedup N]]\n"
                 "       tarn-bench eval --gallery DIR --probes DIR\n"
                 "       tarn-bench make-data --out DIR [--samples DIR]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) return usage();
    const std::string command = argv[1];
    std::map<std::string, QString> opt;
    bool baseline = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--baseline") baseline = true;
        else if (a.rfind("--", 0) == 0 && i + 1 < argc) opt[a.substr(2)] = QString::fromLocal8Bit(argv[++i]);
        else return usage();
    }
    auto has = [&](std::initializer_list<const char*> keys) {
        return std::all_of(keys.begin(), keys.end(), [&](const char* k) { return opt.count(k) > 0; });
    };
    auto number = [&](const char* key) -> std::optional<double> {
        if (!opt.count(key)) return std::nullopt;
        return opt[key].toDouble();
    };
    if (command == "analyse" && has({"frames", "gallery"})) {
        return analyse(opt["frames"], opt["gallery"], number("max-overhead-pct"));
    }
    if (command == "gallery" && has({"photos"})) return gallery(opt["photos"], baseline, number("min-speedup"));
    if (command == "eval" && has({"gallery", "probes"})) return eval(opt["gallery"], opt["probes"]);
    if (command == "make-data" && has({"out"})) {
        return make_data(opt["out"], opt.count("samples") ? opt["samples"].toStdString() : TARN_SAMPLES_DIR);
    }
    return usage();
}
