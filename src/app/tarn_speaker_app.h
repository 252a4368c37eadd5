#pragma once
#include "app_config.h"
#include "camera_manager.h"
#include "camera_view.h"
#include "camera_workers.h"
#include "collapsible_log.h"
#include "speaker_avatar_row.h"
#include "status_widgets.h"
#include "theme.h"
#include "update_banner.h"
#include "update_threads.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>
#include <vector>

namespace tarn {

class DetectionWorker;

// Whether the components the shell binds at start are there.
struct ModuleStatus {
    bool ok = true;
    QString error;  // IMPORT_ERROR when !ok
};
ModuleStatus check_modules();

// What the window needs from the outside world; tests replace the cameras.
struct AppEnvironment {
    ModuleStatus modules;
    CameraEnvironment cameras;
    UpdateEnvironment updates;  // the release host and the installing system
};

class TarnSpeakerApp : public QMainWindow {
    Q_OBJECT
public:
    explicit TarnSpeakerApp(AppEnvironment env = {}, QWidget* parent = nullptr);
    ~TarnSpeakerApp() override;

    void _log(const QString& message, const QString& level = "info");
    void _show_loading(const QString& message = "Please wait");
    void _hide_loading();

    AppConfig config;

    // Widgets (Part of the window's public face for the handlers and tests).
    QLabel* header_event;
    QLabel* header_stage;
    QComboBox* camera_combo;
    QComboBox* res_combo;
    StatusDot* bubble_dot;
    QLabel* bubble_lbl;
    GradientButton* gear_btn;
    GradientButton* event_btn;
    UpdateBanner* update_banner;
    QLabel* program_label;
    QLabel* speaker_count_label;
    QWidget* speaker_list_widget;
    QVBoxLayout* speaker_list_layout;
    QLabel* speakers_status;
    GradientButton* load_btn;
    CameraView* camera_view;
    QLabel* current_speaker_label;
    QLabel* conf_label;
    StatusDot* status_dot;
    QLabel* status_label;
    QLabel* fps_label;
    GradientButton* start_btn;
    GradientButton* clear_btn;
    GradientButton* assign_btn;
    GradientButton* reset_assign_btn;
    CollapsibleLog* log_widget;
    LoadingOverlay* overlay;
    QLabel* logo_label;
    QTimer _fps_timer;
    QStringList _log_lines;

    // Camera state.
    std::vector<CameraDevice> cameras;
    std::unique_ptr<CameraDetectWorker> _cam_detect_worker;
    std::unique_ptr<CameraPreviewWorker> preview_worker;
    int _frame_count = 0;
    QElapsedTimer _last_fps;
    std::unique_ptr<DetectionWorker> detection_worker;

    void _detect_cameras();
    void _on_camera_found(const CameraDevice& device);
    void _on_cameras_done();
    void _retry_camera();
    void _on_cam_changed(int position);
    void _on_res_changed(int position);
    void _start_preview(int position);
    void _on_frame(const cv::Mat& frame);
    void _update_fps();

    // Handlers of the event workflow and detection control; this build
    // only has their wiring.
    void _show_event_dialog();
    void _open_settings();
    void _load_speakers();
    void _toggle_detection();
    void _clear_speaker();
    void _open_manual_assign();
    void _reset_assignments();

    // Update wiring
    QTimer* _update_timer = nullptr;  // hourly checks; only when the components are there
    UpdateThreadPtr<UpdateCheckThread> _update_checker;  // the check started last
    std::vector<UpdateThreadPtr<UpdateCheckThread>> _replaced_update_checkers;  // still running when replaced
    std::optional<UpdateInfo> _pending_update;
    void _check_for_updates();
    void _on_update_available(const UpdateInfo& info);
    void _show_update_dialog();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* build_header();
    QWidget* build_left_panel();
    QWidget* build_centre();
    void _startup_flow();
    void _setup_updates();

    AppEnvironment env_;
    int discovery_found_ = 0;
};

}  // namespace tarn
