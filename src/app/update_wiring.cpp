// The update wiring of the window: clean-up after an earlier update, the
// release checks and the update dialog.
#include "app/tarn_speaker_app.h"

#include "update/update_dialog.h"

namespace tarn {

void TarnSpeakerApp::setup_updates() {
    connect(update_banner, &UpdateBanner::install_clicked, this, &TarnSpeakerApp::_show_update_dialog);
    if (!env_.modules.ok) return;
    cleanup_old_update(env_.updates.system);
    QTimer::singleShot(3000, this, &TarnSpeakerApp::_check_for_updates);
    _update_timer = new QTimer(this);
    _update_timer->setInterval(3600000);
    connect(_update_timer, &QTimer::timeout, this, &TarnSpeakerApp::_check_for_updates);
    _update_timer->start();
}

void TarnSpeakerApp::_check_for_updates() {
    // A check still under way is let go of: its transfer ends, and the newer
    // one answers. A failed check (a fault of the program, reported) found
    // nothing.
    update_check_ = start_job<std::optional<UpdateInfo>>(
        this, "UpdateCheck",
        [env = env_.updates](const JobControl& control) { return check_for_update(env, control.cancel_flag()); },
        [this](std::optional<UpdateInfo> info) {
            if (info) _on_update_available(*info);
            else _log("Kein Update verfügbar", LogLevel::Info);
        },
        [this](const QString&) { _log("Kein Update verfügbar", LogLevel::Info); });
}

void TarnSpeakerApp::_on_update_available(const UpdateInfo& info) {
    _pending_update = info;
    const QString version = QString::fromStdString(info.version);
    update_banner->show_update(version);
    _log("Update verfügbar: v" + version, LogLevel::Info);
}

void TarnSpeakerApp::_show_update_dialog() {
    if (!_pending_update) return;
    UpdateDialog dialog(*_pending_update, this, env_.updates);
    dialog.exec();
}

}  // namespace tarn
