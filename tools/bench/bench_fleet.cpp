// tarn-bench fleet: a day of many stages on one machine. N stage runners
// (tarn-stage, each a process of its own as systemd runs them) against one
// stand-in, each stage with its own speakers and its own video. The bench is
// every stage's camera: it serves each video as an MJPEG stream on loopback
// at the video's pace, so it knows which frame each stage had been sent at
// any moment, and reads every publication on that stage's video clock.
#include "bench.h"
#include "bench_runner.h"
#include "bench/stage_score.h"
#include "standin/demo_data.h"
#include "standin/standin_server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <set>
#include <thread>

namespace tarn::bench {

using json = nlohmann::ordered_json;

namespace {

// The frame rate of both the written videos and the camera streams, so a 3-second turn is 30
// frames.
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
    // For k = 1: count is 3, giving sophie 4 s, nobody 2 s, marie 5 s, julia 3 s, then sophie
    // again 3 s. For k = 0: anna 3 s, lena 4 s, anna 3 s.
    const int count = 2 + k % 3;
    std::vector<FleetTurn> turns;
    for (int i = 0; i < count; ++i) {
        turns.push_back({PEOPLE[(2 * k + i) % 5], 3.0 + (k + i) % 3});
        if (k % 2 == 1 && i == 0) turns.push_back({"", 2.0});
    }
    turns.push_back({turns.front().person, 3.0});
    return turns;
}

// The index k counts from 0, while stage ids and folder names count from 1; stage_dir must stay in
// step with this.
std::string stage_id(int k) { return "stage-" + std::to_string(k + 1); }

QString stage_dir(const QString& root, int k) { return root + "/stage-" + QString::number(k + 1); }

// Creates the stage folder if needed, then writes stage.avi and schedule.json. On failure it
// writes the reason into *error and returns false.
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
            // The face is scaled to the stage's height with its aspect kept. For k = 1 that is 400
            // px high, placed from x0 = 380 and swung sideways by up to 40 px by the sine.
            cv::resize(face, scaled, {height * face.cols / face.rows, height}, 0, 0, cv::INTER_AREA);
        }
        // Frames per turn truncate seconds times FPS. Schedule times count seconds from the start
        // of the video, and a turn with nobody on stage writes a null uid.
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
    // The schedule is written beside stage.avi as indented JSON, and fleet_command reads it back
    // through read_schedule.
    QFile file(stage_dir(root, k) + "/schedule.json");
    const std::string text = schedule.dump(2);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), static_cast<qint64>(text.size())) < 0) {
        *error = "cannot write " + file.fileName().toStdString();
        return false;
    }
    return true;
}

// Photos are keyed by their file's base name, so a name such as anna.jpg becomes anna, as PEOPLE
// and the turns expect. A photo that cannot be decoded gives an empty Mat.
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

// A stage of the fleet: who is on stage when, its camera, its runner.
struct FleetStage {
    std::vector<StageTurn> turns;
    std::shared_ptr<StreamClock> clock;
    std::unique_ptr<BenchRunner> runner;
};

}  // namespace

// Photos are decoded once for all stages. With only_missing, a stage is written only when either
// of its two files is absent. The first stage that fails stops the loop.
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
    // --stages must lie from 1 to 32. A fractional value is truncated by the cast, so 2.7 runs 2
    // stages.
    if (!stages_arg || *stages_arg < 1 || *stages_arg > 32) return 2;
    const int stages = static_cast<int>(*stages_arg);
    const std::string samples = args.get("samples", TARN_SAMPLES_DIR).toStdString();
    // Without --data, the videos go to a temporary folder that is removed when the command
    // returns, so every run writes them again. A given --data folder keeps them between runs.
    QTemporaryDir scratch;
    const QString data_dir = args.get("data", scratch.filePath("fleet"));
    const QString program = runner_program(args);
    if (program.isEmpty()) return 1;
    std::string error;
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
    std::vector<FleetStage> fleet(static_cast<std::size_t>(stages));
    // clocks holds the very StreamClock objects the stages hold. The cameras serve stage k from
    // index k, and scoring reads each stage's timeline from the same clock.
    std::vector<std::shared_ptr<StreamClock>> clocks;
    const std::string empty_jpeg = empty_stage_jpeg();
    for (int k = 0; k < stages; ++k) {
        FleetStage& f = fleet[static_cast<std::size_t>(k)];
        std::vector<std::string> jpegs = video_jpegs(stage_dir(data_dir, k) + "/stage.avi");
        if (jpegs.empty()) {
            std::cerr << "cannot read the video of " << stage_id(k) << "\n";
            return 1;
        }
        const auto turns = read_schedule(stage_dir(data_dir, k) + "/schedule.json", &error);
        if (!turns) {
            std::cerr << error << "\n";
            return 1;
        }
        f.turns = *turns;
        f.clock = std::make_shared<StreamClock>(std::move(jpegs), empty_jpeg, FLEET_FPS);
        clocks.push_back(f.clock);
    }
    MjpegServer cameras(clocks);
    if (cameras.port() <= 0) {
        std::cerr << "the cameras cannot bind a port\n";
        return 1;
    }

    // Holds only runners that have started, so a failed start stops just those already running.
    std::vector<BenchRunner*> runners;
    for (int k = 0; k < stages; ++k) {
        FleetStage& f = fleet[static_cast<std::size_t>(k)];
        const json config = {{"proxy_url", standin.url()},
                             {"event_id", "fleet-event"},
                             {"stage_id", stage_id(k)},
                             {"stage_name", "Bühne " + std::to_string(k + 1)},
                             {"camera", {{"url", cameras.url(k)}, {"name", "Kamera " + std::to_string(k + 1)}}}};
        f.runner = start_runner(program, stage_id(k), config, &error);
        if (!f.runner) {
            std::cerr << error << "\n";
            stop_runners(runners);
            return 1;
        }
        runners.push_back(f.runner.get());
    }
    // Used once every runner is up: it prints each runner's log tail, stops them all and returns
    // 1.
    auto fail = [&](const std::string& what) {
        std::cerr << what << "\n";
        for (const BenchRunner* r : runners) print_log_tail(*r);
        stop_runners(runners);
        return 1;
    };

    // Every stage has loaded its speakers and detects on the empty stage.
    if (!wait_until_detecting(runners, 5, &error)) return fail(error);

    double longest_s = 0;
    for (const auto& f : fleet) longest_s = std::max(longest_s, f.clock->seconds());
    // All clocks start at one shared moment half a second ahead, giving the cameras a common
    // start. Each runner's CPU time is taken here and again after playback.
    const auto go = Clock::now() + std::chrono::milliseconds(500);
    for (auto& f : fleet) {
        f.clock->go(go);
        f.runner->cpu0 = process_cpu_s(f.runner->process->processId());
    }
    const auto machine0 = machine_jiffies();
    const auto wall0 = Clock::now();
    // The video, and then the last turn's grace for its publications.
    std::this_thread::sleep_until(
        go + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(longest_s + 1.5)));
    const auto machine1 = machine_jiffies();
    const double wall_s = std::chrono::duration<double>(Clock::now() - wall0).count();
    for (auto& f : fleet) f.runner->cpu1 = process_cpu_s(f.runner->process->processId());
    // The machine's share is the growth of the pair's first count over the growth of its second,
    // times 100; it gives 0 when the second did not grow.
    const double machine_pct = machine1.second > machine0.second
                                   ? (machine1.first - machine0.first) / (machine1.second - machine0.second) * 100.0
                                   : 0;
    // A runner that stopped during playback makes every figure doubtful, so the whole run fails.
    for (const BenchRunner* r : runners) {
        if (r->process->state() == QProcess::NotRunning) return fail("a runner ended during the playback");
    }
    stop_runners(runners);

    const auto changes = standin.speaker_changes();
    json per_stage = json::array();
    std::vector<std::string> misses;
    const auto max_median = args.number("max-median-ms"), max_p95 = args.number("max-p95-ms");
    std::printf("%-9s %5s %4s %5s %6s %10s %8s %10s %7s\n", "stage", "turns", "hit", "wrong", "missed", "median ms",
                "p95 ms", "% of core", "lag %");
    double worst_lag = 0;
    for (int k = 0; k < stages; ++k) {
        const FleetStage& f = fleet[static_cast<std::size_t>(k)];
        std::vector<StagePublication> publications;
        // Only changes that name a speaker on this stage count. video_time places each change on
        // the stage's video timeline, and a change it cannot place is dropped.
        for (const auto& change : changes) {
            if (!change.speaker_uid || change.stage_id != stage_id(k)) continue;
            if (const auto t = f.clock->video_time(change.at)) publications.push_back({*t, *change.speaker_uid});
        }
        const StageScore score = score_stage(f.turns, publications);
        const double med = median(score.latencies_ms), p95 = percentile(score.latencies_ms, 0.95);
        // CPU seconds over wall seconds: 4.5 s during 30 s of wall time is 15 % of one core.
        const double core_pct = (f.runner->cpu1 - f.runner->cpu0) / wall_s * 100.0;
        const double lag = f.clock->lag_pct();
        worst_lag = std::max(worst_lag, lag);
        std::printf("%-9s %5d %4d %5d %6d %10.0f %8.0f %10.1f %7.1f\n", stage_id(k).c_str(), score.turns, score.hit,
                    score.wrong, score.missed, med, p95, core_pct, lag);
        per_stage.push_back({{"stage", stage_id(k)},
                             {"turns", score.turns},
                             {"hit", score.hit},
                             {"wrong", score.wrong},
                             {"missed", score.missed},
                             {"latency_ms", {{"median", std::lround(med)}, {"p95", std::lround(p95)}}},
                             {"runner_core_pct", round2(core_pct)},
                             {"lag_pct", round2(lag)}});
        const std::string name = stage_id(k) + ": ";
        if (score.hit < score.turns) misses.push_back(name + std::to_string(score.missed) + " turn(s) missed");
        if (score.wrong > 0) misses.push_back(name + std::to_string(score.wrong) + " wrong publication(s)");
        if (max_median && med > *max_median) misses.push_back(name + "latency median above the bound");
        if (max_p95 && p95 > *max_p95) misses.push_back(name + "latency p95 above the bound");
    }
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    std::printf("%-22s %10.1f (of %ld cores)\n", "machine CPU %", machine_pct, cores);
    // A lag above 5 % only warns and leaves the exit code alone.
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
    // Without --max-median-ms or --max-p95-ms the run exits 0 even with missed or wrong turns.
    // With either bound given, any recorded miss, turns included, makes it exit 1.
    if (!max_median && !max_p95) return 0;
    for (const auto& miss : misses) std::cerr << "target missed: " << miss << "\n";
    return misses.empty() ? 0 : 1;
}

}  // namespace tarn::bench
