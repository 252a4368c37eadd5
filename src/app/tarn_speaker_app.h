#pragma once
#include "app/startup.h"
#include "camera/camera_manager.h"
#include "camera/camera_view.h"
#include "camera/camera_workers.h"
#include "common/configuration.h"
#include "common/job.h"
#include "common/records.h"
#include "outputs/output_rows_view.h"
#include "session/stage_session.h"
#include "settings/collapsible_log.h"
#include "ui/speaker_avatar_row.h"
#include "ui/status_widgets.h"
#include "ui/theme.h"
#include "ui/timeline_strip.h"
#include "update/update_banner.h"
#include "update/updater.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace tarn {

class FaceEngine;

// What the window needs from the outside world; tests replace the cameras.
struct AppEnvironment {
    ModuleStatus modules;
    CameraEnvironment cameras;
    UpdateEnvironment updates;  // the release host and the installing system
    ServiceEnvironment service;
};

// The main window: a view of the stage's run (StageSession), which it
// renders and to which it forwards the operator's actions. Its handlers live
// in one file per subject: layout and log (window_layout.cpp,
// tarn_speaker_app.cpp), cameras (camera_control.cpp), the event workflow
// (workflow.cpp), detection (detection_control.cpp), the timeline's export
// (timeline_control.cpp) and updates (update_wiring.cpp).
class TarnSpeakerApp : public QMainWindow {
    Q_OBJECT
public:
    explicit TarnSpeakerApp(AppEnvironment env = {}, QWidget* parent = nullptr);
    ~TarnSpeakerApp() override;

    void _log(const QString& message, LogLevel level = LogLevel::Info);
    void _show_loading(const QString& message = "Please wait");
    void _hide_loading();

    // The widgets: the window's visible face, for tests and tools too.
    QLabel* header_event;
    QLabel* header_stage;
    QComboBox* camera_combo;
    QComboBox* res_combo;
    StatusDot* bubble_dot;
    QLabel* bubble_lbl;
    GradientButton* gear_btn;
    GradientButton* event_btn;
    GradientButton* overview_btn;
    // The "Bühnenübersicht" of the stage runners of the settings; opened or raised.
    void open_stage_overview();
    QPointer<QWidget> stage_overview;
    UpdateBanner* update_banner;
    QLabel* program_label;
    QLabel* speaker_count_label;
    QWidget* speaker_list_widget;
    QVBoxLayout* speaker_list_layout;
    QLabel* speakers_status;
    GradientButton* load_btn;
    CameraView* camera_view;
    TimelineStrip* timeline_strip;
    OutputRowsView* output_rows;
    QLabel* current_speaker_label;
    QLabel* conf_label;
    QLabel* on_air_label;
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

    // Narrow views of the run-time state, for tests and tools.
    const AppConfig& configuration() const { return config; }
    StageSession& stage_session() { return *session_; }
    CameraPreviewWorker* preview() const { return preview_worker.get(); }
    bool detection_running() const { return session_->detection_running(); }
    // The face engine that detection uses (or will use when started).
    std::shared_ptr<FaceEngine> face_engine() const { return session_->engine(); }
    SpeakerAvatarRow* speaker_row(const QString& uid) const;
    long long frames_shown() const { return frames_shown_; }
    // The running detection's analysis times (empty while stopped).
    std::vector<double> analysis_times_ms() const { return session_->analysis_times_ms(); }
    // Analyses of the running detection that reached the window.
    long long analyses_shown() const { return session_->analyses(); }
    // A speaker load runs whose answer the window has not had yet.
    bool load_pending() const { return session_->load_pending(); }
    // The hourly release checks; null without the components.
    const QTimer* update_timer() const { return _update_timer; }
    // A release check now, as the hourly timer makes one.
    void check_for_updates_now() { _check_for_updates(); }

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Layout.
    void connect_session();
    QWidget* build_header();
    QWidget* build_left_panel();
    QWidget* build_centre();

    // Cameras.
    void _detect_cameras();
    void _on_camera_found(const CameraDevice& device);
    void _on_cameras_done();
    void _retry_camera();
    void on_discovery_failed(const QString& error);
    void on_source_unavailable(const QString& name);
    void on_frames_stopped();
    void _on_cam_changed(int position);
    void _on_res_changed(int position);
    void _start_preview(int position);
    // The full frame and the picture the preview worker made for the view.
    void _on_frame(const cv::Mat& frame, const cv::Mat& picture = cv::Mat());
    void _update_fps();

    // The event workflow.
    void _startup_flow();
    void _show_event_dialog();
    void _open_event_dialog();
    std::optional<EventChoice> run_event_dialog();
    void _open_settings();
    void on_settings_changed();
    void _load_speakers();
    void show_service_status();
    void show_event_labels();
    void show_program(ProgramPhase before);
    void show_speaker_summary();
    void rebuild_speaker_rows();

    // Detection.
    void _toggle_detection();
    void show_detection_state();
    void _on_unknown_detected(int count);
    void _open_manual_assign(const std::optional<FaceClickInfo>& info);
    void _reset_assignments();
    void show_current_speaker();
    void _clear_speaker();

    // The timeline's export.
    void export_timeline();

    // Update wiring
    void setup_updates();
    void _check_for_updates();
    void _on_update_available(const UpdateInfo& info);
    void _show_update_dialog();
    QTimer* _update_timer = nullptr;  // hourly checks; only when the components are there
    JobHandle update_check_;          // the check started last
    std::optional<UpdateInfo> _pending_update;

    // Stops every worker within one bound and hands over those that do not
    // end in time; used by closing and by destruction, whichever comes first.
    void shut_down_workers();

    AppEnvironment env_;
    Configuration config;
    // The stage's run; the window only renders it.
    std::unique_ptr<StageSession> session_;

    std::map<QString, SpeakerAvatarRow*> _speaker_rows;

    // Cameras.
    std::vector<CameraDevice> cameras;
    std::unique_ptr<CameraDetectWorker> _cam_detect_worker;
    std::unique_ptr<CameraPreviewWorker> preview_worker;
    int discovery_found_ = 0;
    std::set<QString> unavailable_sources_;  // video sources reported as unavailable
    int _frame_count = 0;
    long long frames_shown_ = 0;
    QElapsedTimer _last_fps;
    QTimer _fps_timer;

    // The log.
    QStringList _log_lines;
};

}  // namespace tarn
