// The stage overview from the main window: one window at a time, on the
// runners the settings list when it opens.
#include "app/tarn_speaker_app.h"
#include "overview/stage_overview_window.h"

namespace tarn {

void TarnSpeakerApp::open_stage_overview() {
    if (!stage_overview) {
        auto* window = new StageOverviewWindow(std::make_unique<StageOverview>(stage_runners(config)), this);
        window->setWindowFlag(Qt::Window);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setStyleSheet(QSS());
        stage_overview = window;
    }
    stage_overview->show();
    stage_overview->raise();
    stage_overview->activateWindow();
}

}  // namespace tarn
