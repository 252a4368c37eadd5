// tarn-screenshots: renders every widget of the interface kit in its main
// states, the dialogs, and the main window running on the demo video, to PNG
// files, so that a person can look at them.
#include "app/tarn_speaker_app.h"
#include "camera/camera_view.h"
#include "common/configuration.h"
#include "common/paths.h"
#include "data/event_selection_dialog.h"
#include "overview/runner_edit_dialog.h"
#include "overview/stage_overview_window.h"
#include "recognition/manual_assign_dialog.h"
#include "settings/collapsible_log.h"
#include "settings/settings_dialog.h"
#include "outputs/output_edit_dialog.h"
#include "outputs/output_rows_view.h"
#include "standin/demo_data.h"
#include "standin/release_signing.h"
#include "standin/standin_server.h"
#include "ui/speaker_avatar_row.h"
#include "ui/status_widgets.h"
#include "ui/theme.h"
#include "ui/timeline_strip.h"
#include "update/update_banner.h"
#include "update/update_dialog.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <opencv2/imgproc.hpp>

#include <httplib.h>

#include <iostream>
#include <thread>

using namespace tarn;

namespace {

// Folder that receives every PNG; main sets it from the first argument before any shot is saved.
QString out_dir;

// Polishes the widget so the style sheet applies, optionally shrinks it to its size hint, renders
// it with grab into out_dir/name.png and prints the path. Pass fit = false to keep a size the
// caller or the widget set.
void save(QWidget& w, const QString& name, bool fit = true) {
    w.ensurePolished();
    if (fit) w.adjustSize();
    const QString path = QDir(out_dir).filePath(name + ".png");
    w.grab().save(path);
    std::cout << path.toStdString() << "\n";
}

// Shows a widget on the window background, as it appears in the product.
struct Stage {
    // root is declared before layout, so it exists when the layout is installed on it, and the
    // layout is destroyed before it.
    GradientBackground root;
    QVBoxLayout layout{&root};
    // The layout reparents content into root, so root's destructor deletes it; callers therefore
    // pass widgets made with new. Without a size, the root takes its size from save's adjustSize.
    explicit Stage(QWidget* content, QSize size = {}) {
        root.setStyleSheet(QSS());
        layout.setContentsMargins(16, 16, 16, 16);
        layout.addWidget(content);
        if (size.isValid()) root.resize(size);
        root.show();
    }
};

// The main window as the operator sees it at start: a throw-away home whose
// camera is the demo video, no camera devices.
void main_window(QApplication& app) {
    // The temporary home is removed when this function returns, after the window in the inner
    // block has been destroyed.
    QTemporaryDir home;
    // The previous HOME is kept here and set back after the window has closed.
    const QByteArray old_home = qgetenv("HOME");
    qputenv("HOME", home.path().toLocal8Bit());
    ensure_user_dir();
    const QString video = QDir(home.path()).filePath("stage.avi");
    std::string error;
    if (!standin::write_demo_video(video.toStdString(), TARN_SAMPLES_DIR, &error)) {
        std::cerr << "demo video: " << error << "\n";
        return;
    }
    QFile config(config_path());
    config.open(QIODevice::WriteOnly);
    config.write(QString(R"({"event_id": "demo-event", "event_name": "tarn Demo-Konferenz 2026",
 "stage_id": "stage-main", "stage_name": "Hauptb\u00fchne",
 "camera_sources": [{"name": "Demo-B\u00fchne", "url": "%1"}]})")
                     .arg(video)
                     .toUtf8());
    config.close();
    {
        AppEnvironment env;
        env.modules = check_modules();
        env.cameras.open = [](const CaptureSource& source, int backend) -> std::shared_ptr<Capture> {
            if (!source.is_stream()) return nullptr;  // no devices: the picture is the demo stage
            return open_opencv_capture(source, backend);
        };
        // Built only after HOME, the per-user folder and the config are in place, and destroyed at
        // the end of this block, before HOME is set back.
        TarnSpeakerApp window(env);
        // The event dialog opens by itself at start; closing it keeps the
        // stored event, and the picture is the window's.
        QTimer close_dialogs;
        // Connected and started before show, so the dialog that opens at start is caught by the 50
        // ms polling.
        QObject::connect(&close_dialogs, &QTimer::timeout, [] {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dialog->reject();
        });
        close_dialogs.start(50);
        window.show();
        // Until the first picture replaced the loading overlay, then a moment
        // of video. A local loop: QApplication::quit() would close the window.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 20000 && window.overlay->isVisible()) app.processEvents(QEventLoop::AllEvents, 50);
        // 1.5 s more in a nested loop, so some video frames are drawn before the grab.
        QEventLoop settle;
        QTimer::singleShot(1500, &settle, &QEventLoop::quit);
        settle.exec();
        const QString path = QDir(out_dir).filePath("main_window.png");
        window.grab().save(path);
        std::cout << path.toStdString() << "\n";
        window.close();
    }
    qputenv("HOME", old_home);
}

// The main window after a while of detection on the demo stage: the
// speakers loaded from the stand-in, published in turn, the day's timeline
// under the picture; and the dialog that exports it.
void main_window_detecting(QApplication& app) {
    QTemporaryDir home;
    const QByteArray old_home = qgetenv("HOME");
    qputenv("HOME", home.path().toLocal8Bit());
    ensure_user_dir();
    std::string error;
    // Photos are loaded first; an empty map means demo_photos failed and set error.
    const auto photos = standin::demo_photos(TARN_SAMPLES_DIR, &error);
    const QString video = QDir(home.path()).filePath("stage.avi");
    // Through short-circuit evaluation, the video is only written when the photos loaded.
    if (photos.empty() || !standin::write_demo_video(video.toStdString(), TARN_SAMPLES_DIR, &error)) {
        std::cerr << "demo stage: " << error << "\n";
        qputenv("HOME", old_home);
        return;
    }
    standin::StandinServer server(standin::demo_fixture());
    for (const auto& [name, bytes] : photos) server.add_photo(name, bytes);
    server.start();
    QFile config(config_path());
    config.open(QIODevice::WriteOnly);
    config.write(nlohmann::json{{"proxy_url", server.url()},
                                {"event_id", "demo-event"},
                                {"event_name", "tarn Demo-Konferenz 2026"},
                                {"stage_id", "stage-main"},
                                {"stage_name", "Hauptb\u00fchne"},
                                {"cooldown_seconds", 1.0},
                                {"camera_sources", {{{"name", "Demo-B\u00fchne"}, {"url", video.toStdString()}}}}}
                     .dump()
                     .c_str());
    config.close();
    {
        AppEnvironment env;
        env.modules = check_modules();
        env.cameras.open = [](const CaptureSource& source, int backend) -> std::shared_ptr<Capture> {
            if (!source.is_stream()) return nullptr;
            return open_opencv_capture(source, backend);
        };
        // The release check goes to a loopback port instead of a public host.
        env.updates.release_url = "http://127.0.0.1:9/repos/tarn/demo/releases/latest";
        TarnSpeakerApp window(env);
        QString shot_of_dialog;
        QTimer dialogs;
        // Besides rejecting every modal dialog, the watcher takes one shot. When shot_of_dialog
        // holds a name and the active modal dialog is named chapterStart, that dialog is saved
        // under the name before it is rejected. The name is then cleared, so only the first such
        // dialog is shot.
        QObject::connect(&dialogs, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            if (dialog->objectName() == "chapterStart" && !shot_of_dialog.isEmpty()) {
                save(*dialog, shot_of_dialog, false);
                shot_of_dialog.clear();
            }
            dialog->reject();
        });
        dialogs.start(50);
        window.show();
        // Polls done between processEvents slices of up to 50 ms and returns done's final value,
        // so an elapsed timeout still reports a late success.
        auto until = [&](const std::function<bool()>& done, int ms) {
            QElapsedTimer clock;
            clock.start();
            while (!done() && clock.elapsed() < ms) app.processEvents(QEventLoop::AllEvents, 50);
            return done();
        };
        // True once any plain log line contains part.
        auto logged = [&](const QString& part) {
            for (const auto& line : window.log_widget->plain_lines())
                if (line.contains(part)) return true;
            return false;
        };
        // Waits up to 20 s for the log line about keeping the stored event; without that line no
        // shot is taken.
        if (!until([&] { return logged("Event beibehalten"); }, 20000)) return;
        window.load_btn->click();
        if (!until([&] { return window.start_btn->isEnabled(); }, 120000)) {
            std::cerr << "demo stage: the speakers did not load\n";
            return;
        }
        window.start_btn->click();
        // Waits for at least four timeline segments for up to 40 s; the shot below is taken
        // whether or not that count was reached.
        until([&] { return window.stage_session().timeline().segments().size() >= 4; }, 40000);
        // done is always false, so this only runs events for 1.5 s.
        until([] { return false; }, 1500);  // the picture and the card agree again
        const QString path = QDir(out_dir).filePath("main_window_timeline.png");
        window.grab().save(path);
        std::cout << path.toStdString() << "\n";
        // The name is set before the export request, so the watcher saves the export dialog and
        // then rejects it while it is the active modal.
        shot_of_dialog = "timeline_export_dialog";
        window.log_widget->export_timeline_requested();
        window.close();
    }
    qputenv("HOME", old_home);
}

// Runs the event loop until done() holds or ten seconds passed.
bool wait_for(const std::function<bool()>& done) {
    // Polls in 20 ms slices, so a wait can end up to one slice after the ten seconds.
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// The stage overview over three runners: one on air, one whose camera
// stopped, one that does not answer. The first two are controls that serve
// a fixed status, as a runner's would read; photos from the stand-in.
void stage_overview_shot() {
    std::string error;
    tarn::standin::StandinServer photos(nlohmann::json::object());
    for (const auto& [name, bytes] : tarn::standin::demo_photos(TARN_SAMPLES_DIR, &error))
        photos.add_photo(name, bytes);
    photos.start();
    // The on-air since time is set 42 seconds before now.
    const QDateTime now = QDateTime::currentDateTime();
    // Two statuses, one for each live control: the first is on air with a delivering camera at 25
    // fps; the second has no one on air and a camera whose last frame is 6.4 s old.
    const nlohmann::json statuses[] = {
        {{"stage", {{"id", "stage-main"}, {"name", "Hauptbühne"}}},
         {"on_air",
          {{"uid", "spk-anna"},
           {"name", "Anna Berger"},
           {"since", now.addSecs(-42).toString(Qt::ISODateWithMs).toStdString()},
           {"photo_url", photos.origin() + "/photos/anna.jpg"}}},
         {"detection", {{"phase", "running"}, {"running", true}}},
         {"camera", {{"delivering", true}, {"fps", 25.0}, {"frame_age_ms", 38}}}},
        {{"stage", {{"id", "stage-forum"}, {"name", "Forum"}}},
         {"on_air", nullptr},
         {"detection", {{"phase", "no_camera_picture"}, {"running", true}}},
         {"camera", {{"delivering", false}, {"fps", 0.0}, {"frame_age_ms", 6400}}}},
    };
    // The servers are held through unique_ptr, so each address a listening thread received stays
    // fixed when the vector grows.
    std::vector<std::unique_ptr<httplib::Server>> controls;
    std::vector<std::thread> threads;
    std::vector<RunnerEntry> entries;
    for (const auto& status : statuses) {
        auto control = std::make_unique<httplib::Server>();
        // One server-sent event: the data: field with the status JSON, ended by a blank line.
        const std::string event = "data: " + status.dump() + "\n\n";
        control->Get("/events", [event](const httplib::Request&, httplib::Response& res) {
            // At offset 0 the provider sends the status event. Every later call sleeps 200 ms and
            // sends a 14-byte comment line, so the stream stays open until a write fails.
            res.set_chunked_content_provider("text/event-stream", [event](size_t offset, httplib::DataSink& sink) {
                if (offset == 0) return sink.write(event.data(), event.size());
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return sink.write(": still here\n\n", 14);
            });
        });
        const std::string body = status.dump();
        control->Get("/status", [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/json");
        });
        // As a runner answers a clear while its detection does not run.
        control->Post("/clear", [](const httplib::Request&, httplib::Response& res) {
            // 409 with a JSON error body.
            res.status = 409;
            res.set_content(R"({"error":"detection is not running"})", "application/json");
        });
        // Binding first yields the port at once, so the entry's address is known before the thread
        // starts; listen_after_bind blocks, so it runs on its own thread.
        const int port = control->bind_to_any_port("127.0.0.1");
        entries.push_back({"", QString("http://127.0.0.1:%1").arg(port), "", {}});
        threads.emplace_back([server = control.get()] { server->listen_after_bind(); });
        controls.push_back(std::move(control));
    }
    // A third runner on a loopback port where no control listens.
    entries.push_back({QString::fromUtf8("Saal 3"), "http://127.0.0.1:9", "", {}});
    {
        StageOverviewWindow window(std::make_unique<StageOverview>(entries));
        window.setStyleSheet(QSS());
        window.show();
        // Waits up to 10 s until both served rows have a status and the third row is red.
        wait_for([&] {
            const auto& rows = window.overview().rows();
            return rows[0].has_status && rows[1].has_status && rows[2].red;
        });
        // The photo's download, then its round picture.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 1500) QApplication::processEvents(QEventLoop::AllEvents, 20);
        save(window, "stage_overview", false);
        // A refused command, said above the table.
        if (auto* clear = window.findChild<QPushButton*>("clear_1")) clear->click();
        wait_for([&] { return window.command_note->isVisible(); });
        save(window, "stage_overview_refused", false);
    }
    // The window is gone by now. Each stop ends its server's blocking listen, so each join
    // returns.
    for (auto& control : controls) control->stop();
    for (auto& thread : threads) thread.join();
    photos.stop();
}

// The update dialog in its offer, downloading, download-failed and
// install-failed states, driven by real downloads from the release host.
void update_dialogs() {
    tarn::standin::StandinServer host(nlohmann::json::object());
    host.start();
    tarn::standin::ReleaseAsset asset;
    // All three assets share these 400000 bytes, so a single digest fits each of them.
    asset.bytes = std::string(400000, 'x');
    host.add_asset("good.zip", asset);
    host.add_asset("stalled.zip", asset);
    host.add_asset("broken.zip", asset);
    tarn::standin::Fault stall, failure;
    stall.path = "/assets/stalled.zip";
    stall.delay_ms = 60000;
    // The faults delay stalled.zip by 60 s and answer broken.zip with status 500, so identical
    // bytes produce different dialog states.
    failure.path = "/assets/broken.zip";
    failure.status = 500;
    host.add_fault(stall);
    host.add_fault(failure);
    // Signed with the stand-in's demo key, which this environment trusts.
    const std::string sums = tarn::standin::release_sums_text(
        {{"good.zip", asset.bytes}, {"stalled.zip", asset.bytes}, {"broken.zip", asset.bytes}});
    // The sums and their signature are served as assets beside the zips, at the URLs that info
    // points to.
    for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"SHA256SUMS", sums},
                                      {"SHA256SUMS.sig", tarn::standin::demo_release_key().sign(sums)}}) {
        tarn::standin::ReleaseAsset file;
        file.bytes = bytes;
        host.add_asset(name, file);
    }
    QTemporaryDir temp;
    UpdateEnvironment env;
    // Only dialogs given env download into this temporary folder and check against the demo public
    // key; the offer dialog is built without it and never started.
    env.system.temp_dir = temp.path();
    env.system.release_key = tarn::standin::demo_release_key().public_hex;
    const std::string notes =
        "Neu in 1.8.0:\n- Sprecherwechsel schneller erkannt\n- Kamera-Auswahl merkt sich die "
        "Auflösung\n- Fehlerbehebungen";
    auto info = [&](const std::string& asset_name) {
        UpdateInfo update;
        update.version = "1.8.0";
        update.changelog = notes;
        update.download_url = host.origin() + "/assets/" + asset_name;
        update.asset_name = asset_name;
        // The same digest for every asset name, since all three share asset.bytes.
        update.digest = tarn::standin::sha256_digest(asset.bytes);
        update.sums_url = host.origin() + "/assets/SHA256SUMS";
        update.signature_url = host.origin() + "/assets/SHA256SUMS.sig";
        return update;
    };
    {
        UpdateDialog dialog(info("good.zip"));
        dialog.show();
        save(dialog, "update_dialog_offer", false);
    }
    {
        UpdateDialog dialog(info("stalled.zip"), nullptr, env);
        dialog.show();
        // The stalled request keeps the dialog in its downloading state; processEvents paints the
        // bar's new value before the grab.
        dialog._start_download();
        dialog.progress_bar()->setValue(42);  // as a report half-way would
        QApplication::processEvents();
        save(dialog, "update_dialog_downloading", false);
    }
    {
        UpdateDialog dialog(info("broken.zip"), nullptr, env);
        dialog.show();
        dialog._start_download();
        // The 500 answer ends this download; the shot waits up to 10 s for the install button to
        // become enabled.
        wait_for([&] { return dialog.install_button()->isEnabled(); });
        save(dialog, "update_dialog_download_failed", false);
    }
    {
        UpdateDialog dialog(info("good.zip"), nullptr, env);
        dialog.show();
        dialog._start_download();
        // The good asset downloads in full; the install-failure shot waits up to 10 s for the
        // later button to become enabled.
        wait_for([&] { return dialog.later_button()->isEnabled(); });
        save(dialog, "update_dialog_install_failed", false);
    }
}

cv::Mat stage_frame() {
    // A 1280x720 three-channel frame: a uniform fill, a darker band over rows 560 to 720, and two
    // filled ellipses 180 wide and 240 high, centred at x 400 and 800, y 300.
    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(70, 60, 55));
    cv::rectangle(frame, {0, 560}, {1280, 720}, cv::Scalar(40, 35, 30), cv::FILLED);
    for (int x : {300, 700})
        cv::ellipse(frame, {x + 100, 300}, {90, 120}, 0, 0, 360, cv::Scalar(150, 170, 200), cv::FILLED);
    return frame;
}

// Runs the dialog's load of an event id and waits for its answer.
void load_event(EventSelectionDialog& dialog, const QString& id) {
    QEventLoop loop;
    // Connected before _load starts. The nested loop then runs until load_finished arrives, with
    // no timeout of its own.
    QObject::connect(&dialog, &EventSelectionDialog::load_finished, &loop, &QEventLoop::quit);
    dialog.event_input()->setText(id);
    dialog._load();
    loop.exec();
}

// The manual assignment as the operator opens it: from the button, and on a
// recognised face with a speaker chosen. Photos come from the stand-in; one
// speaker has none and shows initials.
void manual_assign_dialogs(QWidget& window) {
    std::string error;
    const auto photos = standin::demo_photos(TARN_SAMPLES_DIR, &error);
    if (photos.empty()) {
        std::cerr << "demo photos: " << error << "\n";
        return;
    }
    standin::StandinServer server(nlohmann::json::object());
    for (const auto& [name, bytes] : photos) server.add_photo(name, bytes);
    server.start();
    std::vector<SpeakerRecord> speakers;
    const auto fixture = standin::demo_fixture();
    // Each fixture speaker's photo_url holds an {origin} placeholder, 8 characters long, which is
    // replaced by this server's origin.
    for (const auto& [uid, record] : fixture["speakers"].items()) {
        SpeakerRecord s = record;
        std::string url = s["photo_url"];
        s["photo_url"] = url.replace(url.find("{origin}"), 8, server.origin());
        speakers.push_back(s);
    }
    // An added speaker without photo_url; its card shows initials.
    speakers.push_back({{"uid", "spk-ohne"}, {"name", "Prof. Dr. Konstantin von Hohenfels-Brandt"}});
    // Waits up to 10 s until every card except spk-ohne shows its photo.
    auto photos_shown = [](ManualAssignDialog& dialog) {
        return wait_for([&] {
            for (auto* card : dialog.cards())
                if (card->uid != "spk-ohne" && !card->has_photo()) return false;
            return true;
        });
    };
    {
        ManualAssignDialog dialog(speakers, std::nullopt, &window);
        dialog.show();
        photos_shown(dialog);
        save(dialog, "manual_assign_dialog", false);
    }
    {
        ManualAssignDialog dialog(speakers, FaceClickInfo{"recognized", "Anna Berger", "spk-anna"}, &window);
        dialog.show();
        photos_shown(dialog);
        // Selects the second card directly, as a click on it would.
        dialog._select(dialog.cards()[1]);
        QApplication::processEvents();  // the layout settles after the new style
        save(dialog, "manual_assign_dialog_selected", false);
    }
}

void shoot_dialogs() {
    // A private per-user folder, so the history and settings shown are these.
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    ensure_user_dir();
    // The window's style sheet reaches its dialogs through the parent.
    QWidget window;
    window.setStyleSheet(QSS());

    // One event with two stages. ev-unbekannt is not among them, which the not-found shot relies
    // on.
    nlohmann::ordered_json data = {
        {"events", {{"ev-konf", {{"Event_Title", "Digitalkonferenz Süd 2025"}}}}},
        {"stages", {{"ev-konf", {{{"uid", "st-1"}, {"name", "Hauptbühne"}}, {{"uid", "st-2"}, {"name", "Forum B"}}}}}}};
    standin::StandinServer server(data);
    server.start();
    // A fault on the ev-slow event path; the loading shot below is taken while that request is
    // still pending.
    server.add_fault({"GET", "/prod/event/ev-slow", 0, 60000, std::nullopt, -1});
    auto client = std::make_shared<const BubbleClient>(server.url());
    {
        EventSelectionDialog dialog(client, &window);
        dialog.show();
        save(dialog, "event_dialog_empty", false);
    }
    // The dialog reads the history from the file.
    const auto history = [](const std::vector<HistoryEntry>& entries) {
        // qFatal ends the run when the history cannot be written, since every shot that follows
        // reads this file.
        if (const Result<void> saved = save_history(entries); !saved) qFatal("%s", saved.error().c_str());
    };
    // Five entries, including a long title and one with an empty title.
    history({{"ev-konf", "Digitalkonferenz Süd 2025"},
             {"ev-2", "Jahrestagung der Gesellschaft für angewandte Informatik & Medien"},
             {"1701234567890x123456789012", ""},
             {"ev-4", "Sommerfest"},
             {"ev-5", "Hackathon Nord"}});
    {
        EventSelectionDialog dialog(client, &window);
        dialog.show();
        save(dialog, "event_dialog_history", false);
    }
    // Cut down to two entries before the load shots.
    history({{"ev-konf", "Digitalkonferenz Süd 2025"}, {"ev-4", "Sommerfest"}});
    {
        EventSelectionDialog dialog(client, &window);
        dialog.show();
        load_event(dialog, "ev-konf");
        save(dialog, "event_dialog_loaded", false);
        load_event(dialog, "ev-unbekannt");
        save(dialog, "event_dialog_not_found", false);
        // Not waited for: the shot shows the dialog while the delayed request is still
        // outstanding.
        dialog.event_input()->setText("ev-slow");
        dialog._load();
        save(dialog, "event_dialog_loading", false);
    }
    {
        // A null client: the dialog has no connection to load through.
        EventSelectionDialog dialog(nullptr, &window);
        dialog.show();
        dialog.event_input()->setText("ev-konf");
        dialog._load();
        save(dialog, "event_dialog_no_connection", false);
    }
    server.stop();
    manual_assign_dialogs(window);

    {
        // A fresh Configuration, so the dialog shows its defaults.
        Configuration config;
        SettingsDialog dialog(config, &window);
        dialog.show();
        save(dialog, "settings_dialog_defaults", false);
    }
    {
        Configuration config;
        config.set("event_name", "Jahrestagung der Gesellschaft für angewandte Informatik und Medien 2025");
        config.set("stage_name", "Hauptbühne");
        config.set("cooldown_seconds", 1.5);
        config.set("program_poll_interval_ms", 7500);
        config.set("lip_detection", true);
        config.set("lip_threshold", 30.0);
        SettingsDialog dialog(config, &window);
        dialog.show();
        save(dialog, "settings_dialog_between_levels", false);
        // A per-user folder that is a file: the save fails and says so.
        QDir(user_dir()).removeRecursively();
        QFile blocker(user_dir());
        blocker.open(QIODevice::WriteOnly);
        blocker.close();
        // _save is called directly, with a plain file now standing where the per-user folder was.
        dialog._save();
        save(dialog, "settings_dialog_save_failed", false);
    }
    {
        Configuration config;
        config.set("outputs", nlohmann::ordered_json::parse(R"([
          {"type": "obs", "name": "Regie-OBS", "host": "10.0.0.20", "password": "geheim", "text_source": "Sprecher"},
          {"type": "vmix", "name": "Bildmischer", "host": "10.0.0.21", "input": "Bauchbinde"},
          {"type": "casparcg", "name": "Grafik", "host": "10.0.0.22", "channel": 1, "layer": 20},
          {"type": "companion", "name": "Stream Deck", "host": "10.0.0.23"},
          {"type": "osc", "name": "Licht", "host": "10.0.0.24", "port": 9000},
          {"type": "webhook", "name": "Protokoll", "url": "https://hooks.example.org/tarn", "secret": "s"}
        ])"));
        config.set("stage_runners", nlohmann::ordered_json::parse(R"([
          {"name": "Saal 1", "address": "https://10.0.0.31:8790", "token": "t1",
           "fingerprint": "5e:88:48:98:da:28:04:71:51:d0:e5:6f:8d:c6:29:27:73:60:3d:0d:6a:ab:bd:d6:2a:11:ef:72:1d:15:42:d8"},
          {"name": "Saal 2", "address": "http://127.0.0.1:8791"}
        ])"));
        SettingsDialog dialog(config, &window);
        dialog.show();
        // Scrolled to its lists where the screen is lower than the settings.
        if (auto* scroll = dialog.findChild<QScrollArea*>("settingsScroll"))
            scroll->ensureWidgetVisible(dialog.runners());
        save(dialog, "settings_dialog_outputs", false);
        // Edit dialogs for the first runner and the first output of the lists above.
        RunnerEditDialog runner(config.get("stage_runners")[0], &window);
        runner.show();
        save(runner, "runner_edit_dialog", false);
        // An entry with only an address and a fingerprint; _accept is called directly so the shot
        // shows the dialog's answer to it.
        RunnerEditDialog refused(nlohmann::ordered_json{{"address", "http://10.0.0.32:8790"}, {"fingerprint", "ab:cd"}},
                                 &window);
        refused.show();
        refused._accept();
        save(refused, "runner_edit_dialog_invalid", false);
        OutputEditDialog edit(config.get("outputs")[0], &window);
        edit.show();
        save(edit, "output_edit_dialog", false);
        // An output with only a type and a name, accepted the same way.
        OutputEditDialog invalid(nlohmann::ordered_json{{"type", "vmix"}, {"name", "Bildmischer"}}, &window);
        invalid.show();
        invalid._accept();
        save(invalid, "output_edit_dialog_invalid", false);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Offscreen rendering unless the caller chose a platform, so no display is needed; this must
    // happen before QApplication is constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // One font for every shot; if that family is missing, Qt substitutes another.
    QApplication::setFont(QFont("Manrope", 13));
    // The first argument names the output folder, default screenshots; mkpath also creates missing
    // parents.
    out_dir = argc > 1 ? argv[1] : "screenshots";
    QDir().mkpath(out_dir);

    {
        // Widgets made with new are owned by their layouts and, through Stage's root, deleted at
        // the end of the block.
        auto* box = new QWidget;
        auto* row = new QHBoxLayout(box);
        // Each variant name serves both as the label and as the style argument.
        for (const char* v : {"primary", "secondary", "ghost", "warning", "danger"})
            row->addWidget(new GradientButton(v, v));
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
        // 400 ms of the application's own loop before the grab; quit ends this exec, and later
        // exec calls start the loop again.
        QTimer::singleShot(400, &app, &QApplication::quit);
        app.exec();
        save(s.root, "status");
    }
    {
        QWidget window;
        window.setStyleSheet(QSS());  // the main window's, over which the overlay lies
        window.resize(600, 360);
        // Background and overlay are children of window and sized to it by hand, so the whole
        // window is grabbed directly.
        GradientBackground bg(&window);
        bg.resize(window.size());
        LoadingOverlay overlay(&window);
        overlay.resize(window.size());
        overlay.show_loading("Lade Kameraquellen");
        window.show();
        // 900 ms of the application loop before the grab.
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
    // The view alone, with the window's sheet it has in the product.
    for (const char* mode : {"Gesichtserkennung", "Spracherkennung"}) {
        CameraView view;
        view.setStyleSheet(QSS());
        view.resize(760, 440);
        view.set_detection_mode(mode);
        view.set_detections(
            {{180, 500, 420, 300, "recognized", "Anna Berger", "u1"}, {180, 900, 420, 700, "unknown", "", ""}});
        view.show();
        view.update_frame(stage_frame());
        save(view, QString("camera_view_") + mode, false);
        view.set_detections(
            {{10, 500, 250, 300, "passive", "Anna Berger", "u1"}, {180, 900, 420, 700, "passive", "", ""}});
        view.update_frame(stage_frame());
        // The passive set is applied in both modes, but only the face mode's frame is saved.
        if (QString(mode) == "Gesichtserkennung") save(view, "camera_view_passive_tag_inside", false);
    }
    {
        // No frame is ever given, so the view shows its placeholder.
        CameraView view;
        view.setStyleSheet(QSS());
        view.resize(760, 440);
        view.show();
        save(view, "camera_view_placeholder", false);
    }
    {
        // A morning under the camera view: speakers with gaps, the last one
        // still speaking, on a clock that stands still.
        auto* strip = new TimelineStrip;
        const QDateTime start(QDate(2026, 5, 4), QTime(9, 0));
        // A fixed now, 118 minutes after start, so the strip looks the same on every run.
        const QDateTime now = start.addSecs(118 * 60);
        strip->now = [now] { return now; };
        auto minute = [&](int m) { return start.addSecs(m * 60); };
        // The last segment has no end, so it runs up to now. Minutes 52 to 60 have no segment and
        // show as a gap.
        strip->set_segments({
            {"spk-moderation", "Moderation", "Begrüßung", "Hauptbühne", minute(0), minute(6), 0.91},
            {"spk-anna", "Anna Berger", "Keynote", "Hauptbühne", minute(6), minute(38), 0.88},
            {"spk-lena", "Lena Hoffmann", "Keynote", "Hauptbühne", minute(38), minute(41), 0.79},
            {"spk-anna", "Anna Berger", "Keynote", "Hauptbühne", minute(41), minute(52), 0.86},
            {"spk-moderation", "Moderation", "Panel", "Hauptbühne", minute(60), minute(66), 0.9},
            {"spk-sophie", "Dr. Sophie Maria Wagner-Lindqvist", "Panel", "Hauptbühne", minute(66), minute(90), 0.84},
            {"spk-ben", "Ben Okafor", "Panel", "Hauptbühne", minute(90), std::nullopt, 0.82},
        });
        Stage s(strip, {760, 58});
        QApplication::processEvents();  // the scroll bar goes once the strip has its width
        save(s.root, "timeline_strip", false);
    }
    {
        UpdateBanner* banner = new UpdateBanner;
        banner->show_update("1.8.0");
        Stage s(banner, {700, 80});
        save(s.root, "update_banner");
    }
    {
        auto* rows = new OutputRowsView;
        const QDateTime at(QDate(2026, 5, 4), QTime(10, 41, 7));
        // row builds a TargetRow. A non-negative ok_ago sets the last success that many seconds
        // before at; a negative one sets none. *error tests the first character, so an empty error
        // leaves last_error_at unset.
        auto row = [&](const char* type, const char* name, TargetState state, int ok_ago, const char* error) {
            TargetRow r{type, QString::fromUtf8(name), "", {}};
            r.status.state = state;
            if (ok_ago >= 0) r.status.last_success = at.addSecs(-ok_ago);
            r.status.last_error = QString::fromUtf8(error);
            if (*error) r.status.last_error_at = at;
            return r;
        };
        rows->set_rows({row("obs", "Regie-OBS", TargetState::Ok, 2, ""),
                        row("vmix", "Bildmischer", TargetState::Ok, 2, ""),
                        row("casparcg", "Grafik", TargetState::Failing, 340, "Verbindung abgelehnt"),
                        row("osc", "Licht", TargetState::Idle, -1, "")});
        Stage s(rows, {700, 110});
        save(s.root, "output_rows", false);
    }
    update_dialogs();
    {
        auto* log = new CollapsibleLog;
        log->set_log("<span style='color:#9CA3AF'>10:00:01</span> Kamera aktiv", "Kamera aktiv: Camera 0 — 1280x720",
                     "10:00:01 [OK] Kamera aktiv");
        Stage collapsed(log, {700, 90});
        save(collapsed.root, "log_collapsed");
        // The log is opened and refilled with three timed lines. The same root is then grown to
        // 700x280 and shot again.
        log->_toggle();
        log->set_log(
            "<span style='color:#9CA3AF'>10:00:01</span> Kamera aktiv<br>"
            "<span style='color:#9CA3AF'>10:00:02</span> <span style='color:#22C55E'>Anna Berger (87%)</span><br>"
            "<span style='color:#9CA3AF'>10:00:05</span> <span style='color:#EF4444'>Kein Programm</span>",
            "Kein Programm", "10:00:05 [ERROR] Kein Programm");
        collapsed.root.resize(700, 280);
        save(collapsed.root, "log_expanded");
    }
    // The dialog shots run before the overview and main window shots, and the last two set HOME
    // themselves.
    shoot_dialogs();
    stage_overview_shot();
    main_window(app);
    main_window_detecting(app);
    return 0;
}
