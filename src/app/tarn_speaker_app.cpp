// The main window: construction, the log, the loading overlay and closing.
#include "app/tarn_speaker_app.h"

#include "common/paths.h"
#include "common/settings.h"
#include "common/thread_retire.h"
#include "recognition/detection_worker.h"
#include "session/timeline_export.h"
#include "ui/photo_fetch.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QHBoxLayout>

namespace tarn {

TarnSpeakerApp::TarnSpeakerApp(AppEnvironment env, QWidget* parent)
    : QMainWindow(parent), env_(std::move(env)), config(load_config()) {
    session_ = std::make_unique<StageSession>(config, env_.service);
    set_photo_ca_file(QString::fromStdString(env_.service.ca_file));
    _last_fps.start();

    setWindowTitle(QString::fromUtf8("tarn \u00b7 Speaker Detection"));
    setMinimumSize(1060, 680);
    resize(1200, 760);
    setStyleSheet(QSS());
    setAttribute(Qt::WA_TranslucentBackground, false);

    auto* root = new GradientBackground(this);
    root->setObjectName("root");
    setCentralWidget(root);
    auto* root_layout = new QVBoxLayout(root);
    root_layout->setContentsMargins(0, 0, 0, 0);
    root_layout->setSpacing(0);
    root_layout->addWidget(build_header());
    update_banner = new UpdateBanner(root);
    root_layout->addWidget(update_banner);
    auto* body = new QHBoxLayout();
    body->setContentsMargins(16, 12, 16, 12);
    body->setSpacing(12);
    body->addWidget(build_left_panel());
    body->addWidget(build_centre(), 1);
    root_layout->addLayout(body, 1);

    // Created after the panels as a child of root, so it lies above them; its geometry follows the
    // central widget through resizeEvent and _show_loading.
    overlay = new LoadingOverlay(root);
    overlay->setGeometry(root->rect());
    overlay->hide();

    connect(&_fps_timer, &QTimer::timeout, this, &TarnSpeakerApp::_update_fps);
    connect(&config, &Configuration::settings_changed, this, &TarnSpeakerApp::on_settings_changed);
    // It dereferences session_ and widget members such as camera_view and log_widget, so it must
    // follow the session's creation and the panel builds above.
    connect_session();

    camera_view->set_detection_mode(detection_mode_text(setting(config, settings::lip_detection)));
    // Discovery starts here; _startup_flow runs 350 ms later from the event loop, once exec is
    // running.
    _detect_cameras();
    session_->start_graphics_feed();
    QTimer::singleShot(350, this, &TarnSpeakerApp::_startup_flow);
    setup_updates();
}

TarnSpeakerApp::~TarnSpeakerApp() { shut_down_workers(); }

void TarnSpeakerApp::connect_session() {
    StageSession* s = session_.get();
    connect(s, &StageSession::log_msg, this, &TarnSpeakerApp::_log);
    connect(s, &StageSession::service_state_changed, this, &TarnSpeakerApp::show_service_status);
    connect(s, &StageSession::event_changed, this, &TarnSpeakerApp::show_event_labels);
    connect(s, &StageSession::program_state_changed, this, &TarnSpeakerApp::show_program);
    connect(s, &StageSession::speakers_changed, this, &TarnSpeakerApp::rebuild_speaker_rows);
    connect(s, &StageSession::detection_state_changed, this, &TarnSpeakerApp::show_detection_state);
    connect(s, &StageSession::detections_ready, camera_view, &CameraView::set_detections);
    connect(s, &StageSession::unknown_count_changed, this, &TarnSpeakerApp::_on_unknown_detected);
    connect(s, &StageSession::current_speaker_changed, this, [this] {
        show_current_speaker();
        // A publication marks its speaker's row as detected.
        const auto& current = session_->current_speaker();
        if (current) {
            // The published speaker's row, if one exists for its uid, is marked as detected;
            // show_detection_state clears these marks when a run starts.
            if (auto* row = speaker_row(current->uid)) row->set_detected(true);
        }
    });
    connect(s, &StageSession::assignments_changed, this,
            [this](bool any) { reset_assign_btn->setEnabled(any && session_->detection_running()); });
    connect(s, &StageSession::timeline_changed, this,
            [this] { timeline_strip->set_segments(session_->timeline().segments()); });
    connect(s->output_targets(), &OutputHub::rows_changed, this,
            [this] { output_rows->set_rows(session_->output_targets()->rows()); });
    output_rows->set_rows(s->output_targets()->rows());
    // The log's timeline lines are built on request from the last 20 timeline entries.
    log_widget->timeline_lines = [this] { return timeline_summary_lines(session_->timeline().last(20)); };
    connect(log_widget, &CollapsibleLog::export_timeline_requested, this, &TarnSpeakerApp::export_timeline);
    // Once for the window's life: a click opens one dialog however often
    // detection was started.
    connect(camera_view, &CameraView::face_clicked, this,
            [this](const FaceClickInfo& info) { _open_manual_assign(info); });
}

SpeakerAvatarRow* TarnSpeakerApp::speaker_row(const QString& uid) const {
    auto it = _speaker_rows.find(uid);
    return it == _speaker_rows.end() ? nullptr : it->second;
}

void TarnSpeakerApp::_log(const QString& message, LogLevel level) {
    const QString time = QTime::currentTime().toString("HH:mm:ss");
    QString tag, color;
    switch (level) {
        case LogLevel::Info: tag = "INFO", color = TARN_BODY; break;
        case LogLevel::Success: tag = "OK", color = SUCCESS; break;
        case LogLevel::Warning: tag = "WARN", color = WARNING; break;
        case LogLevel::Error: tag = "ERROR", color = ERROR; break;
    }
    // Messages carry names and error texts from outside: escaped for the
    // rich-text view, verbatim in the plain line.
    _log_lines.append(QString("<span style=\"color:%1\">%2</span> <span style=\"color:%3\">%4</span>")
                          .arg(TARN_MUTED, time, color, message.toHtmlEscaped()));
    while (_log_lines.size() > 8) _log_lines.removeFirst();
    // The view gets the joined rich text, the raw message and a plain line such as "12:00:01
    // [WARN] text", in which the message is not escaped; only the eight newest rich lines are
    // kept, so the ninth message drops the oldest.
    log_widget->set_log(_log_lines.join("<br>"), message, QString("%1 [%2] %3").arg(time, tag, message));
}

void TarnSpeakerApp::_show_loading(const QString& message) {
    overlay->setGeometry(centralWidget()->rect());
    overlay->show_loading(message);
}

void TarnSpeakerApp::_hide_loading() { overlay->hide_loading(); }

void TarnSpeakerApp::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    if (overlay) overlay->setGeometry(centralWidget()->rect());
}

void TarnSpeakerApp::closeEvent(QCloseEvent* event) {
    _log("App wird beendet...", LogLevel::Info);
    // The hourly update timer stops first, so no release check starts during shutdown.
    if (_update_timer) _update_timer->stop();
    shut_down_workers();
    event->accept();
}

void TarnSpeakerApp::shut_down_workers() {
    _fps_timer.stop();
    // Everything is asked to stop first, so that the waits overlap and a
    // hanging camera or data service cannot add up to a long close.
    QDeadlineTimer deadline(3000);
    if (preview_worker) {
        // Disconnected before stopping so its last frames and stop signals do not reach a closing
        // window.
        disconnect(preview_worker.get(), nullptr, this, nullptr);
        preview_worker->request_stop();
    }
    session_->shut_down(3000);
    if (preview_worker) preview_worker->wait(deadline);
    // Whatever has not ended (a read or a request that hangs) ends on its own.
    if (_cam_detect_worker) disconnect(_cam_detect_worker.get(), nullptr, this, nullptr);
    // Both workers go to retire_thread whether or not they ended; finish_process later counts the
    // retired threads still running.
    retire_thread(std::move(preview_worker));
    retire_thread(std::move(_cam_detect_worker));
}

}  // namespace tarn
