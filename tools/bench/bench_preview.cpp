// tarn-bench preview: the real window on the current display with a video
// file as its camera and detection off; the CPU time of the GUI thread and of
// the whole process per shown frame, from the threads' CPU clocks.
#include "app/tarn_speaker_app.h"
#include "bench.h"
#include "bench_window.h"
#include "common/paths.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <iostream>

namespace tarn::bench {

using nlohmann::json;

namespace {

// Reads the given clock in milliseconds; CLOCK_THREAD_CPUTIME_ID counts the calling thread, here
// the thread that built the window.
double cpu_ms(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Counts the paint events that reach the filtered widget; returning false lets each paint go
// ahead.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

}  // namespace

int preview_command(const Args& args) {
    // Exits with 2 when --video is missing.
    if (!args.has({"video"})) return 2;
    const QString video = QFileInfo(args.get("video")).absoluteFilePath();
    if (!QFileInfo(video).isFile()) {
        std::cerr << "no video file " << video.toStdString() << "\n";
        return 1;
    }
    const double seconds = args.number("seconds").value_or(20);
    QTemporaryDir home;
    // A temporary HOME keeps the user directory and the saved configuration out of the real one;
    // it is removed when `home` goes out of scope.
    qputenv("HOME", home.path().toLocal8Bit());
    ensure_user_dir();
    AppConfig config;
    config.set("camera_sources", json::array({{{"name", "Bench"}, {"url", video.toStdString()}}}));
    if (const Result<void> saved = save_config(config); !saved) {
        std::cerr << saved.error() << "\n";
        return 1;
    }

    // No camera devices: the video file is the one camera.
    const AppEnvironment env = bench_environment();
    // The application's standard output is silenced while the window runs and restored before any
    // error or result is written.
    std::optional<QuietStdout> quiet(std::in_place);
    TarnSpeakerApp window(env);
    window.show();
    // Dialogs the start-up opens are closed: only the preview runs.
    DialogCloser closer;

    QElapsedTimer waited;
    waited.start();
    while (!window.camera_view->showing_picture() && waited.elapsed() < 20000) run_for(50);
    if (!window.camera_view->showing_picture()) {
        quiet.reset();
        std::cerr << "no picture after 20 s\n";
        return 1;
    }
    run_for(1000);  // settle: layout, first-frame work, caches
    PaintCounter counter;
    window.camera_view->picture_widget()->installEventFilter(&counter);
    const long long frames_before = window.frames_shown();
    // The baselines are taken after settling, so start-up work is left out of the measurement.
    const double gui0 = cpu_ms(CLOCK_THREAD_CPUTIME_ID), proc0 = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
    QElapsedTimer wall;
    wall.start();
    run_for(static_cast<int>(seconds * 1000));
    const double wall_ms = static_cast<double>(wall.nsecsElapsed()) / 1e6;
    const double gui_ms = cpu_ms(CLOCK_THREAD_CPUTIME_ID) - gui0, proc_ms = cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - proc0;
    // Frames the window took in, as against the paints counted, which are the frames shown.
    const int delivered = static_cast<int>(window.frames_shown() - frames_before);
    window.camera_view->picture_widget()->removeEventFilter(&counter);
    window.close();
    quiet.reset();

    const int shown = counter.paints;
    // With no paints the per-frame cost is reported as 0 instead of dividing by zero.
    const double gui_per_frame = shown > 0 ? gui_ms / shown : 0;
    const QSize view = window.camera_view->size();
    std::printf("%-22s %s\n", "video", video.toStdString().c_str());
    std::printf("%-22s %dx%d\n", "view", view.width(), view.height());
    std::printf("%-22s %10.1f\n", "seconds", wall_ms / 1000.0);
    std::printf("%-22s %10d\n", "frames delivered", delivered);
    std::printf("%-22s %10d\n", "frames shown", shown);
    std::printf("%-22s %10.2f\n", "GUI ms/frame", gui_per_frame);
    // Percent of one core: 5000 ms of CPU over 20000 ms of wall time gives 25 %.
    std::printf("%-22s %9.1f%%\n", "GUI thread core", 100.0 * gui_ms / wall_ms);
    std::printf("%-22s %9.1f%%\n", "process core", 100.0 * proc_ms / wall_ms);
    std::cout << json{{"frames_shown", shown},
                      {"gui_ms_per_frame", round2(gui_per_frame)},
                      {"gui_core_pct", round2(100.0 * gui_ms / wall_ms)},
                      {"process_core_pct", round2(100.0 * proc_ms / wall_ms)}}
                     .dump()
              << std::endl;
    return 0;
}

}  // namespace tarn::bench
