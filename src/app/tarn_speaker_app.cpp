// The main window: construction, the log, the loading overlay and closing.
#include "tarn_speaker_app.h"

#include "detection_worker.h"
#include "face_models.h"
#include "paths.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QHBoxLayout>

namespace tarn {

ModuleStatus check_modules() {
    const std::string missing = check_model_files(default_model_files());
    if (missing.empty()) return {};
    return {false, QString::fromStdString(missing)};
}

TarnSpeakerApp::TarnSpeakerApp(AppEnvironment env, QWidget* parent) : QMainWindow(parent), env_(std::move(env)) {
    config = load_config();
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

    overlay = new LoadingOverlay(root);
    overlay->setGeometry(root->rect());
    overlay->hide();

    connect(&_fps_timer, &QTimer::timeout, this, &TarnSpeakerApp::_update_fps);

    camera_view->set_detection_mode(config.get_bool("lip_detection", DEFAULT_LIP_DETECTION) ? "Spracherkennung"
                                                                                           : "Gesichtserkennung");
    _detect_cameras();
    QTimer::singleShot(350, this, &TarnSpeakerApp::_startup_flow);
    _setup_updates();
}

TarnSpeakerApp::~TarnSpeakerApp() {
    // Threads must end before their objects go; a preview stuck in a read
    // is handed over to end by itself.
    if (preview_worker) CameraPreviewWorker::retire(std::move(preview_worker));
    if (detection_worker) detection_worker->stop();
}

void TarnSpeakerApp::_log(const QString& message, const QString& level) {
    const QString time = QTime::currentTime().toString("HH:mm:ss");
    QString tag = "INFO", color = TARN_BODY;
    if (level == "success") tag = "OK", color = SUCCESS;
    else if (level == "error") tag = "ERROR", color = ERROR;
    else if (level == "warning") tag = "WARN", color = WARNING;
    // Messages carry names and error texts from outside: escaped for the
    // rich-text view, verbatim in the plain line.
    _log_lines.append(QString("<span style=\"color:%1\">%2</span> <span style=\"color:%3\">%4</span>")
                          .arg(TARN_MUTED, time, color, message.toHtmlEscaped()));
    while (_log_lines.size() > 8) _log_lines.removeFirst();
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
    _log("App wird beendet...", "info");
    if (_update_timer) _update_timer->stop();
    if (preview_worker && preview_worker->isRunning()) preview_worker->stop();
    if (detection_worker && detection_worker->isRunning()) detection_worker->stop();
    event->accept();
}

}  // namespace tarn
