// The event workflow: start-up flow, event and stage, settings, the
// data-service client, speaker loading and programme polling.
#include "tarn_speaker_app.h"

#include "platform_info.h"
#include "version.h"

namespace tarn {

void TarnSpeakerApp::_startup_flow() {
    const SystemInfo sys = system_info();
    _log(QString::fromUtf8("App v%1 \u2014 %2 %3 (%4)")
             .arg(env_.modules.ok ? APP_VERSION : "?", sys.system, sys.version, sys.machine));
    if (!env_.modules.ok) {
        _log("Import-Fehler: " + env_.modules.error, "error");
        return;
    }
    QTimer::singleShot(100, this, &TarnSpeakerApp::_show_event_dialog);
}

void TarnSpeakerApp::_show_event_dialog() {}
void TarnSpeakerApp::_open_settings() {}
void TarnSpeakerApp::_load_speakers() {}

}  // namespace tarn
