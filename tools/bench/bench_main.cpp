// tarn-bench: measures the recognition pipeline the worker and the speaker
// loader run, evaluates recognition on labelled photos, measures the window's
// preview, and runs the window through a day of faults (soak). Every command
// prints a table and, as its last line, one JSON object.
#include "app/guarded_application.h"
#include "bench.h"

#include <QApplication>
#include <QCoreApplication>

#include <iostream>
#include <memory>

using namespace tarn::bench;

namespace {

// Printed to standard output, with exit status 0, when "--help" appears anywhere among the stage
// command's arguments.
const char* STAGE_HELP =
    "tarn-bench stage --fixture FILE --video FILE --schedule FILE [--max-median-ms M] [--max-p95-ms P]\n"
    "                 [--max-core-pct C] [--timeline FILE] [--outputs loopback [--obs-port P --obs-password W]]\n"
    "                 [--run window|runner [--runner PATH]]\n"
    "  Runs the real window offscreen against the stand-in data service loaded with\n"
    "  FILE (the stand-in's data-set format, with exactly one event and one stage),\n"
    "  the video as the camera. It loads the speakers, starts detection and plays\n"
    "  the video once from its start. The schedule is a JSON list of spans in video\n"
    "  time, {\"start_s\": s, \"end_s\": e, \"uid\": u}, where a null uid means nobody\n"
    "  (or a group) on stage. A publication counts for a turn when it names the\n"
    "  turn's speaker and reached the service during the turn or within 1.0 s after\n"
    "  it; turns with such a publication are hit, publications that count for no\n"
    "  turn are wrong. Times are read on the video's clock: a publication's time is\n"
    "  that of the frame read last when the service took it, plus how long ago that\n"
    "  frame was read, so a machine that plays the video slower than real time does\n"
    "  not make later turns look late. Latency runs from the turn's start to its\n"
    "  first counting publication; gui_ms_per_frame is the GUI thread's CPU time per\n"
    "  shown frame; process_core_pct the whole process's CPU time over the playback's\n"
    "  wall time, as a share of one core; lag_pct how much longer than the video the\n"
    "  playback took (above 5 % the machine was busy: said on standard error).\n"
    "  --timeline writes the run's timeline as CSV (date, start, end, duration,\n"
    "  stage, programme, speaker, uid, confidence), to set against the schedule.\n"
    "  With any --max option, every turn must be hit, nothing published wrong, and\n"
    "  the figures named within their bounds; otherwise the command fails.\n"
    "  --outputs loopback configures every output (OBS too with --obs-port) with\n"
    "  its stand-in on loopback, as tarn-bench outputs does.\n"
    "  --run runner runs the same stage as a stage runner does it without a window\n"
    "  (tarn-stage, beside tarn-bench unless --runner): the bench serves the video\n"
    "  as an MJPEG stream on loopback, an empty stage until the runner has loaded\n"
    "  its speakers and detects, then the video once; the runner's analysis time is\n"
    "  the mean of its metrics over the playback, its CPU that of its process.\n"
    "  Last line: {\"turns\", \"hit\", \"wrong\", \"missed\", \"latency_ms\": {\"median\",\n"
    "  \"p95\"}, \"run_by\", \"process_core_pct\", \"lag_pct\", \"publications\": [{\"t_s\",\n"
    "  \"uid\"}]} and \"analyse_ms_median\", \"gui_ms_per_frame\" (window) or\n"
    "  \"analyse_ms_mean\" (runner).\n";

// Printed like STAGE_HELP, but for the fleet command's --help.
const char* FLEET_HELP =
    "tarn-bench fleet --stages N [--data DIR] [--max-median-ms M] [--max-p95-ms P] [--runner PATH]\n"
    "  Runs N stage runners (tarn-stage, beside tarn-bench unless --runner) as processes\n"
    "  of their own against one stand-in data service: one event with N stages, each\n"
    "  stage's item with its own two to four speakers, each stage with its own video\n"
    "  (DIR/stage-K/stage.avi and schedule.json, written where missing; make-data\n"
    "  writes four). The bench is every stage's camera: it serves each video as an\n"
    "  MJPEG stream over loopback at the video's pace, an empty stage until every\n"
    "  runner has loaded its speakers and detects, then every video once at the same\n"
    "  moment. Publications are counted per stage as tarn-bench stage counts them, on\n"
    "  that stage's video clock (the frame sent last when the service took the\n"
    "  publication, plus how long ago it was sent). Prints per stage turns, hit,\n"
    "  wrong, missed, latency median and p95, the runner's CPU as a share of one\n"
    "  core and how far its stream fell behind real time, then the whole machine's\n"
    "  CPU over the playback. With --max-median-ms or --max-p95-ms every stage must\n"
    "  hit every turn, publish nothing wrong and keep its latency within the bounds.\n"
    "  Last line: {\"stages\", \"per_stage\": [{\"stage\", \"turns\", \"hit\", \"wrong\",\n"
    "  \"missed\", \"latency_ms\": {\"median\", \"p95\"}, \"runner_core_pct\", \"lag_pct\"}],\n"
    "  \"machine_cpu_pct\", \"cores\"}.\n";

// Writes every command's synopsis to standard error. It returns 2, which main uses both for bad
// arguments and for any command that returned 2.
int usage() {
    std::cerr << "usage: tarn-bench analyse --frames PATH --gallery DIR [--scale S] [--max-ratio R]\n"
                 "       tarn-bench gallery --photos DIR [--baseline [--min-speedup N]]\n"
                 "       tarn-bench eval --gallery DIR --probes DIR [--scale S] [--probe-width W[,W...]]\n"
                 "       tarn-bench preview --video FILE [--seconds N]\n"
                 "       tarn-bench stage --fixture FILE --video FILE --schedule FILE [--max-median-ms M]\n"
                 "                        [--max-p95-ms P] [--max-core-pct C] [--timeline FILE]\n"
                 "                        [--outputs loopback [--obs-port P --obs-password W]]\n"
                 "                        [--run window|runner [--runner PATH]]\n"
                 "       tarn-bench fleet --stages N [--data DIR] [--max-median-ms M] [--max-p95-ms P]\n"
                 "       tarn-bench soak --minutes N [--samples DIR] [--rss-log FILE]\n"
                 "       tarn-bench make-data --out DIR [--samples DIR]\n"
                 "       tarn-bench outputs [--changes N] [--gap-ms G] [--max-p95-ms P]\n"
                 "                          [--obs-port P --obs-password W [--obs-source NAME]]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // With no command there is nothing to dispatch, so the synopsis is printed and the status is
    // 2.
    if (argc < 2) return usage();
    const std::string command = argv[1];
    // This scan runs before any Qt application object exists, so help works without a display. It
    // starts at argv[1], so "tarn-bench --help" is checked as a command. Because that command is
    // neither stage nor fleet, it prints usage and exits 2, as --help does for every other
    // command.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) != "--help") continue;
        if (command == "stage") {
            std::cout << STAGE_HELP;
            return 0;
        }
        if (command == "fleet") {
            std::cout << FLEET_HELP;
            return 0;
        }
        return usage();
    }
    // The preview runs the real window; the other commands need no display.
    // The soak runs the window offscreen under the product's error guard, so
    // that an error escaping a handler is reported and the day goes on.
    std::unique_ptr<QCoreApplication> app;
    // The platform plugin is chosen when the application object is built, so the variable must be
    // set first. The soak forces offscreen even if the caller set another platform.
    if (command == "soak") {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<tarn::GuardedApplication>(argc, argv);
    } else if (command == "stage") {
        // Offscreen is only a default here. A caller who sets QT_QPA_PLATFORM, say to a real
        // display, keeps it and can watch the window.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QApplication>(argc, argv);
    } else if (command == "preview") {
        // The preview uses whatever platform the environment gives, so it needs a display to run.
        app = std::make_unique<QApplication>(argc, argv);
    } else {
        // Every other command, including unknown ones, gets a core application with no GUI.
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    Args args;
    // --baseline is the only flag. Every other "--name" takes the next argument as its value, even
    // when that value starts with "--": "--scale 0.5" stores opt["scale"] = "0.5". A repeated
    // option keeps its last value. A bare word, or an option with nothing after it, ends in usage.
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--baseline") args.baseline = true;
        else if (a.rfind("--", 0) == 0 && i + 1 < argc) args.opt[a.substr(2)] = QString::fromLocal8Bit(argv[++i]);
        else return usage();
    }
    // An unknown command leaves result at 2, so it ends in usage like a command that rejects its
    // arguments.
    int result = 2;
    if (command == "analyse") result = analyse_command(args);
    else if (command == "gallery") result = gallery_command(args);
    else if (command == "eval") result = eval_command(args);
    else if (command == "preview") result = preview_command(args);
    else if (command == "stage") result = stage_command(args);
    else if (command == "make-data") result = make_data_command(args);
    else if (command == "soak") result = soak_command(args);
    else if (command == "fleet") result = fleet_command(args);
    else if (command == "outputs") result = outputs_command(args);
    // A command that returns 2 gets the synopsis printed and still exits with 2. Every other
    // status passes through unchanged.
    return result == 2 ? usage() : result;
}
