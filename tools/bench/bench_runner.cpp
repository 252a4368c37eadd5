/*
 * Drives stage-runner processes for a bench and plays their cameras to them. A StreamClock
 * schedules one decoded video's JPEG frames against a go time; MjpegServer serves each clock as a
 * multipart stream, asks due() on every turn of a connection and reports each sent frame back, so
 * video_time can later map a wall-clock moment to seconds of that video. start_runner writes a
 * configuration into a temporary home and launches the process, wait_until_detecting polls each
 * runner's /status until it is ready, and stop_runners ends them. The remaining helpers read
 * schedule files and CPU time from /proc.
 */
#include "bench_runner.h"

#include "standin/standin_server.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unistd.h>

namespace tarn::bench {

namespace {

// Written into every runner's control configuration together with the chosen control port.
const char* const BENCH_TOKEN = "bench-runner-token";

std::string jpeg_of(const cv::Mat& frame) {
    std::vector<uchar> bytes;
    cv::imencode(".jpg", frame, bytes, {cv::IMWRITE_JPEG_QUALITY, 85});
    return {bytes.begin(), bytes.end()};
}

// Gives a null json when there is no answer, the status is not 200 or the body does not parse,
// since parse is called without exceptions; callers test is_object(). Connecting waits 1 s and
// reading 2 s at most.
nlohmann::json runner_status(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    client.set_read_timeout(2);
    auto answer = client.Get("/status");
    if (!answer || answer->status != 200) return nlohmann::json();
    return nlohmann::json::parse(answer->body, nullptr, false);
}

}  // namespace

StreamClock::StreamClock(std::vector<std::string> jpegs, std::string empty, double fps)
    : jpegs_(std::move(jpegs)), empty_(std::move(empty)), fps_(fps) {}

void StreamClock::go(Clock::time_point at) {
    std::lock_guard<std::mutex> lock(mutex_);
    go_ = at;
}

// The frame index is k = floor((now - go) / period): at 25 fps the period is 40 ms, so 130 ms
// after go gives k = 3 and the next frame is due at go + 160 ms. Before go, or past the last
// frame, the empty stage is due one period from now. When k equals last_sent, null is returned so
// that one connection never gets the same frame twice; last_sent belongs to the caller's
// connection.
std::pair<const std::string*, Clock::time_point> StreamClock::due(long long& last_sent) {
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / fps_));
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!go_ || now < *go_) return {&empty_, now + period};
    const auto k = static_cast<long long>((now - *go_) / period);
    if (k >= static_cast<long long>(jpegs_.size())) return {&empty_, now + period};
    const auto next = *go_ + period * (k + 1);
    if (k == last_sent) return {nullptr, next};
    last_sent = k;
    return {&jpegs_[static_cast<std::size_t>(k)], next};
}

// Only a frame above the last noted one is kept, so sends_ rises in both time and frame, which
// lets video_time search it; repeats and older frames are ignored.
void StreamClock::sent(long long frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sends_.empty() || sends_.back().second < frame) sends_.emplace_back(Clock::now(), frame);
}

// Uses the last send at or before `at` and adds the time since then to that frame's time: frame 50
// at 25 fps, sent 10 ms before `at`, gives 2.01 s. A moment before the first send has no video
// time.
std::optional<double> StreamClock::video_time(Clock::time_point at) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::upper_bound(sends_.begin(), sends_.end(), at,
                               [](Clock::time_point t, const auto& send) { return t < send.first; });
    if (it == sends_.begin()) return std::nullopt;
    const auto& [sent_at, frame] = *std::prev(it);
    return static_cast<double>(frame) / fps_ + std::chrono::duration<double>(at - sent_at).count();
}

// Compares the wall time between the first and last noted sends with the video time their frames
// span: 100 frames at 25 fps are 4 s of video, and taking 4.2 s gives 5 %. With fewer than two
// sends, or no video span, the result is 0.
double StreamClock::lag_pct() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sends_.size() < 2) return 0;
    const double wall = std::chrono::duration<double>(sends_.back().first - sends_.front().first).count();
    const double video = static_cast<double>(sends_.back().second - sends_.front().second) / fps_;
    return video > 0 ? (wall - video) / video * 100.0 : 0;
}

std::vector<std::string> video_jpegs(const QString& video) {
    std::vector<std::string> jpegs;
    for (const cv::Mat& frame : read_frames(video)) jpegs.push_back(jpeg_of(frame));
    return jpegs;
}

std::string empty_stage_jpeg() {
    cv::Mat empty(720, 1280, CV_8UC3, cv::Scalar(58, 46, 40));
    cv::rectangle(empty, {0, 600}, {1280, 720}, cv::Scalar(30, 24, 22), cv::FILLED);
    return jpeg_of(empty);
}

// Each streaming connection keeps a pool thread busy while its provider loops, so the pool gets
// three threads per clock plus four more.
MjpegServer::MjpegServer(std::vector<std::shared_ptr<StreamClock>> clocks) : clocks_(std::move(clocks)) {
    const int threads = static_cast<int>(clocks_.size()) * 3 + 4;
    server_.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    server_.Get(R"(/stage-(\d+)\.mjpg)", [this](const httplib::Request& req, httplib::Response& res) {
        // The path counts clocks from 1; "0" wraps to the largest size_t and so fails the bounds
        // check and gets a 404, like any number above the clock count.
        const std::size_t k = std::stoul(req.matches[1].str()) - 1;
        if (k >= clocks_.size()) {
            res.status = 404;
            return;
        }
        auto clock = clocks_[k];
        // Shared per connection so that each client keeps its own progress; -1 makes frame 0 count
        // as new.
        auto last = std::make_shared<long long>(-1);
        res.set_chunked_content_provider(
            "multipart/x-mixed-replace;boundary=tarnframe", [this, clock, last](size_t, httplib::DataSink& sink) {
                if (stopping_) return false;
                const auto [jpeg, next] = clock->due(*last);
                if (jpeg) {
                    const std::string head =
                        "--tarnframe\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg->size()) +
                        "\r\n\r\n";
                    if (!sink.write(head.data(), head.size()) || !sink.write(jpeg->data(), jpeg->size()) ||
                        !sink.write("\r\n", 2))
                        return false;
                    // Noted only after all three writes succeeded. After an empty-stage frame
                    // *last is unchanged, and sent() ignores the repeat.
                    if (*last >= 0) clock->sent(*last);
                }
                // Sleeps until the next frame is due; setting stopping_ ends the stream at this
                // check or at the next call.
                std::this_thread::sleep_until(next);
                return !stopping_;
            });
    });
    // The OS picks the port; the listening thread starts only when binding succeeded, otherwise
    // port() stays at zero or below.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
}

// stopping_ is set first so that running providers end their loops, then the server stops, then
// its thread is joined.
MjpegServer::~MjpegServer() {
    stopping_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string MjpegServer::url(int k) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/stage-" + std::to_string(k + 1) + ".mjpg";
}

QString runner_program(const Args& args) {
    // Without --runner, tarn-stage is looked for in the bench's own directory.
    const QString program = args.get("runner", QCoreApplication::applicationDirPath() + "/tarn-stage");
    if (QFileInfo(program).isExecutable()) return program;
    std::cerr << "no stage runner at " << program.toStdString() << " (--runner PATH)\n";
    return {};
}

std::unique_ptr<BenchRunner> start_runner(const QString& program, const std::string& name, nlohmann::json config,
                                          std::string* error) {
    auto r = std::make_unique<BenchRunner>();
    r->name = name;
    // The temporary directory serves as the runner's HOME and holds its configuration and log; it
    // is removed together with the BenchRunner.
    r->home = std::make_unique<QTemporaryDir>();
    // The port is chosen here and only written into the configuration; the runner binds it itself
    // later.
    r->control_port = standin::free_loopback_port();
    config["control"] = {{"port", r->control_port}, {"token", BENCH_TOKEN}};
    const QString file = r->home->filePath("stage.json");
    QFile out(file);
    const std::string text = config.dump(2);
    if (!out.open(QIODevice::WriteOnly) || out.write(text.data(), static_cast<qint64>(text.size())) < 0) {
        *error = "cannot write " + file.toStdString();
        return nullptr;
    }
    out.close();
    r->log = r->home->filePath("runner.log");
    r->process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", r->home->path());
    r->process->setProcessEnvironment(env);
    r->process->setProcessChannelMode(QProcess::MergedChannels);
    // Standard output and standard error go together into runner.log, which print_log_tail reads.
    r->process->setStandardOutputFile(r->log);
    r->process->start(program, {"--stage-config", file});
    if (!r->process->waitForStarted(10000)) {
        *error = "the runner of " + name + " did not start";
        return nullptr;
    }
    return r;
}

// Polls every runner's status every 500 ms. A runner that has ended fails the wait at once; the
// deadline is checked only after a full pass over all runners.
bool wait_until_detecting(const std::vector<BenchRunner*>& runners, int minutes, std::string* error) {
    const auto ready_by = Clock::now() + std::chrono::minutes(minutes);
    for (;;) {
        bool all = true;
        for (const BenchRunner* r : runners) {
            if (r->process->state() == QProcess::NotRunning) {
                *error = "a runner ended: " + r->name;
                return false;
            }
            const nlohmann::json s = runner_status(r->control_port);
            // Ready means the item's phase is "loaded" and the detection's phase is "running"; a
            // null status counts as not ready.
            all = all && s.is_object() && s["item"].value("phase", "") == "loaded" &&
                  s["detection"].value("phase", "") == "running";
        }
        if (all) return true;
        if (Clock::now() > ready_by) {
            *error = "not every runner got ready within " + std::to_string(minutes) + " minutes";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

void stop_runners(const std::vector<BenchRunner*>& runners) {
    // All runners are asked to terminate first so they shut down in parallel; each then gets up to
    // 10 s before it is killed.
    for (BenchRunner* r : runners) r->process->terminate();
    for (BenchRunner* r : runners) {
        if (!r->process->waitForFinished(10000)) r->process->kill();
    }
}

void print_log_tail(const BenchRunner& runner) {
    QFile file(runner.log);
    if (!file.open(QIODevice::ReadOnly)) return;
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    std::cerr << "  " << runner.name << ":\n";
    // Prints at most the last 8 non-empty lines.
    for (qsizetype i = std::max<qsizetype>(0, lines.size() - 8); i < lines.size(); ++i)
        std::cerr << "    " << lines[i].toStdString() << "\n";
}

std::optional<std::vector<StageTurn>> read_schedule(const QString& path, std::string* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = "cannot read " + path.toStdString();
        return std::nullopt;
    }
    // Parsed without exceptions: malformed text becomes a discarded value, which fails the
    // is_array check below.
    const nlohmann::json list = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
    if (!list.is_array()) {
        *error = path.toStdString() + " is not a JSON list";
        return std::nullopt;
    }
    std::vector<StageTurn> turns;
    for (const auto& item : list) {
        if (!item.is_object() || !item.contains("start_s") || !item["start_s"].is_number() || !item.contains("end_s") ||
            !item["end_s"].is_number()) {
            *error = "each span needs numbers start_s and end_s";
            return std::nullopt;
        }
        StageTurn turn{item["start_s"].get<double>(), item["end_s"].get<double>(), std::nullopt};
        // A uid that is missing, null or not a string leaves the turn with nobody on stage.
        if (item.contains("uid") && item["uid"].is_string()) turn.uid = item["uid"].get<std::string>();
        turns.push_back(turn);
    }
    return turns;
}

// The process name in /proc/PID/stat sits in parentheses and may contain spaces, so parsing starts
// after the last ')'. Counting from field 3 there, fields 14 and 15 are the user and system clock
// ticks, divided by ticks per second. An unreadable file gives 0.
double process_cpu_s(qint64 pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Reads the machine-wide "cpu" line of /proc/stat: busy adds user, nice, system, irq, softirq and
// steal, and the total adds idle and iowait to that.
std::pair<double, double> machine_jiffies() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    const double busy = user + nice + system + irq + softirq + steal;
    return {busy, busy + idle + iowait};
}

}  // namespace tarn::bench
