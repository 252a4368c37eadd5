/*
 * Shared helpers of the bench commands: timing and statistics over lists of samples, a guard that
 * silences stdout, reading frames and gallery photos from disk, and lookups in the parsed command
 * line. percentile sorts its own copy and interpolates, and median is percentile at one half, so
 * both leave the caller's list untouched. A QuietStdout must live exactly as long as the code
 * whose console lines are to be dropped, because its destructor is what points descriptor 1 back
 * at the original output. gallery_encodings and read_frames both rely on images_in, so they see
 * image files in name order.
 */
#include "bench.h"

#include <QDir>
#include <QFileInfo>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

namespace tarn::bench {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Linear interpolation between the two nearest ranks of the sorted copy. With 5 values and p =
// 0.95 the rank is 3.8, giving values[3] + 0.8 * (values[4] - values[3]). An empty list gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double rank = p * static_cast<double>(values.size() - 1);
    const auto lo = static_cast<std::size_t>(rank);
    const std::size_t hi = std::min(lo + 1, values.size() - 1);
    return values[lo] + (rank - static_cast<double>(lo)) * (values[hi] - values[lo]);
}

double median(const std::vector<double>& v) { return percentile(v, 0.5); }

// Flushing first sends text already buffered to the real output before descriptor 1 is pointed at
// /dev/null. The dup keeps the original descriptor for the destructor to restore.
QuietStdout::QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
}

// Flushing before dup2 sends whatever was buffered while quiet to /dev/null, not to the restored
// output.
QuietStdout::~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
}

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
    // A folder's images are read in name order, and a file that fails to decode adds an empty Mat.
    // Each video frame is cloned because read may refill the same buffer for the next frame.
    if (QFileInfo(path).isDir()) {
        for (const auto& file : images_in(path)) frames.push_back(cv::imread(file.toStdString(), cv::IMREAD_COLOR));
    } else {
        cv::VideoCapture video(path.toStdString());
        for (cv::Mat frame; video.read(frame);) frames.push_back(frame.clone());
    }
    return frames;
}

std::unique_ptr<FaceModels> models_or_exit() {
    const auto shared = FaceModels::shared();
    if (!shared) {
        std::cerr << "face models unavailable: " << shared.error() << "\n";
        std::exit(1);
    }
    return (*shared)->clone();
}

std::vector<SpeakerEncoding> gallery_encodings(FaceModels& models, const QString& dir) {
    std::vector<SpeakerEncoding> out;
    // Photos that fail to load or yield no descriptors are skipped. A loose photo is keyed by its
    // base name and a sub-folder's photos by the folder name, so all photos keyed by one person
    // merge into a single entry whose first two fields are both that person.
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

bool report_target(const char* what, bool met) {
    std::printf("target %-28s %s\n", what, met ? "met" : "MISSED");
    return met;
}

bool Args::has(std::initializer_list<const char*> keys) const {
    return std::all_of(keys.begin(), keys.end(), [&](const char* k) { return opt.count(k) > 0; });
}

std::optional<double> Args::number(const char* key) const {
    auto it = opt.find(key);
    if (it == opt.end()) return std::nullopt;
    return it->second.toDouble();
}

QString Args::get(const char* key, const QString& fallback) const {
    auto it = opt.find(key);
    return it == opt.end() ? fallback : it->second;
}

}  // namespace tarn::bench
