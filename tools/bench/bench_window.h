#pragma once
// The real window for the benches that drive it: a private home, an event on
// the stand-in data service (the demo's or a fixture's), a stage video as the
// camera, and an operator who closes whatever dialog opens.
#include "app/tarn_speaker_app.h"
#include "standin/standin_server.h"

#include <QObject>
#include <QTemporaryDir>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace tarn::bench {

// Wraps each video source the window opens, for a bench that plays the video
// its own way.
using VideoWrap = std::function<std::shared_ptr<Capture>(std::shared_ptr<Capture> video)>;

// The window's outside world in a bench: no camera devices (this machine's
// would vary), video sources through OpenCV (through `wrap` when given), the
// release check held on a closed loopback port.
AppEnvironment bench_environment(VideoWrap wrap = {});

// What a bench stage is made of: the stand-in's data and photos, the event
// and stage config.json names, and the video that is the one camera.
struct StagePlan {
    nlohmann::ordered_json data;
    std::map<std::string, std::string> photos;
    std::string event_id, event_name, stage_id, stage_name;
    // The camera's video file; when empty, write_video writes one into the
    // stage's home folder.
    std::string video;
    std::function<bool(const std::string& path, std::string* error)> write_video;
    nlohmann::json extra = nlohmann::json::object();  // further settings
};

// A stage: HOME points at a folder of its own for the stage's life; the
// stand-in serves the plan's data with its photos on loopback; config.json
// holds the plan's event, stage and video, plus its extra settings.
struct BenchStage {
    QTemporaryDir home;
    std::unique_ptr<standin::StandinServer> server;
    std::string video;
};
// Nothing, with *error set, when the folder, the stand-in or the video fail.
std::unique_ptr<BenchStage> make_stage(const StagePlan& plan, std::string* error);

// The demo event, its main stage and the stage video (the keynote's speakers
// taking turns) as the one camera, plus `extra`. Nothing, with *error set,
// when the samples or the stand-in are missing.
std::unique_ptr<BenchStage> make_demo_stage(const std::string& samples_dir, const nlohmann::json& extra,
                                            std::string* error);

// Closes every modal dialog of the application while it lives (the event
// dialog at start keeps the stored event).
class DialogCloser : public QObject {
public:
    DialogCloser();

private:
    QTimer timer_;
};

// Whether a line of the window's log contains part.
bool log_has(TarnSpeakerApp& w, const QString& part);

// Runs the event loop for ms milliseconds.
void run_for(int ms);
// Runs the event loop until done() holds or ms have passed; returns done().
bool run_until(const std::function<bool()>& done, int ms);

// The process's resident memory in MB.
double resident_mb();

}  // namespace tarn::bench
