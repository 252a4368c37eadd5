#pragma once
// Shared helpers of tarn-bench; each command lives in a file of its own.
// Every command prints a table and, as its last line, one JSON object.
#include "recognition/face_engine.h"
#include "recognition/speaker_encodings.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <opencv2/core.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The demo samples of the source tree (set by the build).
#ifndef TARN_SAMPLES_DIR
#define TARN_SAMPLES_DIR ""
#endif

namespace tarn::bench {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start);
double percentile(std::vector<double> values, double p);
double median(const std::vector<double>& v);
double round2(double v);

// Keeps the pipeline's console lines out of the table.
class QuietStdout {
public:
    QuietStdout();
    ~QuietStdout();

private:
    int saved_;
};

bool is_image(const QString& path);
std::vector<QString> images_in(const QString& dir);
// The frames of a video file or of a folder of images.
std::vector<cv::Mat> read_frames(const QString& path);
std::unique_ptr<FaceModels> models_or_exit();
// A gallery folder holds one photo per speaker (named by the file) or one
// sub-folder of photos per speaker.
std::vector<SpeakerEncoding> gallery_encodings(FaceModels& models, const QString& dir);
// Prints whether a target holds; false when it was given and missed.
bool report_target(const char* what, bool met);

// The command line after the command: "--key value" pairs and flags.
struct Args {
    std::map<std::string, QString> opt;
    bool baseline = false;
    bool has(std::initializer_list<const char*> keys) const;
    std::optional<double> number(const char* key) const;
    QString get(const char* key, const QString& fallback = {}) const;
};

int analyse_command(const Args& args);
int gallery_command(const Args& args);
int eval_command(const Args& args);
int make_data_command(const Args& args);
int preview_command(const Args& args);
int stage_command(const Args& args);
int soak_command(const Args& args);
int fleet_command(const Args& args);

// The fleet's stage videos and schedules in dir/stage-K (K from 1), each
// stage with its own speakers; with only_missing, stages already written
// are kept.
bool write_fleet_data(const QString& dir, int stages, const std::string& samples, bool only_missing,
                      std::string* error);
int outputs_command(const Args& args);

// The stand-ins of the outputs' targets on loopback (and OBS when
// --obs-port names it), and the "outputs" list that names them.
class OutputPeers {
public:
    ~OutputPeers();
    nlohmann::ordered_json list;
    struct Impl;

private:
    OutputPeers();
    std::unique_ptr<Impl> impl_;
    friend std::unique_ptr<OutputPeers> start_output_peers(const Args& args, std::string* error);
    friend int outputs_command(const Args& args);
};
std::unique_ptr<OutputPeers> start_output_peers(const Args& args, std::string* error);

}  // namespace tarn::bench
