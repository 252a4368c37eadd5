// tarn-bench fleet: a day of many stages on one machine. N stage runners
// (tarn-stage, each a process of its own as systemd runs them) against one
// stand-in, each stage with its own speakers and its own video. The bench is
// every stage's camera: it serves each video as an MJPEG stream on loopback
// at the video's pace, so it knows which frame each stage had been sent at
// any moment, and reads every publication on that stage's video clock.
#include "bench.h"
#include "bench/stage_score.h"
#include "standin/demo_data.h"
#include "standin/standin_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarn::bench {

using json = nlohmann::ordered_json;

namespace {

constexpr double FLEET_FPS = 10;
const char* const PEOPLE[] = {"anna", "lena", "sophie", "marie", "julia"};

struct FleetTurn {
    std::string person;  // empty: nobody on stage
    double seconds = 0;
};

// Stage k's own play: two to four of the demo speakers, each stage starting
// with another, turns of three to five seconds, on every other stage a
// moment with nobody, and the first speaker back at the end.
std::vector<FleetTurn> fleet_turns(int k) {
    const int count = 2 + k % 3;
    std::vector<FleetTurn> turns;
    for (int i = 0; i < count; ++i) {
        turns.push_back({PEOPLE[(2 * k + i) % 5], 3.0 + (k + i) % 3});
        if (k % 2 == 1 && i == 0) turns.push_back({"", 2.0});
    }
    turns.push_back({turns.front().person, 3.0});
    return turns;
}

std::string stage_id(int k) { return "stage-" + std::to_string(k + 1); }

QString stage_dir(const QString& root, int k) { return root + "/stage-" + QString::number(k + 1); }

bool write_fleet_stage(const QString& root, int k, const std::map<std::string, cv::Mat>& people, std::string* error) {
    QDir().mkpath(stage_dir(root, k));
    const cv::Size size(1280, 720);
    const std::string video = (stage_dir(root, k) + "/stage.avi").toStdString();
    cv::VideoWriter writer(video, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), FLEET_FPS, size);
    if (!writer.isOpened()) {
        *error = "cannot write " + video;
        return false;
    }
    // Each stage frames its speakers a little differently.
    const int height = 380 + 20 * (k % 3), x0 = 330 + 50 * (k % 4);
    json schedule = json::array();
    double t = 0;
    for (const auto& turn : fleet_turns(k)) {
        cv::Mat scaled;
        if (!turn.person.empty()) {
            const cv::Mat& face = people.at(turn.person);
            cv::resize(face, scaled, {height * face.cols / face.rows, height}, 0, 0, cv::INTER_AREA);
        }
        const int frames = static_cast<int>(turn.seconds * FLEET_FPS);
        for (int i = 0; i < frames; ++i) {
            cv::Mat frame(size, CV_8UC3, cv::Scalar(58, 46, 40));
            cv::rectangle(frame, {0, 600}, {1280, 720}, cv::Scalar(30, 24, 22), cv::FILLED);
            if (!scaled.empty()) {
                const int x = x0 + static_cast<int>(40 * std::sin(i / 8.0));
                scaled.copyTo(frame(cv::Rect(x, 120, scaled.cols, scaled.rows)));
            }
            writer.write(frame);
        }
        schedule.push_back({{"start_s", t},
                            {"end_s", t + turn.seconds},
                            {"uid", turn.person.empty() ? json(nullptr) : json("spk-" + turn.person)}});
        t += turn.seconds;
    }
    QFile file(stage_dir(root, k) + "/schedule.json");
    const std::string text = schedule.dump(2);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), static_cast<qint64>(text.size())) < 0) {
        *error = "cannot write " + file.fileName().toStdString();
        return false;
    }
    return true;
}

std::map<std::string, cv::Mat> demo_people(const std::map<std::string, std::string>& photos) {
    std::map<std::string, cv::Mat> people;
    for (const auto& [name, bytes] : photos) {
        people[QFileInfo(QString::fromStdString(name)).completeBaseName().toStdString()] =
            cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()), cv::IMREAD_COLOR);
    }
    return people;
}

// One event with a stage per runner, each stage's item with its own speakers.
json fleet_fixture(int stages) {
    json data = standin::demo_fixture();
    json list = json::array();
    json programs = json::object(), current = json::object();
    for (int k = 0; k < stages; ++k) {
        json speakers = json::array();
        std::set<std::string> seen;
        for (const auto& turn : fleet_turns(k)) {
            if (!turn.person.empty() && seen.insert(turn.person).second) speakers.push_back("spk-" + turn.person);
        }
        const std::string program = "prog-fleet-" + std::to_string(k + 1);
        list.push_back({{"uid", stage_id(k)}, {"name", "Bühne " + std::to_string(k + 1)}});
        programs[program] = {
            {"uid", program}, {"Program_name_public", "Vortrag " + std::to_string(k + 1)}, {"Speakers", speakers}};
        current[stage_id(k)] = program;
    }
    data["events"] = {{"fleet-event", {{"uid", "fleet-event"}, {"Event_Title", "Flotte"}}}};
    data["stages"] = {{"fleet-event", list}};
    data["programs"] = programs;
    data["current_programs"] = current;
    return data;
}

// A stage's camera as the bench plays it: an empty stage until the bench
// says go, then the video once at its pace, then the empty stage again.
// Every frame sent is noted, so that a moment on the wall clock can be read
// on the video's.
class StreamClock {
public:
    StreamClock(std::vector<std::string> jpegs, std::string empty)
        : jpegs_(std::move(jpegs)), empty_(std::move(empty)) {}

    void go(Clock::time_point at) {
        std::lock_guard<std::mutex> lock(mutex_);
        go_ = at;
    }
    // The frame due now and when the next one is due; nothing ends the
    // stream.
    std::pair<const std::string*, Clock::time_point> due(long long& last_sent) {
        const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / FLEET_FPS));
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
    void sent(long long frame) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sends_.empty() || sends_.back().second < frame) sends_.emplace_back(Clock::now(), frame);
    }
    std::optional<double> video_time(Clock::time_point at) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::upper_bound(sends_.begin(), sends_.end(), at,
                                   [](Clock::time_point t, const auto& send) { return t < send.first; });
        if (it == sends_.begin()) return std::nullopt;
        const auto& [sent_at, frame] = *std::prev(it);
        return static_cast<double>(frame) / FLEET_FPS + std::chrono::duration<double>(at - sent_at).count();
    }
    // How much longer than the video the sending took, in percent.
    double lag_pct() const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sends_.size() < 2) return 0;
        const double wall = std::chrono::duration<double>(sends_.back().first - sends_.front().first).count();
        const double video = static_cast<double>(sends_.back().second - sends_.front().second) / FLEET_FPS;
        return video > 0 ? (wall - video) / video * 100.0 : 0;
    }
    double seconds() const { return static_cast<double>(jpegs_.size()) / FLEET_FPS; }

private:
    const std::vector<std::string> jpegs_;
    const std::string empty_;
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> go_;
    std::vector<std::pair<Clock::time_point, long long>> sends_;
};

// Serves /stage-K.mjpg for every clock, multipart JPEG as IP cameras send it.
class MjpegServer {
public:
    explicit MjpegServer(std::vector<std::shared_ptr<StreamClock>> clocks) : clocks_(std::move(clocks)) {
        const int threads = static_cast<int>(clocks_.size()) * 3 + 4;
        server_.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
        server_.Get(R"(/stage-(\d+)\.mjpg)", [this](const httplib::Request& req, httplib::Response& res) {
            const std::size_t k = std::stoul(req.matches[1].str()) - 1;
            if (k >= clocks_.size()) {
                res.status = 404;
                return;
            }
            auto clock = clocks_[k];
            auto last = std::make_shared<long long>(-1);
            res.set_chunked_content_provider(
                "multipart/x-mixed-replace;boundary=tarnframe", [this, clock, last](size_t, httplib::DataSink& sink) {
                    if (stopping_) return false;
                    const auto [jpeg, next] = clock->due(*last);
                    if (jpeg) {
                        const std::string head = "--tarnframe\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                                 std::to_string(jpeg->size()) + "\r\n\r\n";
                        if (!sink.write(head.data(), head.size()) || !sink.write(jpeg->data(), jpeg->size()) ||
                            !sink.write("\r\n", 2))
                            return false;
                        if (*last >= 0) clock->sent(*last);
                    }
                    std::this_thread::sleep_until(next);
                    return !stopping_;
                });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~MjpegServer() {
        stopping_ = true;
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }

private:
    std::vector<std::shared_ptr<StreamClock>> clocks_;
    httplib::Server server_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    int port_ = -1;
};

// Busy and total jiffies of the whole machine, from /proc/stat.
std::pair<double, double> machine_jiffies() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    const double busy = user + nice + system + irq + softirq + steal;
    return {busy, busy + idle + iowait};
}

// A process's user and system time in seconds.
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

json runner_status(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    client.set_read_timeout(2);
    auto answer = client.Get("/status");
    if (!answer || answer->status != 200) return json();
    return json::parse(answer->body, nullptr, false);
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

struct FleetRunner {
    int stage = 0;
    int control_port = 0;
    std::vector<StageTurn> turns;
    std::shared_ptr<StreamClock> clock;
    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<QProcess> process;
    QString log;
    double cpu0 = 0, cpu1 = 0;
};

void print_log_tail(const FleetRunner& r) {
    QFile file(r.log);
    if (!file.open(QIODevice::ReadOnly)) return;
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    std::cerr << "  " << stage_id(r.stage) << ":\n";
    for (qsizetype i = std::max<qsizetype>(0, lines.size() - 8); i < lines.size(); ++i)
        std::cerr << "    " << lines[i].toStdString() << "\n";
}

}  // namespace

bool write_fleet_data(const QString& dir, int stages, const std::string& samples, bool only_missing,
                      std::string* error) {
    const auto photos = standin::demo_photos(samples, error);
    if (photos.empty()) return false;
    const auto people = demo_people(photos);
    for (int k = 0; k < stages; ++k) {
        if (only_missing && QFileInfo::exists(stage_dir(dir, k) + "/stage.avi") &&
            QFileInfo::exists(stage_dir(dir, k) + "/schedule.json"))
            continue;
        if (!write_fleet_stage(dir, k, people, error)) return false;
    }
    return true;
}

int fleet_command(const Args& args) {
    const auto stages_arg = args.number("stages");
    if (!stages_arg || *stages_arg < 1 || *stages_arg > 32) return 2;
    const int stages = static_cast<int>(*stages_arg);
    const std::string samples = args.get("samples", TARN_SAMPLES_DIR).toStdString();
    QTemporaryDir scratch;
    const QString data_dir = args.get("data", scratch.filePath("fleet"));
    const QString runner_program = args.get("runner", QCoreApplication::applicationDirPath() + "/tarn-stage");
    std::string error;
    if (!QFileInfo(runner_program).isExecutable()) {
        std::cerr << "no stage runner at " << runner_program.toStdString() << " (--runner PATH)\n";
        return 1;
    }
    if (!write_fleet_data(data_dir, stages, samples, true, &error)) {
        std::cerr << error << "\n";
        return 1;
    }
    const auto photos = standin::demo_photos(samples, &error);
    if (photos.empty()) {
        std::cerr << error << "\n";
        return 1;
    }
    standin::StandinServer standin(fleet_fixture(stages));
    for (const auto& [name, bytes] : photos) standin.add_photo(name, bytes);
    if (standin.start() < 0) {
        std::cerr << "the stand-in cannot bind a port\n";
        return 1;
    }

    // Every stage's video as the JPEGs a camera would send.
    std::vector<FleetRunner> runners(static_cast<std::size_t>(stages));
    std::vector<std::shared_ptr<StreamClock>> clocks;
    std::string empty_jpeg;
    {
        cv::Mat empty(720, 1280, CV_8UC3, cv::Scalar(58, 46, 40));
        cv::rectangle(empty, {0, 600}, {1280, 720}, cv::Scalar(30, 24, 22), cv::FILLED);
        std::vector<uchar> bytes;
        cv::imencode(".jpg", empty, bytes, {cv::IMWRITE_JPEG_QUALITY, 85});
        empty_jpeg.assign(bytes.begin(), bytes.end());
    }
    for (int k = 0; k < stages; ++k) {
        FleetRunner& r = runners[static_cast<std::size_t>(k)];
        r.stage = k;
        std::vector<std::string> jpegs;
        for (const cv::Mat& frame : read_frames(stage_dir(data_dir, k) + "/stage.avi")) {
            std::vector<uchar> bytes;
            cv::imencode(".jpg", frame, bytes, {cv::IMWRITE_JPEG_QUALITY, 85});
            jpegs.emplace_back(bytes.begin(), bytes.end());
        }
        if (jpegs.empty()) {
            std::cerr << "cannot read the video of " << stage_id(k) << "\n";
            return 1;
        }
        QFile schedule(stage_dir(data_dir, k) + "/schedule.json");
        const json spans =
            schedule.open(QIODevice::ReadOnly) ? json::parse(schedule.readAll().toStdString(), nullptr, false) : json();
        if (!spans.is_array()) {
            std::cerr << "cannot read the schedule of " << stage_id(k) << "\n";
            return 1;
        }
        for (const auto& span : spans) {
            StageTurn turn{span.value("start_s", 0.0), span.value("end_s", 0.0), std::nullopt};
            if (span["uid"].is_string()) turn.uid = span["uid"].get<std::string>();
            r.turns.push_back(turn);
        }
        r.clock = std::make_shared<StreamClock>(std::move(jpegs), empty_jpeg);
        clocks.push_back(r.clock);
    }
    MjpegServer cameras(clocks);
    if (cameras.port() <= 0) {
        std::cerr << "the cameras cannot bind a port\n";
        return 1;
    }

    const std::string token = "fleet-bench-token";
    for (auto& r : runners) {
        r.home = std::make_unique<QTemporaryDir>();
        r.control_port = free_port();
        const json config = {
            {"proxy_url", standin.url()},
            {"event_id", "fleet-event"},
            {"stage_id", stage_id(r.stage)},
            {"stage_name", "Bühne " + std::to_string(r.stage + 1)},
            {"camera",
             {{"url", "http://127.0.0.1:" + std::to_string(cameras.port()) + "/" + stage_id(r.stage) + ".mjpg"},
              {"name", "Kamera " + std::to_string(r.stage + 1)}}},
            {"control", {{"port", r.control_port}, {"token", token}}}};
        const QString file = r.home->filePath("stage.json");
        QFile out(file);
        const std::string text = config.dump(2);
        if (!out.open(QIODevice::WriteOnly) || out.write(text.data(), static_cast<qint64>(text.size())) < 0) {
            std::cerr << "cannot write " << file.toStdString() << "\n";
            return 1;
        }
        out.close();
        r.log = r.home->filePath("runner.log");
        r.process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", r.home->path());
        r.process->setProcessEnvironment(env);
        r.process->setProcessChannelMode(QProcess::MergedChannels);
        r.process->setStandardOutputFile(r.log);
        r.process->start(runner_program, {"--stage-config", file});
        if (!r.process->waitForStarted(10000)) {
            std::cerr << "the runner of " << stage_id(r.stage) << " did not start\n";
            return 1;
        }
    }
    auto stop_all = [&] {
        for (auto& r : runners) r.process->terminate();
        for (auto& r : runners) {
            if (!r.process->waitForFinished(10000)) r.process->kill();
        }
    };
    auto fail = [&](const std::string& what) {
        std::cerr << what << "\n";
        for (const auto& r : runners) print_log_tail(r);
        stop_all();
        return 1;
    };

    // Every stage has loaded its speakers and detects on the empty stage.
    const auto ready_by = Clock::now() + std::chrono::minutes(5);
    for (bool all = false; !all;) {
        if (Clock::now() > ready_by) return fail("not every runner got ready within 5 minutes");
        all = true;
        for (const auto& r : runners) {
            if (r.process->state() == QProcess::NotRunning) return fail("a runner ended: " + stage_id(r.stage));
            const json s = runner_status(r.control_port);
            all = all && s.is_object() && s["item"].value("phase", "") == "loaded" &&
                  s["detection"].value("phase", "") == "running";
        }
        if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    double longest_s = 0;
    for (const auto& r : runners) longest_s = std::max(longest_s, r.clock->seconds());
    const auto go = Clock::now() + std::chrono::milliseconds(500);
    for (auto& r : runners) {
        r.clock->go(go);
        r.cpu0 = process_cpu_s(r.process->processId());
    }
    const auto machine0 = machine_jiffies();
    const auto wall0 = Clock::now();
    // The video, and then the last turn's grace for its publications.
    std::this_thread::sleep_until(
        go + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(longest_s + 1.5)));
    const auto machine1 = machine_jiffies();
    const double wall_s = std::chrono::duration<double>(Clock::now() - wall0).count();
    for (auto& r : runners) r.cpu1 = process_cpu_s(r.process->processId());
    const double machine_pct = machine1.second > machine0.second
                                   ? (machine1.first - machine0.first) / (machine1.second - machine0.second) * 100.0
                                   : 0;
    bool all_running = true;
    for (const auto& r : runners) all_running = all_running && r.process->state() != QProcess::NotRunning;
    if (!all_running) return fail("a runner ended during the playback");
    stop_all();

    const auto changes = standin.speaker_changes();
    json per_stage = json::array();
    std::vector<std::string> misses;
    const auto max_median = args.number("max-median-ms"), max_p95 = args.number("max-p95-ms");
    std::printf("%-9s %5s %4s %5s %6s %10s %8s %10s %7s\n", "stage", "turns", "hit", "wrong", "missed", "median ms",
                "p95 ms", "% of core", "lag %");
    double worst_lag = 0;
    for (const auto& r : runners) {
        std::vector<StagePublication> publications;
        for (const auto& change : changes) {
            if (!change.speaker_uid || change.stage_id != stage_id(r.stage)) continue;
            if (const auto t = r.clock->video_time(change.at)) publications.push_back({*t, *change.speaker_uid});
        }
        const StageScore score = score_stage(r.turns, publications);
        const double med = median(score.latencies_ms), p95 = percentile(score.latencies_ms, 0.95);
        const double core_pct = (r.cpu1 - r.cpu0) / wall_s * 100.0;
        const double lag = r.clock->lag_pct();
        worst_lag = std::max(worst_lag, lag);
        std::printf("%-9s %5d %4d %5d %6d %10.0f %8.0f %10.1f %7.1f\n", stage_id(r.stage).c_str(), score.turns,
                    score.hit, score.wrong, score.missed, med, p95, core_pct, lag);
        per_stage.push_back({{"stage", stage_id(r.stage)},
                             {"turns", score.turns},
                             {"hit", score.hit},
                             {"wrong", score.wrong},
                             {"missed", score.missed},
                             {"latency_ms", {{"median", std::lround(med)}, {"p95", std::lround(p95)}}},
                             {"runner_core_pct", round2(core_pct)},
                             {"lag_pct", round2(lag)}});
        const std::string name = stage_id(r.stage) + ": ";
        if (score.hit < score.turns) misses.push_back(name + std::to_string(score.missed) + " turn(s) missed");
        if (score.wrong > 0) misses.push_back(name + std::to_string(score.wrong) + " wrong publication(s)");
        if (max_median && med > *max_median) misses.push_back(name + "latency median above the bound");
        if (max_p95 && p95 > *max_p95) misses.push_back(name + "latency p95 above the bound");
    }
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    std::printf("%-22s %10.1f (of %ld cores)\n", "machine CPU %", machine_pct, cores);
    if (worst_lag > 5) {
        std::cerr << "a camera stream fell " << std::lround(worst_lag)
                  << " % behind real time: the machine is busy, and the figures say less\n";
    }
    std::cout << json{{"stages", stages},
                      {"per_stage", per_stage},
                      {"machine_cpu_pct", round2(machine_pct)},
                      {"cores", cores}}
                     .dump()
              << std::endl;
    if (!max_median && !max_p95) return 0;
    for (const auto& miss : misses) std::cerr << "target missed: " << miss << "\n";
    return misses.empty() ? 0 : 1;
}

}  // namespace tarn::bench
