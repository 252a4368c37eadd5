/*
 * Checks at start that the default model files are present, and at exit lets main return normally
 * or, while retired threads or pool threads still run, flushes output and ends the process at
 * once.
 */
#include "app/startup.h"

#include "common/thread_retire.h"
#include "recognition/face_models.h"

#include <QThreadPool>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace tarn {

ModuleStatus check_modules() {
    const Result<void> there = check_model_files(default_model_files());
    if (there) return {};
    return {false, QString::fromStdString(there.error())};
}

int finish_process(int exit_code) {
    if (retired_threads_running() > 0 || QThreadPool::globalInstance()->activeThreadCount() > 0) {
        std::cout.flush();
        std::fflush(nullptr);
        std::_Exit(exit_code);
    }
    return exit_code;
}

}  // namespace tarn
