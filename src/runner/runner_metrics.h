#pragma once
// The run's figures for Prometheus: counted on the session's thread, read by
// the control's threads, one lock.
#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

// Buckets of a latency in seconds, cumulative when written.
class Histogram {
public:
    explicit Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)), counts_(bounds_.size(), 0) {}
    void observe(double value);
    // The lines of one histogram in the text format, `labels` inside {}.
    void write(std::string& out, const std::string& name, const std::string& labels) const;
    unsigned long long count() const { return count_; }

private:
    std::vector<double> bounds_;
    std::vector<unsigned long long> counts_;
    unsigned long long count_ = 0;
    double sum_ = 0;
};

class RunnerMetrics {
public:
    explicit RunnerMetrics(std::string stage_id);

    // A request of the stage's output was answered: `source` is detection,
    // manual or clear; the latency counts from the intent to the answer.
    void publication(const std::string& source, double latency_s);
    void refusal();
    void no_answer();
    void retry();
    void analysis(double duration_s);
    void service_failure();
    void set_detection_running(bool running);
    void set_service_up(bool up);
    // Every frame the camera delivers; the frame age is read at each scrape.
    void frame();

    // The newest frame's age; nothing before the first frame.
    std::optional<double> frame_age_s() const;
    // Frames in the last whole second.
    double fps();

    // The text format (version 0.0.4), with the process's own figures.
    std::string text() const;

private:
    const std::string labels_;
    mutable std::mutex mutex_;
    std::map<std::string, unsigned long long> publications_;
    Histogram publication_latency_;
    unsigned long long refusals_ = 0, no_answers_ = 0, retries_ = 0, service_failures_ = 0;
    unsigned long long analyses_ = 0;
    Histogram analysis_duration_;
    bool detection_running_ = false;
    bool service_up_ = true;
    unsigned long long frames_ = 0;
    std::chrono::steady_clock::time_point last_frame_{};
    // fps: the frames counted at the start of the current second
    std::chrono::steady_clock::time_point fps_since_ = std::chrono::steady_clock::now();
    unsigned long long fps_frames_ = 0;
    double fps_ = 0;
};

// The process's CPU time in seconds and resident memory in bytes; nothing
// where the system does not say.
struct ProcessFigures {
    double cpu_seconds = 0;
    double resident_bytes = 0;
    double start_time_seconds = 0;  // since the epoch
    double open_fds = 0;
};
std::optional<ProcessFigures> process_figures();

}  // namespace tarn
