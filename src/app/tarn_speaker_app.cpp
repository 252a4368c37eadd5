#include "tarn_speaker_app.h"

#include "camera_permission.h"
#include "detection_worker.h"
#include "face_models.h"
#include "paths.h"
#include "platform_info.h"
#include "version.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QScrollArea>

namespace tarn {

ModuleStatus check_modules() {
    const std::string missing = check_model_files(default_model_files());
    if (missing.empty()) return {};
    return {false, QString::fromStdString(missing)};
}

namespace {

QLabel* styled_label(const QString& text, const QString& style, QWidget* parent = nullptr) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(style);
    return label;
}

std::vector<StreamSource> stream_sources(const AppConfig& config) {
    std::vector<StreamSource> out;
    const auto list = config.get("camera_sources");
    if (!list.is_array()) return out;
    for (const auto& item : list) {
        if (!item.is_object() || !item.contains("url") || !item["url"].is_string()) continue;
        out.push_back({item.value("name", std::string()), item["url"].get<std::string>()});
    }
    return out;
}

}  // namespace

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
}

TarnSpeakerApp::~TarnSpeakerApp() {
    // Threads must end before their objects go; a preview stuck in a read
    // is handed over to end by itself.
    if (preview_worker) CameraPreviewWorker::retire(std::move(preview_worker));
    if (detection_worker) detection_worker->stop();
}

QWidget* TarnSpeakerApp::build_header() {
    auto* header = new QWidget;
    header->setFixedHeight(60);
    header->setAttribute(Qt::WA_StyledBackground, true);
    header->setStyleSheet("background: rgba(255,255,255,0.75); border-bottom: 1px solid rgba(255,255,255,0.9);");
    auto* shadow = new QGraphicsDropShadowEffect(header);
    shadow->setBlurRadius(12);
    shadow->setOffset(0, 2);
    shadow->setColor(QColor(58, 88, 242, 15));
    header->setGraphicsEffect(shadow);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(20, 0, 20, 0);
    row->setSpacing(16);

    auto* logo_block = new QHBoxLayout();
    logo_block->setContentsMargins(0, 0, 0, 0);
    logo_block->setSpacing(8);
    logo_label = new QLabel;
    if (auto logo = LoadingOverlay::render_logo(QDir(resource_dir()).filePath("tarn_logo.svg"))) {
        logo_label->setPixmap(logo->scaled(88, 24, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    } else {
        logo_label->setText("tarn");
        logo_label->setStyleSheet(
            QString("font-size:19px;font-weight:800;color:%1;background:transparent;border:none;").arg(TARN_BLUE));
    }
    logo_block->addWidget(logo_label);
    logo_block->addWidget(styled_label(
        QString::fromUtf8("\u00b7 Speaker Detection"),
        QString("font-size:12px;color:%1;font-weight:400;background:transparent;border:none;").arg(TARN_MUTED)));
    row->addLayout(logo_block);

    header_event = styled_label(QString::fromUtf8("\u2014"),
                                QString("font-size:13px;font-weight:700;color:%1;").arg(TARN_DARK));
    header_event->setMaximumWidth(220);
    header_event->setToolTip("");
    header_stage = new QLabel(QString::fromUtf8("\u2014"));
    row->addWidget(header_event);
    row->addWidget(header_stage);
    row->addStretch(1);

    camera_combo = new QComboBox;
    camera_combo->setObjectName("headerCombo");
    camera_combo->setMinimumWidth(200);
    camera_combo->setMaximumWidth(300);
    camera_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    camera_combo->setToolTip("Kamera");
    connect(camera_combo, &QComboBox::currentIndexChanged, this, &TarnSpeakerApp::_on_cam_changed);
    res_combo = new QComboBox;
    res_combo->setObjectName("headerCombo");
    res_combo->setMinimumWidth(70);
    res_combo->setMaximumWidth(100);
    res_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    res_combo->setToolTip(QString::fromUtf8("Auflösung"));
    connect(res_combo, &QComboBox::currentIndexChanged, this, &TarnSpeakerApp::_on_res_changed);
    row->addWidget(camera_combo);
    row->addWidget(res_combo);

    auto* pill = new QWidget;
    pill->setAttribute(Qt::WA_StyledBackground, true);
    pill->setStyleSheet("background: rgba(255,255,255,0.55); border-radius: 8px;");
    pill->setFixedHeight(30);
    auto* pill_row = new QHBoxLayout(pill);
    pill_row->setContentsMargins(10, 0, 10, 0);
    pill_row->setSpacing(5);
    bubble_dot = new StatusDot;
    bubble_lbl = styled_label("tarn API",
                              QString("font-size:11px;color:%1;font-weight:500;background:transparent;").arg(TARN_MUTED));
    pill_row->addWidget(bubble_dot);
    pill_row->addWidget(bubble_lbl);
    row->addWidget(pill);

    gear_btn = new GradientButton(QString::fromUtf8("\u2699"), "icon");
    gear_btn->setFixedSize(30, 30);
    gear_btn->setToolTip("Einstellungen");
    connect(gear_btn, &QPushButton::clicked, this, &TarnSpeakerApp::_open_settings);
    event_btn = new GradientButton(QString::fromUtf8("\u21c4"), "icon");
    event_btn->setFixedSize(30, 30);
    event_btn->setToolTip("Event wechseln");
    connect(event_btn, &QPushButton::clicked, this, &TarnSpeakerApp::_show_event_dialog);
    row->addWidget(gear_btn);
    row->addWidget(event_btn);
    return header;
}

QWidget* TarnSpeakerApp::build_left_panel() {
    QWidget* panel = make_card(16, 0.8);
    panel->setFixedWidth(264);
    auto* col = new QVBoxLayout(panel);
    col->setContentsMargins(14, 16, 14, 14);
    col->setSpacing(12);

    auto* programme = new QWidget;
    programme->setAttribute(Qt::WA_StyledBackground, true);
    programme->setStyleSheet("background:rgba(59,133,245,0.06);border-radius:10px;border:1px solid rgba(59,133,245,0.12);");
    auto* prog_col = new QVBoxLayout(programme);
    prog_col->setContentsMargins(12, 10, 12, 10);
    prog_col->setSpacing(4);
    prog_col->addWidget(styled_label(
        "PROGRAMM", QString("font-size:9px;font-weight:700;color:%1;letter-spacing:1.2px;background:transparent;border:none;")
                        .arg(TARN_MUTED)));
    program_label = styled_label(
        QString::fromUtf8("\u2014"),
        QString("font-size:12px;font-weight:600;color:%1;background:transparent;border:none;").arg(TARN_DARK));
    program_label->setWordWrap(true);
    prog_col->addWidget(program_label);
    col->addWidget(programme);

    auto* heading = new QHBoxLayout();
    heading->addWidget(styled_label(
        "SPEAKER", QString("font-size:10px;font-weight:700;color:%1;letter-spacing:1px;").arg(TARN_MUTED)));
    heading->addStretch(1);
    speaker_count_label = styled_label("", QString("font-size:10px;color:%1;font-weight:500;").arg(TARN_MUTED));
    heading->addWidget(speaker_count_label);
    col->addLayout(heading);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setStyleSheet("QScrollArea { background:transparent; border:none; }");
    speaker_list_widget = new QWidget;
    speaker_list_widget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    speaker_list_layout = new QVBoxLayout(speaker_list_widget);
    speaker_list_layout->setContentsMargins(0, 0, 0, 0);
    speaker_list_layout->setSpacing(2);
    speaker_list_layout->addStretch(1);
    scroll->setWidget(speaker_list_widget);
    col->addWidget(scroll, 1);

    speakers_status = styled_label("Warte auf Event...", QString("font-size:11px;color:%1;font-weight:400;").arg(TARN_MUTED));
    speakers_status->setWordWrap(true);
    col->addWidget(speakers_status);
    load_btn = new GradientButton("Sprecher laden", "secondary");
    load_btn->setMinimumHeight(36);
    connect(load_btn, &QPushButton::clicked, this, &TarnSpeakerApp::_load_speakers);
    col->addWidget(load_btn);
    return panel;
}

QWidget* TarnSpeakerApp::build_centre() {
    auto* centre = new QWidget;
    auto* col = new QVBoxLayout(centre);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);

    QWidget* camera_card = make_card(16, 0.78);
    auto* cam_col = new QVBoxLayout(camera_card);
    cam_col->setContentsMargins(12, 12, 12, 12);
    camera_view = new CameraView;
    cam_col->addWidget(camera_view, 1);
    col->addWidget(camera_card, 1);

    const QString heading_style =
        QString("font-size:9px;font-weight:700;color:%1;letter-spacing:1px;background:transparent;").arg(TARN_MUTED);
    auto* bottom = new QHBoxLayout();
    bottom->setSpacing(10);
    QWidget* speaker_card = make_card(14, 0.82);
    speaker_card->setFixedWidth(220);
    auto* sc = new QVBoxLayout(speaker_card);
    sc->setContentsMargins(16, 12, 16, 12);
    sc->setSpacing(4);
    sc->addWidget(styled_label("AKTUELLER SPRECHER", heading_style));
    current_speaker_label = styled_label(
        QString::fromUtf8("\u2014"),
        QString("font-size:14px;font-weight:800;color:%1;background:transparent;").arg(TARN_BLUE));
    conf_label = styled_label("", QString("font-size:11px;color:%1;font-weight:400;").arg(TARN_MUTED));
    sc->addWidget(current_speaker_label);
    sc->addWidget(conf_label);
    bottom->addWidget(speaker_card);

    QWidget* status_card = make_card(14, 0.82);
    status_card->setFixedWidth(160);
    auto* st = new QVBoxLayout(status_card);
    st->setContentsMargins(16, 12, 16, 12);
    st->setSpacing(6);
    st->addWidget(styled_label("STATUS", heading_style));
    auto* status_row = new QHBoxLayout();
    status_row->setSpacing(6);
    status_dot = new StatusDot;
    status_label = styled_label(
        "Inaktiv", QString("font-size:13px;font-weight:600;color:%1;background:transparent;").arg(TARN_BODY));
    status_row->addWidget(status_dot);
    status_row->addWidget(status_label);
    status_row->addStretch(1);
    st->addLayout(status_row);
    fps_label = styled_label(QString::fromUtf8("\u2014 FPS"),
                             QString("font-size:10px;color:%1;background:transparent;").arg(TARN_MUTED));
    st->addWidget(fps_label);
    bottom->addWidget(status_card);

    start_btn = new GradientButton("Detection starten", "primary");
    start_btn->setEnabled(false);
    start_btn->setMinimumHeight(52);
    start_btn->setMinimumWidth(180);
    connect(start_btn, &QPushButton::clicked, this, &TarnSpeakerApp::_toggle_detection);
    clear_btn = new GradientButton(QString::fromUtf8("\u2715 Clear"), "ghost");
    clear_btn->setEnabled(false);
    clear_btn->setFixedHeight(52);
    connect(clear_btn, &QPushButton::clicked, this, &TarnSpeakerApp::_clear_speaker);
    assign_btn = new GradientButton(QString::fromUtf8("\u2295 Zuordnen"), "warning");
    assign_btn->setFixedHeight(52);
    assign_btn->setMinimumWidth(128);
    assign_btn->setEnabled(false);
    assign_btn->hide();
    assign_btn->setToolTip("Nicht erkanntes Gesicht manuell einem Speaker zuordnen");
    connect(assign_btn, &QPushButton::clicked, this, &TarnSpeakerApp::_open_manual_assign);
    reset_assign_btn = new GradientButton(QString::fromUtf8("\u21ba Reset"), "ghost");
    reset_assign_btn->setFixedHeight(52);
    reset_assign_btn->setMinimumWidth(100);
    reset_assign_btn->setEnabled(false);
    reset_assign_btn->hide();
    reset_assign_btn->setToolTip(QString::fromUtf8("Manuelle Zuordnungen zurücksetzen"));
    connect(reset_assign_btn, &QPushButton::clicked, this, &TarnSpeakerApp::_reset_assignments);
    for (auto* b : {start_btn, clear_btn, assign_btn, reset_assign_btn}) bottom->addWidget(b);
    bottom->addStretch(1);
    col->addLayout(bottom);

    log_widget = new CollapsibleLog;
    col->addWidget(log_widget);
    return centre;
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

void TarnSpeakerApp::_detect_cameras() {
    if (!env_.modules.ok) {
        _log("Import: " + env_.modules.error, "error");
        return;
    }
    _show_loading("Lade Kameraquellen");
    _log(QString("Suche Kameras (%1)...").arg(QString::fromStdString(system_name(env_.cameras.system))));
    _retry_camera();
}

void TarnSpeakerApp::_retry_camera() {
    if (!env_.modules.ok) return;
    cameras.clear();
    discovery_found_ = 0;
    const int limit = static_cast<int>(std::max<long long>(4, config.get_int("camera_max_index", DEFAULT_CAMERA_MAX_INDEX)));
    _cam_detect_worker = std::make_unique<CameraDetectWorker>(limit, stream_sources(config), env_.cameras);
    connect(_cam_detect_worker.get(), &CameraDetectWorker::camera_found, this, &TarnSpeakerApp::_on_camera_found);
    connect(_cam_detect_worker.get(), &CameraDetectWorker::cameras_done, this, &TarnSpeakerApp::_on_cameras_done);
    _cam_detect_worker->start();
}

void TarnSpeakerApp::_on_camera_found(const CameraDevice& device) {
    cameras.push_back(device);
    std::stable_sort(cameras.begin(), cameras.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    const int p = static_cast<int>(std::find_if(cameras.begin(), cameras.end(),
                                                [&](const auto& c) { return c.index == device.index; }) -
                                   cameras.begin());
    {
        const QSignalBlocker block(camera_combo);
        camera_combo->insertItem(p, QString::fromStdString(type_label(device.camera_type) + " \u2014 " + device.name));
    }
    QStringList resolutions;
    for (const auto& r : device.available_resolutions) resolutions << QString::fromStdString(r);
    _log(QString::fromUtf8("Kamera [%1]: %2 (%3) \u2014 %4")
             .arg(device.index)
             .arg(QString::fromStdString(device.name), QString::fromStdString(type_label(device.camera_type)),
                  resolutions.join(", ")),
         "success");
    if (++discovery_found_ == 1) {
        _hide_loading();
        {
            const QSignalBlocker block(camera_combo);
            camera_combo->setCurrentIndex(0);
        }
        _on_cam_changed(0);
    }
}

void TarnSpeakerApp::_on_cameras_done() {
    _hide_loading();
    if (!cameras.empty()) {
        _log(QString("%1 Kamera(s) gefunden").arg(cameras.size()), "success");
        int highest = -1;
        for (const auto& c : cameras)
            if (!c.is_stream()) highest = std::max(highest, c.index);
        if (highest >= 0) {
            const long long wanted = highest + 2;
            if (!config.contains("camera_max_index") || config.get_int("camera_max_index", -1) != wanted) {
                config.set("camera_max_index", wanted);
                save_config(config);
            }
        }
        return;
    }
    if (env_.cameras.system == System::Windows) {
        _log(QString::fromUtf8("Keine Kamera gefunden \u2014 bitte Kamera-Zugriff in Windows-Einstellungen prüfen."),
             "warning");
        camera_view->setText(QString::fromUtf8("Keine Kamera gefunden.\nWindows: Einstellungen \u2192 Datenschutz \u2192 "
                                               "Kamera aktivieren"));
        open_windows_camera_settings();
    } else {
        _log("Warte auf Kamera-Berechtigung...", "warning");
        camera_view->setText(QString::fromUtf8("Bitte Kamera-Zugriff erlauben \u2191"));
    }
    QTimer::singleShot(2000, this, &TarnSpeakerApp::_retry_camera);
}

void TarnSpeakerApp::_on_cam_changed(int position) {
    {
        const QSignalBlocker block(res_combo);
        res_combo->clear();
        if (position >= 0 && position < static_cast<int>(cameras.size())) {
            int selected = 0;
            const auto& list = cameras[position].available_resolutions;
            for (std::size_t i = 0; i < list.size(); ++i) res_combo->addItem(QString::fromStdString(list[i]));
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (list[i] == "720p") {
                    selected = static_cast<int>(i);
                    break;
                }
            }
            res_combo->setCurrentIndex(selected);
        }
    }
    if (position >= 0 && position < static_cast<int>(cameras.size())) _start_preview(position);
}

void TarnSpeakerApp::_on_res_changed(int) {
    const int position = camera_combo->currentIndex();
    if (position >= 0 && position < static_cast<int>(cameras.size())) _start_preview(position);
}

void TarnSpeakerApp::_start_preview(int position) {
    if (preview_worker) {
        disconnect(preview_worker.get(), nullptr, this, nullptr);
        CameraPreviewWorker::retire(std::move(preview_worker));
    }
    if (position < 0 || position >= static_cast<int>(cameras.size())) return;
    CameraDevice& cam = cameras[position];
    const int r = res_combo->currentIndex();
    if (r >= 0 && r < static_cast<int>(cam.available_resolutions.size())) cam.selected_resolution = cam.available_resolutions[r];
    _show_loading("Lade Kameraquelle");
    preview_worker = std::make_unique<CameraPreviewWorker>(cam, env_.cameras);
    connect(preview_worker.get(), &CameraPreviewWorker::frame_ready, this, &TarnSpeakerApp::_on_frame);
    connect(preview_worker.get(), &CameraPreviewWorker::log_msg, this,
            [this](const QString& m, const QString& level) { _log(m, level); });
    // A preview that ends without a frame must not leave the overlay up.
    connect(preview_worker.get(), &CameraPreviewWorker::ended_without_frame, this, &TarnSpeakerApp::_hide_loading);
    preview_worker->start();
}

void TarnSpeakerApp::_on_frame(const cv::Mat& frame) {
    if (overlay->isVisible()) _hide_loading();
    camera_view->update_frame(frame);
    ++_frame_count;
    if (detection_worker && detection_worker->isRunning()) detection_worker->push_frame(frame);
}

void TarnSpeakerApp::_update_fps() {
    const double seconds = std::max(0.001, _last_fps.restart() / 1000.0);
    fps_label->setText(QString("%1 FPS").arg(_frame_count / seconds, 0, 'f', 0));
    _frame_count = 0;
}

void TarnSpeakerApp::_show_event_dialog() {}
void TarnSpeakerApp::_open_settings() {}
void TarnSpeakerApp::_load_speakers() {}
void TarnSpeakerApp::_toggle_detection() {}
void TarnSpeakerApp::_clear_speaker() {}
void TarnSpeakerApp::_open_manual_assign() {}
void TarnSpeakerApp::_reset_assignments() {}

void TarnSpeakerApp::closeEvent(QCloseEvent* event) {
    _log("App wird beendet...", "info");
    if (preview_worker && preview_worker->isRunning()) preview_worker->stop();
    if (detection_worker && detection_worker->isRunning()) detection_worker->stop();
    event->accept();
}

}  // namespace tarn
