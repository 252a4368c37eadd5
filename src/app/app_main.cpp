// tarn Speaker Detection: process entry.
#include "app/guarded_application.h"
#include "app/startup.h"
#include "app/tarn_speaker_app.h"
#include "camera/camera_permission.h"
#include "common/console.h"
#include "common/paths.h"

#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QIcon>

#include <iostream>

int main(int argc, char** argv) {
    using namespace tarn;
    // Installed before anything else, so an exception that nothing catches is still reported under
    // the label "uncaught" before the process aborts.
    std::set_terminate([] {
        report_escaped_error("uncaught", nullptr);
        std::abort();
    });
    request_camera_permission();
    AppEnvironment env;
    env.modules = check_modules();
    // The operator's log is a widget; a console line lets a start without a
    // window (an install check, a terminal) see it too.
    if (!env.modules.ok) console_line("  Import error: " + env.modules.error.toStdString());
    // Without the per-user folder the process stops with exit code 1, before any Qt application or
    // window exists.
    if (!ensure_user_dir()) {
        std::cerr << "cannot create the per-user folder " << user_dir().toStdString() << std::endl;
        return 1;
    }
    GuardedApplication app(argc, argv);
    QApplication::setApplicationName("tarn Speaker Detection");
#if defined(__APPLE__)
    QFontDatabase::addApplicationFont("/System/Library/Fonts/SFNS.ttf");
#elif defined(_WIN32)
    QFontDatabase::addApplicationFont("C:/Windows/Fonts/segoeui.ttf");
#endif
    QApplication::setFont(QFont("Manrope", 13));
    // The first of the three files found in the resource folder becomes the icon; e.g. with
    // tarn.icns absent and tarn.ico present, tarn.ico is used and tarn_icon.png is not looked at.
    for (const char* name : {"tarn.icns", "tarn.ico", "tarn_icon.png"}) {
        const QString path = QDir(resource_dir()).filePath(name);
        if (QFileInfo::exists(path)) {
            QApplication::setWindowIcon(QIcon(path));
            break;
        }
    }
    int code = 0;
    {
        // The window lives in its own scope so that its destructor, which shuts its workers down,
        // has run before finish_process picks how the process ends.
        TarnSpeakerApp window(env);
        window.show();
        code = app.exec();
    }
    return finish_process(code);
}
