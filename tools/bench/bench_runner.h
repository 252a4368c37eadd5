#pragma once
// Stage runners (tarn-stage) driven by a bench. The bench is each stage's
// camera: it serves each video as an MJPEG stream on loopback at the video's
// pace, an empty stage until it says go, so it knows which frame a stage had
// been sent at any moment and reads every publication on that stage's video
// clock. Each runner is a process of its own, as systemd runs them.
#include "bench.h"
#include "bench/stage_score.h"

#include <QProcess>
#include <QTemporaryDir>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn::bench {

// A stage's camera as the bench plays it: the empty stage until go, then the
// video once at its pace, then the empty stage again. Every frame sent is
// noted, so that a moment on the wall clock can be read on the video's.
class StreamClock {
public:
    StreamClock(std::vector<std::string> jpegs, std::string empty, double fps);

    void go(Clock::time_point at);
    // The frame due now (nothing when it was sent already) and when the next
    // one is due; nothing ends the stream.
    std::pair<const std::string*, Clock::time_point> due(long long& last_sent);
    void sent(long long frame);
    std::optional<double> video_time(Clock::time_point at) const;
    // How much longer than the video the sending took, in percent.
    double lag_pct() const;
    double seconds() const { return static_cast<double>(jpegs_.size()) / fps_; }

private:
    const std::vector<std::string> jpegs_;
    const std::string empty_;
    const double fps_;
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> go_;
    std::vector<std::pair<Clock::time_point, long long>> sends_;
};

// A video's frames as a camera sends them (JPEG); empty when unreadable.
std::vector<std::string> video_jpegs(const QString& video);
// The empty stage of the bench's videos, 1280x720, as JPEG.
std::string empty_stage_jpeg();

// Serves clock K (from 1) as /stage-K.mjpg, multipart JPEG as IP cameras
// send it.
class MjpegServer {
public:
    explicit MjpegServer(std::vector<std::shared_ptr<StreamClock>> clocks);
    ~MjpegServer();
    int port() const { return port_; }  // <= 0: not listening
    std::string url(int k) const;       // of clock k, from 0

private:
    std::vector<std::shared_ptr<StreamClock>> clocks_;
    httplib::Server server_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    int port_ = -1;
};

// One runner: its private home, its configuration, its log, its process.
struct BenchRunner {
    std::string name;
    int control_port = 0;
    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<QProcess> process;
    QString log;
    double cpu0 = 0, cpu1 = 0;  // its CPU seconds when the playback began and ended
};

// tarn-stage beside tarn-bench, or --runner PATH; empty, said on standard
// error, when it is not there.
QString runner_program(const Args& args);
// Starts the runner on `config` (the keys of a stage file) with its control
// on a free loopback port and the bench's token.
std::unique_ptr<BenchRunner> start_runner(const QString& program, const std::string& name, nlohmann::json config,
                                          std::string* error);
// Waits until every runner has loaded its item and detects; false, with
// *error set, when one ended or the minutes passed.
bool wait_until_detecting(const std::vector<BenchRunner*>& runners, int minutes, std::string* error);
void stop_runners(const std::vector<BenchRunner*>& runners);
// The newest lines of a runner's log, on standard error.
void print_log_tail(const BenchRunner& runner);

// A schedule file: a list of {"start_s", "end_s", "uid"} (uid null or
// absent: nobody on stage); nothing, with *error set, when unreadable.
std::optional<std::vector<StageTurn>> read_schedule(const QString& path, std::string* error);

// A process's user and system time in seconds.
double process_cpu_s(qint64 pid);
// Busy and total jiffies of the whole machine, from /proc/stat.
std::pair<double, double> machine_jiffies();

}  // namespace tarn::bench
