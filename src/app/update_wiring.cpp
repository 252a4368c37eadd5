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
    auto& replaced = replaced_update_checkers_;
    replaced.erase(std::remove_if(replaced.begin(), replaced.end(), [](const auto& t) { return t->isFinished(); }),
                   replaced.end());
    // A check still under way finishes and reports; only its object is kept.
    if (_update_checker && _update_checker->isRunning()) replaced.push_back(std::move(_update_checker));
    _update_checker.reset(new UpdateCheckThread(env_.updates));
    connect(_update_checker.get(), &UpdateCheckThread::update_available, this, &TarnSpeakerApp::_on_update_available);
    connect(_update_checker.get(), &UpdateCheckThread::no_update, this,
            [this] { _log("Kein Update verfügbar", LogLevel::Info); });
    _update_checker->start();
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
