// tarn-screenshots: renders every widget of the interface kit in its main
// states to PNG files, so that a person can look at them.
#include "camera_view.h"
#include "collapsible_log.h"
#include "speaker_avatar_row.h"
#include "status_widgets.h"
#include "theme.h"
#include "standin_server.h"
#include "update_banner.h"
#include "update_dialog.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QElapsedTimer>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <opencv2/imgproc.hpp>

#include <iostream>

using namespace tarn;

namespace {

QString out_dir;

void save(QWidget& w, const QString& name, bool fit = true) {
    w.ensurePolished();
    if (fit) w.adjustSize();
    const QString path = QDir(out_dir).filePath(name + ".png");
    w.grab().save(path);
    std::cout << path.toStdString() << "\n";
}

// Shows a widget on the window background, as it appears in the product.
struct Stage {
    GradientBackground root;
    QVBoxLayout layout{&root};
    explicit Stage(QWidget* content, QSize size = {}) {
        root.setStyleSheet(QSS());
        layout.setContentsMargins(16, 16, 16, 16);
        layout.addWidget(content);
        if (size.isValid()) root.resize(size);
        root.show();
    }
};

// Runs the event loop until done() holds or ten seconds passed.
bool wait_for(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// The update dialog in its offer, downloading, download-failed and
// install-failed states, driven by real downloads from the release host.
void update_dialogs() {
    tarn::standin::StandinServer host(nlohmann::json::object());
    host.start();
    tarn::standin::ReleaseAsset asset;
    asset.bytes = std::string(400000, 'x');
    host.add_asset("good.zip", asset);
    host.add_asset("stalled.zip", asset);
    host.add_asset("broken.zip", asset);
    tarn::standin::Fault stall, failure;
    stall.path = "/assets/stalled.zip";
    stall.delay_ms = 60000;
    failure.path = "/assets/broken.zip";
    failure.status = 500;
    host.add_fault(stall);
    host.add_fault(failure);
    QTemporaryDir temp;
    UpdateEnvironment env;
    env.system.temp_dir = temp.path();
    const std::string notes = "Neu in 1.8.0:\n- Sprecherwechsel schneller erkannt\n- Kamera-Auswahl merkt sich die "
                              "Auflösung\n- Fehlerbehebungen";
    auto info = [&](const std::string& asset_name) {
        return UpdateInfo{"1.8.0", notes, host.origin() + "/assets/" + asset_name, asset_name, ""};
    };
    {
        UpdateDialog dialog(info("good.zip"));
        dialog.show();
        save(dialog, "update_dialog_offer", false);
    }
    {
        UpdateDialog dialog(info("stalled.zip"), nullptr, env);
        dialog.show();
        dialog._start_download();
        dialog.progress_bar()->setValue(42);  // as a report half-way would
        QApplication::processEvents();
        save(dialog, "update_dialog_downloading", false);
    }
    {
        UpdateDialog dialog(info("broken.zip"), nullptr, env);
        dialog.show();
        dialog._start_download();
        wait_for([&] { return dialog.install_button()->isEnabled(); });
        save(dialog, "update_dialog_download_failed", false);
    }
    {
        UpdateDialog dialog(info("good.zip"), nullptr, env);
        dialog.show();
        dialog._start_download();
        wait_for([&] { return dialog.later_button()->isEnabled(); });
        save(dialog, "update_dialog_install_failed", false);
    }
}

cv::Mat stage_frame() {
    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(70, 60, 55));
    cv::rectangle(frame, {0, 560}, {1280, 720}, cv::Scalar(40, 35, 30), cv::FILLED);
    for (int x : {300, 700}) cv::ellipse(frame, {x + 100, 300}, {90, 120}, 0, 0, 360, cv::Scalar(150, 170, 200), cv::FILLED);
    return frame;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setFont(QFont("Manrope", 13));
    out_dir = argc > 1 ? argv[1] : "screenshots";
    QDir().mkpath(out_dir);

    {
        auto* box = new QWidget;
        auto* row = new QHBoxLayout(box);
        for (const char* v : {"primary", "secondary", "ghost", "warning", "danger"}) row->addWidget(new GradientButton(v, v));
        auto* icon = new GradientButton(QString::fromUtf8("\u2699"), "icon");
        icon->setFixedSize(30, 30);
        row->addWidget(icon);
        auto* disabled = new GradientButton("primary (aus)");
        disabled->setEnabled(false);
        row->addWidget(disabled);
        Stage s(box);
        save(s.root, "buttons");
    }
    {
        QWidget* card = make_card();
        auto* l = new QVBoxLayout(card);
        l->addWidget(new QLabel("Eine Karte auf dem Hintergrund"));
        Stage s(card, {420, 160});
        save(s.root, "card");
    }
    {
        auto* box = new QWidget;
        auto* row = new QHBoxLayout(box);
        for (const char* st : {"idle", "connecting", "active", "error"}) {
            auto* dot = new StatusDot;
            dot->set_status(st);
            row->addWidget(dot);
            row->addWidget(new QLabel(st));
        }
        for (std::optional<bool> d : {std::optional<bool>(true), std::optional<bool>(false)}) {
            auto* badge = new DetectionBadge;
            badge->set_detected(d);
            row->addWidget(badge);
        }
        Stage s(box);
        QTimer::singleShot(400, &app, &QApplication::quit);
        app.exec();
        save(s.root, "status");
    }
    {
        QWidget window;
        window.resize(600, 360);
        GradientBackground bg(&window);
        bg.resize(window.size());
        LoadingOverlay overlay(&window);
        overlay.resize(window.size());
        overlay.show_loading("Lade Kameraquellen");
        window.show();
        QTimer::singleShot(900, &app, &QApplication::quit);
        app.exec();
        window.grab().save(QDir(out_dir).filePath("loading_overlay.png"));
        std::cout << QDir(out_dir).filePath("loading_overlay.png").toStdString() << "\n";
    }
    {
        auto* list = new QWidget;
        auto* col = new QVBoxLayout(list);
        auto* a = new SpeakerAvatarRow("u1", "Anna Berger");
        a->set_active(true);
        a->set_detected(true);
        auto* b = new SpeakerAvatarRow("u2", "Lena Hoffmann");
        b->set_detected(false);
        auto* c = new SpeakerAvatarRow("u3", "Dr. Sophie Maria Wagner-Lindqvist");
        col->addWidget(a);
        col->addWidget(b);
        col->addWidget(c);
        QWidget* card = make_card();
        auto* l = new QVBoxLayout(card);
        l->addWidget(list);
        Stage s(card, {320, 260});
        save(s.root, "speaker_rows");
    }
    for (const char* mode : {"Gesichtserkennung", "Spracherkennung"}) {
        CameraView view;
        view.resize(760, 440);
        view.set_detection_mode(mode);
        view.set_detections({{180, 500, 420, 300, "recognized", "Anna Berger", "u1"},
                             {180, 900, 420, 700, "unknown", "", ""}});
        view.show();
        view.update_frame(stage_frame());
        save(view, QString("camera_view_") + mode, false);
        view.set_detections({{10, 500, 250, 300, "passive", "Anna Berger", "u1"}, {180, 900, 420, 700, "passive", "", ""}});
        view.update_frame(stage_frame());
        if (QString(mode) == "Gesichtserkennung") save(view, "camera_view_passive_tag_inside", false);
    }
    {
        CameraView view;
        view.resize(760, 440);
        view.show();
        save(view, "camera_view_placeholder", false);
    }
    {
        UpdateBanner* banner = new UpdateBanner;
        banner->show_update("1.8.0");
        Stage s(banner, {700, 80});
        save(s.root, "update_banner");
    }
    update_dialogs();
    {
        auto* log = new CollapsibleLog;
        log->set_log("<span style='color:#9CA3AF'>10:00:01</span> Kamera aktiv", "Kamera aktiv: Camera 0 — 1280x720",
                     "10:00:01 [OK] Kamera aktiv");
        Stage collapsed(log, {700, 90});
        save(collapsed.root, "log_collapsed");
        log->_toggle();
        log->set_log("<span style='color:#9CA3AF'>10:00:01</span> Kamera aktiv<br>"
                     "<span style='color:#9CA3AF'>10:00:02</span> <span style='color:#22C55E'>Anna Berger (87%)</span><br>"
                     "<span style='color:#9CA3AF'>10:00:05</span> <span style='color:#EF4444'>Kein Programm</span>",
                     "Kein Programm", "10:00:05 [ERROR] Kein Programm");
        collapsed.root.resize(700, 280);
        save(collapsed.root, "log_expanded");
    }
    return 0;
}
