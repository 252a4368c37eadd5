#include "bench_window.h"

#include "common/paths.h"
#include "standin/demo_data.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>

#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace tarn::bench {

namespace {

// A capture that reports itself closed, fails every read and set, and returns 0 from get.
// Non-stream sources therefore look like absent devices, and no hardware of the machine is
// touched.
class NoDevice : public Capture {
public:
    bool is_opened() const override { return false; }
    bool read(cv::Mat&) override { return false; }
    bool set(int, double) override { return false; }
    double get(int) const override { return 0; }
    void release() override {}
};

}  // namespace

AppEnvironment bench_environment(VideoWrap wrap) {
    AppEnvironment env;
    env.modules = check_modules();
    // The lambda copies wrap, so the opener stays usable after bench_environment returns. The
    // wrapper is applied only when one was given and the OpenCV capture actually opened, so a
    // failed open reaches the window unwrapped.
    env.cameras.open = [wrap](const CaptureSource& source, int backend) -> std::shared_ptr<Capture> {
        if (!source.is_stream()) return std::make_shared<NoDevice>();
        auto video = open_opencv_capture(source, backend);
        if (!wrap || !video->is_opened()) return video;
        return wrap(video);
    };
    env.updates.release_url = "http://127.0.0.1:9/repos/tarn/bench/releases/latest";
    return env;
}

std::unique_ptr<BenchStage> make_stage(const StagePlan& plan, std::string* error) {
    auto stage = std::make_unique<BenchStage>();
    // QTemporaryDir creates its folder in its constructor; isValid is false when that failed.
    if (!stage->home.isValid()) {
        *error = "no temporary folder";
        return nullptr;
    }
    // HOME is changed for the whole process and not set back. When the BenchStage is destroyed its
    // folder is removed, so HOME then names a missing folder.
    qputenv("HOME", stage->home.path().toLocal8Bit());
    // Runs after HOME has changed, so the per-user folder is made inside the stage's home.
    if (!ensure_user_dir()) {
        *error = "cannot create the per-user folder";
        return nullptr;
    }
    // Photos are added before start, so they are already served from the first request on.
    stage->server = std::make_unique<standin::StandinServer>(plan.data);
    for (const auto& [name, bytes] : plan.photos) stage->server->add_photo(name, bytes);
    // start reports a port it could not bind as a negative value.
    if (stage->server->start() < 0) {
        *error = "the stand-in cannot bind a port";
        return nullptr;
    }
    stage->video = plan.video;
    // With no video in the plan, write_video writes stage.avi into the stage's home and reports
    // its own error text through error.
    if (stage->video.empty()) {
        stage->video = stage->home.filePath("stage.avi").toStdString();
        if (!plan.write_video(stage->video, error)) return nullptr;
    }
    AppConfig config;
    config.set("proxy_url", stage->server->url());
    config.set("event_id", plan.event_id);
    config.set("event_name", plan.event_name);
    config.set("stage_id", plan.stage_id);
    config.set("stage_name", plan.stage_name);
    // The single camera source is the video file path.
    config.set("camera_sources", nlohmann::json::array({{{"name", "Bühne"}, {"url", stage->video}}}));
    // Extra settings are applied last, so any key in plan.extra overrides the proxy, event, stage
    // or camera values set above.
    for (auto& [key, value] : plan.extra.items()) config.set(key, value);
    if (const Result<void> saved = save_config(config); !saved) {
        *error = saved.error();
        return nullptr;
    }
    return stage;
}

std::unique_ptr<BenchStage> make_demo_stage(const std::string& samples_dir, const nlohmann::json& extra,
                                            std::string* error) {
    StagePlan plan;
    // demo_photos sets *error itself when it returns an empty map, so the error is simply passed
    // up.
    plan.photos = standin::demo_photos(samples_dir, error);
    if (plan.photos.empty()) return nullptr;
    plan.data = standin::demo_fixture();
    plan.event_id = "demo-event";
    plan.event_name = "tarn Demo-Konferenz 2026";
    plan.stage_id = "stage-main";
    plan.stage_name = "Hauptbühne";
    // samples_dir is captured by reference. The lambda is only called inside make_stage below,
    // while the caller's string still exists, because plan is local to this function.
    plan.write_video = [&samples_dir](const std::string& path, std::string* why) {
        return standin::write_demo_video(path, samples_dir, why);
    };
    plan.extra = extra;
    return make_stage(plan, error);
}

DialogCloser::DialogCloser() {
    // Every 100 ms the active modal widget, if it is a QDialog, is rejected. The timer is a
    // member, so the polling ends when the closer is destroyed.
    connect(&timer_, &QTimer::timeout, this, [] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dialog->reject();
    });
    timer_.start(100);
}

// Reads the log's plain lines at call time and matches part as a substring. An empty log gives
// false.
bool log_has(TarnSpeakerApp& w, const QString& part) {
    const QStringList lines = w.log_widget->plain_lines();
    return std::any_of(lines.begin(), lines.end(), [&](const QString& line) { return line.contains(part); });
}

// A nested event loop, so timers, network replies and painting keep running while the caller
// waits; QApplication's own loop is not started or quit.
void run_for(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Checks done between 50 ms slices, so a wait can run up to one slice past ms. Example: ms = 120
// allows slices starting at about 0, 50 and 100 ms, ending near 150. done is evaluated once more
// at the end, so a condition met during the last slice still counts.
bool run_until(const std::function<bool()>& done, int ms) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < ms) run_for(50);
    return done();
}

double resident_mb() {
    long pages_total = 0, pages_resident = 0;
    // statm lists total size, then resident size, in pages.
    std::ifstream statm("/proc/self/statm");
    statm >> pages_total >> pages_resident;
    // Resident pages times the page size, divided by 1 MiB. Example: 25600 pages of 4096 bytes
    // give 100 MB. If the file cannot be read, both counts stay 0 and the result is 0.
    return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

}  // namespace tarn::bench
