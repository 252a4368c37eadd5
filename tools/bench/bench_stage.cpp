// tarn-bench stage: the whole road of the operator loop. The real window runs
// offscreen against the stand-in loaded with a fixture, with a video as its
// camera; it loads the speakers, starts detection and plays the video once
// from its start. Every publication the stand-in receives is set against a
// schedule of who is on stage when.
#include "bench.h"
#include "bench_runner.h"
#include "bench/stage_score.h"
#include "bench_window.h"
#include "outputs/output_hub.h"
#include "session/timeline_export.h"

#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>
#include <thread>

namespace tarn::bench {

using json = nlohmann::ordered_json;

namespace {

// Where the video stands: nothing until the bench says go, then the file
// once from its first frame at its own pace, then nothing again. Every read
// is noted, so that a moment on the wall clock can be read on the video's.
struct Playback {
    std::atomic<bool> go{false};
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, long long>> reads;  // when each frame of the file was read

    void note(long long frame) {
        std::lock_guard<std::mutex> lock(mutex);
        reads.emplace_back(Clock::now(), frame);
    }
    // The moment `at` on the video's clock: the time of the frame read last
    // by then, plus how long ago it was read. Nothing before the first frame.
    std::optional<double> video_time(Clock::time_point at, double fps) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = std::upper_bound(reads.begin(), reads.end(), at,
                                   [](Clock::time_point t, const auto& read) { return t < read.first; });
        if (it == reads.begin()) return std::nullopt;
        const auto& [read_at, frame] = *std::prev(it);
        return static_cast<double>(frame) / fps + std::chrono::duration<double>(at - read_at).count();
    }
    // How much longer than the video's own time the playback took, in percent.
    double lag_pct(double fps) {
        std::lock_guard<std::mutex> lock(mutex);
        if (reads.size() < 2) return 0;
        const double wall = std::chrono::duration<double>(reads.back().first - reads.front().first).count();
        const double video = static_cast<double>(reads.back().second - reads.front().second) / fps;
        return video > 0 ? (wall - video) / video * 100.0 : 0;
    }
};

class PlayOnce : public Capture {
public:
    PlayOnce(std::shared_ptr<Capture> file, std::shared_ptr<Playback> playback)
        : file_(std::move(file)), playback_(std::move(playback)) {
        frames_ = static_cast<long long>(file_->get(cv::CAP_PROP_FRAME_COUNT));
        size_ = {static_cast<int>(file_->get(cv::CAP_PROP_FRAME_WIDTH)),
                 static_cast<int>(file_->get(cv::CAP_PROP_FRAME_HEIGHT))};
    }
    bool is_opened() const override { return file_->is_opened(); }
    bool read(cv::Mat& frame) override {
        if (!playback_->go || playback_->ended || read_ >= frames_) {
            // An empty stage in the video's size.
            frame = cv::Mat(size_.height > 0 ? size_ : cv::Size(1280, 720), CV_8UC3, cv::Scalar(58, 46, 40));
            return true;
        }
        playback_->started = true;
        const bool ok = file_->read(frame);
        playback_->note(read_);
        if (++read_ >= frames_) playback_->ended = true;
        return ok;
    }
    bool set(int property, double value) override { return file_->set(property, value); }
    double get(int property) const override { return file_->get(property); }
    void release() override { file_->release(); }

private:
    std::shared_ptr<Capture> file_;
    std::shared_ptr<Playback> playback_;
    long long frames_ = 0;
    long long read_ = 0;
    cv::Size size_;
};

double cpu_ms(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// What a stage's run gave, by the window or by a runner.
struct StageRun {
    std::vector<StagePublication> publications;  // on the video's clock
    double process_core_pct = 0;                 // over the playback's wall time
    double lag_pct = 0;
    // The window's
    std::vector<double> analyses;
    double gui_ms_per_frame = 0;
    std::vector<TargetRow> output_rows;
    // The runner's, from its metrics over the playback
    double analysis_mean_ms = 0;
};

// The window offscreen with the video as its camera: the operator loads the
// speakers and starts detection, then the video plays once.
std::optional<StageRun> run_by_window(const Args& args, const StagePlan& plan, standin::StandinServer& server,
                                      bool with_outputs, double fps, double video_s) {
    auto playback = std::make_shared<Playback>();
    const AppEnvironment env = bench_environment(
        [playback](std::shared_ptr<Capture> video) { return std::make_shared<PlayOnce>(std::move(video), playback); });

    std::optional<QuietStdout> quiet(std::in_place);
    TarnSpeakerApp window(env);
    window.show();
    // The start-up's event dialog is closed: the stored event is kept.
    DialogCloser closer;
    auto fail = [&](const char* what) -> std::optional<StageRun> {
        quiet.reset();
        std::cerr << what << "\n";
        for (const auto& line : window.log_widget->plain_lines()) std::cerr << "  " << line.toStdString() << "\n";
        return std::nullopt;
    };
    if (!run_until([&] { return log_has(window, "Event beibehalten"); }, 20000)) return fail("no start-up");
    if (!run_until([&] { return window.frames_shown() > 0; }, 20000)) return fail("no camera picture");
    window.load_btn->click();
    if (!run_until([&] { return log_has(window, "Face-Encodings bereit") || log_has(window, "[ERROR]"); }, 300000) ||
        !window.start_btn->isEnabled()) {
        return fail("the speakers did not load");
    }
    window.start_btn->click();
    run_for(300);

    const long long frames0 = window.frames_shown();
    const double gui0 = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    const double process0 = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
    const auto wall0 = Clock::now();
    playback->go = true;
    if (!run_until([&] { return playback->started.load(); }, 20000)) return fail("the video did not start");
    run_until([&] { return playback->ended.load(); }, static_cast<int>(video_s * 1000) + 30000);
    run_for(1500);  // publications of the last turn, within its grace
    StageRun run;
    const double gui_ms = cpu_ms(CLOCK_THREAD_CPUTIME_ID) - gui0;
    run.process_core_pct = (cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - process0) / ms_since(wall0) * 100.0;
    const long long shown = window.frames_shown() - frames0;
    run.gui_ms_per_frame = shown > 0 ? gui_ms / static_cast<double>(shown) : 0.0;
    run.analyses = window.analysis_times_ms();
    window.start_btn->click();
    if (with_outputs) {
        run_for(500);  // the last change, to every target
        run.output_rows = window.stage_session().output_targets()->rows();
    }
    if (args.has({"timeline"})) {
        const Result<void> written =
            write_export(args.get("timeline"),
                         timeline_csv(window.stage_session().timeline().segments(), QDateTime::currentDateTime()));
        if (!written) return fail(("timeline not written: " + written.error()).c_str());
    }
    window.close();
    quiet.reset();

    // Read on the video's clock: a machine that plays the video slower than
    // real time does not make later turns look late.
    for (const auto& change : server.speaker_changes()) {
        if (!change.speaker_uid || change.stage_id != plan.stage_id) continue;
        if (const auto t = playback->video_time(change.at, fps)) run.publications.push_back({*t, *change.speaker_uid});
    }
    run.lag_pct = playback->lag_pct(fps);
    return run;
}

// The sum and count of the runner's analysis durations, from its metrics.
std::pair<double, double> analysis_sum_count(int control_port) {
    httplib::Client client("127.0.0.1", control_port);
    client.set_read_timeout(2);
    const auto answer = client.Get("/metrics");
    double sum = 0, count = 0;
    if (!answer || answer->status != 200) return {sum, count};
    std::istringstream lines(answer->body);
    for (std::string line; std::getline(lines, line);) {
        const auto value = [&] { return std::stod(line.substr(line.rfind(' ') + 1)); };
        if (line.rfind("tarn_stage_analysis_duration_seconds_sum", 0) == 0) sum = value();
        if (line.rfind("tarn_stage_analysis_duration_seconds_count", 0) == 0) count = value();
    }
    return {sum, count};
}

// The stage as a headless runner (tarn-stage) runs it: the video as a
// network camera the bench serves, the runner loading and detecting on its
// own, the video played once when it detects.
std::optional<StageRun> run_by_runner(const Args& args, const StagePlan& plan, standin::StandinServer& server,
                                      double fps) {
    const QString program = runner_program(args);
    if (program.isEmpty()) return std::nullopt;
    std::vector<std::string> jpegs = video_jpegs(QString::fromStdString(plan.video));
    if (jpegs.empty()) {
        std::cerr << "cannot read the video " << plan.video << "\n";
        return std::nullopt;
    }
    auto clock = std::make_shared<StreamClock>(std::move(jpegs), empty_stage_jpeg(), fps);
    MjpegServer camera({clock});
    if (camera.port() <= 0) {
        std::cerr << "the camera cannot bind a port\n";
        return std::nullopt;
    }
    json config = {{"proxy_url", server.url()},
                   {"event_id", plan.event_id},
                   {"stage_id", plan.stage_id},
                   {"stage_name", plan.stage_name},
                   {"camera", {{"url", camera.url(0)}, {"name", "Bühne"}}}};
    for (const auto& [key, value] : plan.extra.items()) config[key] = value;
    std::string error;
    const std::unique_ptr<BenchRunner> runner = start_runner(program, plan.stage_id, config, &error);
    if (!runner) {
        std::cerr << error << "\n";
        return std::nullopt;
    }
    const std::vector<BenchRunner*> runners = {runner.get()};
    if (!wait_until_detecting(runners, 5, &error)) {
        std::cerr << error << "\n";
        print_log_tail(*runner);
        stop_runners(runners);
        return std::nullopt;
    }
    const auto go = Clock::now() + std::chrono::milliseconds(500);
    clock->go(go);
    const auto [sum0, count0] = analysis_sum_count(runner->control_port);
    runner->cpu0 = process_cpu_s(runner->process->processId());
    const auto wall0 = Clock::now();
    // The video, and then the last turn's grace for its publications.
    std::this_thread::sleep_until(
        go + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(clock->seconds() + 1.5)));
    runner->cpu1 = process_cpu_s(runner->process->processId());
    const auto [sum1, count1] = analysis_sum_count(runner->control_port);
    StageRun run;
    run.process_core_pct = (runner->cpu1 - runner->cpu0) / (ms_since(wall0) / 1000.0) * 100.0;
    run.analysis_mean_ms = count1 > count0 ? (sum1 - sum0) / (count1 - count0) * 1000.0 : 0;
    const bool ran_through = runner->process->state() != QProcess::NotRunning;
    if (!ran_through) print_log_tail(*runner);
    stop_runners(runners);
    if (!ran_through) {
        std::cerr << "the runner ended during the playback\n";
        return std::nullopt;
    }
    for (const auto& change : server.speaker_changes()) {
        if (!change.speaker_uid || change.stage_id != plan.stage_id) continue;
        if (const auto t = clock->video_time(change.at)) run.publications.push_back({*t, *change.speaker_uid});
    }
    run.lag_pct = clock->lag_pct();
    return run;
}

}  // namespace

int stage_command(const Args& args) {
    if (!args.has({"fixture", "video", "schedule"})) return 2;
    const QString video = QFileInfo(args.get("video")).absoluteFilePath();
    std::string error;
    const auto schedule = read_schedule(args.get("schedule"), &error);
    if (!schedule) {
        std::cerr << error << "\n";
        return 1;
    }
    json data;
    std::map<std::string, std::string> photos;
    if (!standin::load_fixture_file(args.get("fixture").toStdString(), &data, &photos, &error)) {
        std::cerr << error << "\n";
        return 1;
    }
    // The fixture's only event and stage.
    const auto events = data.value("events", json::object());
    if (!events.is_object() || events.size() != 1) {
        std::cerr << "the fixture must hold exactly one event\n";
        return 1;
    }
    const std::string event_id = events.begin().key();
    const auto stages = data.value("stages", json::object()).value(event_id, json::array());
    if (!stages.is_array() || stages.size() != 1 || !stages[0].contains("uid")) {
        std::cerr << "the fixture's event must have exactly one stage\n";
        return 1;
    }
    const std::string stage_id = stages[0]["uid"].get<std::string>();
    cv::VideoCapture probe(video.toStdString());
    const double fps = probe.get(cv::CAP_PROP_FPS);
    const double frames = probe.get(cv::CAP_PROP_FRAME_COUNT);
    probe.release();
    if (!(fps > 0) || !(frames > 0)) {
        std::cerr << "cannot read the video " << video.toStdString() << "\n";
        return 1;
    }
    const double video_s = frames / fps;

    StagePlan plan;
    plan.data = std::move(data);
    plan.photos = std::move(photos);
    plan.event_id = event_id;
    plan.event_name = text_field(events.begin().value(), "name");
    plan.stage_id = stage_id;
    plan.stage_name = text_field(stages[0], "name");
    plan.video = video.toStdString();
    // --outputs loopback: every output's target on loopback, to show that
    // they leave the stage's publication as it is.
    std::unique_ptr<OutputPeers> output_peers;
    if (args.get("outputs") == "loopback") {
        if (!(output_peers = start_output_peers(args, &error))) {
            std::cerr << error << "\n";
            return 1;
        }
        plan.extra["outputs"] = output_peers->list;
    }
    const auto stage = make_stage(plan, &error);
    if (!stage) {
        std::cerr << error << "\n";
        return 1;
    }
    standin::StandinServer& server = *stage->server;
    const bool by_runner = args.get("run", "window") == "runner";
    if (!by_runner && args.get("run", "window") != "window") return 2;
    const std::optional<StageRun> run = by_runner
                                            ? run_by_runner(args, plan, server, fps)
                                            : run_by_window(args, plan, server, output_peers != nullptr, fps, video_s);
    if (!run) return 1;
    const std::vector<StagePublication>& publications = run->publications;
    const StageScore score = score_stage(*schedule, publications);
    const double lag_pct = run->lag_pct;
    const double process_core_pct = run->process_core_pct;
    if (lag_pct > 5) {
        std::cerr << "playback fell " << std::lround(lag_pct)
                  << " % behind real time: the machine is busy, and the figures say less\n";
    }

    std::printf("%-22s %s (%.1f s)\n", "video", video.toStdString().c_str(), video_s);
    std::printf("%-22s %10d\n", "turns", score.turns);
    std::printf("%-22s %10d\n", "hit", score.hit);
    std::printf("%-22s %10d\n", "wrong", score.wrong);
    std::printf("%-22s %10d\n", "missed", score.missed);
    std::printf("%-22s %10.0f\n", "latency median ms", median(score.latencies_ms));
    std::printf("%-22s %10.0f\n", "latency p95 ms", percentile(score.latencies_ms, 0.95));
    std::printf("%-22s %10s\n", "stage run by", by_runner ? "tarn-stage" : "the window");
    if (by_runner) {
        std::printf("%-22s %10.1f\n", "analysis mean ms", run->analysis_mean_ms);
    } else {
        std::printf("%-22s %10.1f\n", "analysis median ms", median(run->analyses));
        std::printf("%-22s %10.2f\n", "GUI ms/frame", run->gui_ms_per_frame);
    }
    std::printf("%-22s %10.1f\n", "process % of a core", process_core_pct);
    std::printf("%-22s %10.1f\n", "playback lag %", lag_pct);
    for (const auto& p : publications) std::printf("  publication %7.2f s  %s\n", p.t_s, p.uid.c_str());
    for (const auto& row : run->output_rows) {
        std::printf("  output %-12s %-10s changes taken %lld %s\n", row.name.toStdString().c_str(),
                    target_state_text(row.status.state).toStdString().c_str(),
                    static_cast<long long>(row.status.delivered_serial), row.status.last_error.toStdString().c_str());
    }
    json out = {{"turns", score.turns},
                {"hit", score.hit},
                {"wrong", score.wrong},
                {"missed", score.missed},
                {"latency_ms",
                 {{"median", std::lround(median(score.latencies_ms))},
                  {"p95", std::lround(percentile(score.latencies_ms, 0.95))}}},
                {"run_by", by_runner ? "runner" : "window"},
                {"process_core_pct", round2(process_core_pct)},
                {"lag_pct", round2(lag_pct)},
                {"publications", json::array()}};
    if (by_runner) {
        out["analyse_ms_mean"] = round2(run->analysis_mean_ms);
    } else {
        out["analyse_ms_median"] = round2(median(run->analyses));
        out["gui_ms_per_frame"] = round2(run->gui_ms_per_frame);
    }
    for (const auto& p : publications) out["publications"].push_back({{"t_s", round2(p.t_s)}, {"uid", p.uid}});
    std::cout << out.dump() << std::endl;

    // The targets, when asked for.
    const auto max_median = args.number("max-median-ms"), max_p95 = args.number("max-p95-ms"),
               max_core = args.number("max-core-pct");
    if (!max_median && !max_p95 && !max_core) return 0;
    std::vector<std::string> misses;
    if (score.hit < score.turns) misses.push_back(std::to_string(score.missed) + " turn(s) missed");
    if (score.wrong > 0) misses.push_back(std::to_string(score.wrong) + " wrong publication(s)");
    if (max_median && median(score.latencies_ms) > *max_median) misses.push_back("latency median above the bound");
    if (max_p95 && percentile(score.latencies_ms, 0.95) > *max_p95) misses.push_back("latency p95 above the bound");
    if (max_core && process_core_pct > *max_core) misses.push_back("process CPU above the bound");
    for (const auto& miss : misses) std::cerr << "target missed: " << miss << "\n";
    return misses.empty() ? 0 : 1;
}

}  // namespace tarn::bench
