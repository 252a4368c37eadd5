// tarn-stage: one stage's run without a window (see stage_runner.h).
//   tarn-stage --stage-config FILE
#include "common/console.h"
#include "common/paths.h"
#include "common/thread_retire.h"
#include "recognition/face_models.h"
#include "runner/stage_runner.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThreadPool>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <unistd.h>

namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
    const char byte = 1;
    // Nothing else is safe in a handler; a full pipe already holds the news.
    (void)!::write(signal_pipe[1], &byte, 1);
}

int usage() {
    std::cerr << "usage: tarn-stage --stage-config FILE\n";
    return 64;  // EX_USAGE
}

// Threads that could not be waited for (a camera read or a request that
// hangs) must not see the program's global state torn down under them.
int finish(int code) {
    std::fflush(nullptr);
    if (tarn::retired_threads_running() > 0 || QThreadPool::globalInstance()->activeThreadCount() > 0) {
        std::_Exit(code);
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarn;
    QString config_file;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--stage-config") == 0 && i + 1 < argc) {
            config_file = QString::fromLocal8Bit(argv[++i]);
        } else {
            return usage();
        }
    }
    if (config_file.isEmpty()) return usage();

    // One line for whatever keeps the configuration from running.
    auto config = read_runner_config(config_file);
    if (!config) {
        console_line(runner_log_line(QString::fromStdString(config.error()), LogLevel::Error).toStdString());
        return EXIT_CONFIG;
    }
    if (const Result<void> models = check_model_files(default_model_files()); !models) {
        console_line(
            runner_log_line("Import-Fehler: " + QString::fromStdString(models.error()), LogLevel::Error).toStdString());
        return EXIT_CONFIG;
    }
    if (!ensure_user_dir()) {
        console_line(runner_log_line("Arbeitsordner nicht anlegbar: " + user_dir(), LogLevel::Error).toStdString());
        return EXIT_CONFIG;
    }

    if (::pipe(signal_pipe) != 0) return EXIT_UNAVAILABLE;
    for (int fd : signal_pipe) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("tarn-stage");
    int code = 0;
    {
        StageRunner runner(std::move(*config));
        QSocketNotifier notifier(signal_pipe[0], QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, &runner, [&] {
            char buffer[16];
            while (::read(signal_pipe[0], buffer, sizeof buffer) > 0) {}
            runner.terminate();
        });
        QObject::connect(
            &runner, &StageRunner::finished, &app, [](int exit_code) { QCoreApplication::exit(exit_code); },
            Qt::QueuedConnection);
        QMetaObject::invokeMethod(&runner, &StageRunner::start, Qt::QueuedConnection);
        code = app.exec();
    }
    return finish(code);
}
