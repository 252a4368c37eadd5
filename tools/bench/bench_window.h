#pragma once
// The real window for the benches that drive it: a private home, the demo
// event on the stand-in data service, the looping stage video as the camera,
// and an operator who closes whatever dialog opens.
#include "standin_server.h"
#include "tarn_speaker_app.h"

#include <QObject>
#include <QTemporaryDir>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace tarn::bench {

// The window's outside world in a bench: no camera devices (this machine's
// would vary), video sources through OpenCV, the release check held on a
// closed loopback port.
AppEnvironment bench_environment();

// The demo stage: HOME points at a folder of its own for the stage's life;
// the stand-in serves the demo event with its photos on loopback;
// config.json holds the demo event, its main stage and the stage video (the
// keynote's speakers taking turns) as the one camera, plus `extra`.
struct DemoStage {
    QTemporaryDir home;
    std::unique_ptr<standin::StandinServer> server;
    std::string video;
};
// Nothing, with *error set, when the samples or the stand-in are missing.
std::unique_ptr<DemoStage> make_demo_stage(const std::string& samples_dir, const nlohmann::json& extra,
                                           std::string* error);

// Closes every modal dialog of the application while it lives (the event
// dialog at start keeps the stored event).
class DialogCloser : public QObject {
public:
    DialogCloser();

private:
    QTimer timer_;
};

// Runs the event loop for ms milliseconds.
void run_for(int ms);
// Runs the event loop until done() holds or ms have passed; returns done().
bool run_until(const std::function<bool()>& done, int ms);

// The process's resident memory in MB.
double resident_mb();

}  // namespace tarn::bench
