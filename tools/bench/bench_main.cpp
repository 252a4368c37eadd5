// tarn-bench: measures the recognition pipeline the worker and the speaker
// loader run, evaluates recognition on labelled photos, measures the window's
// preview, and runs the window through a day of faults (soak). Every command
// prints a table and, as its last line, one JSON object.
#include "bench.h"
#include "guarded_application.h"

#include <QApplication>
#include <QCoreApplication>

#include <iostream>
#include <memory>

using namespace tarn::bench;

namespace {

int usage() {
    std::cerr << "usage: tarn-bench analyse --frames PATH --gallery DIR [--scale S] [--max-ratio R]\n"
                 "       tarn-bench gallery --photos DIR [--baseline [--min-speedup N]]\n"
                 "       tarn-bench eval --gallery DIR --probes DIR [--scale S] [--probe-width W[,W...]]\n"
                 "       tarn-bench preview --video FILE [--seconds N]\n"
                 "       tarn-bench soak --minutes N [--samples DIR]\n"
                 "       tarn-bench make-data --out DIR [--samples DIR]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    // The preview runs the real window; the other commands need no display.
    // The soak runs the window offscreen under the product's error guard, so
    // that an error escaping a handler is reported and the day goes on.
    std::unique_ptr<QCoreApplication> app;
    if (command == "soak") {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<tarn::GuardedApplication>(argc, argv);
    } else if (command == "preview") {
        app = std::make_unique<QApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    Args args;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--baseline") args.baseline = true;
        else if (a.rfind("--", 0) == 0 && i + 1 < argc) args.opt[a.substr(2)] = QString::fromLocal8Bit(argv[++i]);
        else return usage();
    }
    int result = 2;
    if (command == "analyse") result = analyse_command(args);
    else if (command == "gallery") result = gallery_command(args);
    else if (command == "eval") result = eval_command(args);
    else if (command == "preview") result = preview_command(args);
    else if (command == "make-data") result = make_data_command(args);
    else if (command == "soak") result = soak_command(args);
    return result == 2 ? usage() : result;
}
