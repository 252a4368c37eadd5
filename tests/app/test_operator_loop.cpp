// The operator's road through the window against the stand-in data service:
// event, speakers, programme polling, detection and publishing.
#include "common/app_config.h"
#include "common/http.h"
#include "common/paths.h"
#include "common/thread_retire.h"
#include "data/event_selection_dialog.h"
#include "recognition/face_engine.h"
#include "recognition/manual_assign_dialog.h"
#include "window_fixture.h"

#include <QApplication>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QMessageBox>
#include <QTextDocument>

#include <iostream>

using namespace tarn;
using namespace tarn::test;
using nlohmann::json;

namespace {

json fixture() {
    return json::parse(R"({
      "events": {"ev-1": {"Event_Title": "Konferenz"}},
      "stages": {"ev-1": [{"uid": "stage-main", "name": "Hauptbühne"}]},
      "current_programs": {"stage-main": "prog-a", "stage-idle": null, "stage-empty": "prog-empty"},
      "programs": {
        "prog-a": {"Program_name_public": "Keynote <b>A</b>", "Speakers": ["spk-anna", "spk-img"]},
        "prog-b": {"Program_name_public": "", "Program name": "Panel B", "Speakers": ["spk-ben"]},
        "prog-c": {"Speakers": ["spk-ben"]},
        "prog-empty": {"Program name": "Leer", "Speakers": []}
      },
      "speakers": {
        "spk-anna": {"uid": "spk-anna", "name": "Anna Berger"},
        "spk-img": {"uid": "spk-img", "name": "<img src=x>"},
        "spk-ben": {"uid": "spk-ben", "name": "Ben"}
      }
    })");
}

// The stored event "Konferenz" with its main stage and programmes; the
// cameras are scripted devices unless a test plays a video.
class OperatorLoop : public WindowFixture {
protected:
    OperatorLoop() { data = fixture(); }
    void SetUp() override { start_server(); }
};

}  // namespace

TEST_F(OperatorLoop, StoredEventIsKeptThenLoadedAndShownAsPlainText) {
    write_config();
    auto w = open_window();
    dismiss_event_dialog(*w);
    EXPECT_EQ(w->header_event->text(), "Konferenz");
    EXPECT_EQ(w->header_event->toolTip(), "Konferenz");
    EXPECT_EQ(w->header_stage->text(), QString::fromUtf8("Hauptbühne"));
    EXPECT_EQ(w->bubble_dot->status(), "active");
    for (QLabel* label : {w->header_event, w->header_stage}) {
        EXPECT_EQ(label->grab().toImage().pixelColor(1, 1).alpha(), 0) << "no box over the header's gradient";
    }
    // A load starts within the click's handling, with its line; its first
    // request may not have reached the stand-in yet.
    EXPECT_FALSE(w->load_pending()) << "cancelling loads nothing";
    EXPECT_EQ(index_of(log_lines(*w), "Lade Programm"), -1) << log_text(*w);

    QTest::mouseClick(w->load_btn, Qt::LeftButton);
    EXPECT_TRUE(w->overlay->isVisible());
    EXPECT_EQ(w->speakers_status->text(), "Lade...");
    EXPECT_FALSE(w->load_btn->isEnabled());
    ASSERT_TRUE(logged(*w, "Face-Encodings bereit"));
    EXPECT_FALSE(w->overlay->isVisible());
    EXPECT_EQ(w->program_label->text(), "Keynote <b>A</b>");
    EXPECT_EQ(w->speakers_status->text(), QString::fromUtf8("2 Speaker \u00b7 0 encodings"));
    EXPECT_EQ(w->speaker_count_label->text(), "2");
    EXPECT_TRUE(w->load_btn->isEnabled());
    EXPECT_TRUE(w->start_btn->isEnabled());

    // Names from the service are text, never markup.
    SpeakerAvatarRow* row = w->speaker_row("spk-img");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->name_label()->text(), "<img src=x>");
    EXPECT_EQ(row->name_label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(w->program_label->textFormat(), Qt::PlainText);
    ASSERT_TRUE(w->speaker_row("spk-anna"));

    const QStringList lines = log_lines(*w);
    const int kept = index_of(lines, "[INFO] Event beibehalten: Konferenz");
    const int loading = index_of(lines, QString::fromUtf8("[INFO] Lade Programm für Bühne Hauptbühne..."));
    const int program = index_of(lines, "[OK] Programm: Keynote <b>A</b>");
    const int names = index_of(lines, "[OK] 2 Speaker geladen: ");
    const int encodings = index_of(lines, "[INFO] 0 Face-Encodings bereit");
    EXPECT_TRUE(kept >= 0 && kept < loading && loading < program && program + 1 == names && names + 1 == encodings)
        << lines.join("\n").toStdString();
    EXPECT_TRUE(lines[names].contains("Anna Berger") && lines[names].contains("<img src=x>"));
}

// Event and stage names reach the header's tooltips as text: one that looks
// like markup is shown as written.
class SessionFaultsInTheWindow : public OperatorLoop {};

TEST_F(SessionFaultsInTheWindow, HeaderTooltipsShowMarkupAsText) {
    write_config({{"event_name", "<b>Konferenz</b>"}, {"stage_name", "<img src=x> & Co"}});
    auto w = open_window();
    dismiss_event_dialog(*w);
    for (auto [label, name] :
         {std::pair{w->header_event, "<b>Konferenz</b>"}, std::pair{w->header_stage, "<img src=x> & Co"}}) {
        const QString tip = label->toolTip();
        QTextDocument shown;
        if (Qt::mightBeRichText(tip)) shown.setHtml(tip);
        else shown.setPlainText(tip);
        EXPECT_EQ(shown.toPlainText(), QString::fromUtf8(name)) << tip.toStdString();
        EXPECT_EQ(label->text(), QString::fromUtf8(name));
    }
}

TEST_F(OperatorLoop, LoadFailuresAndMissingSettings) {
    struct Case {
        const char* what;
        json config;
        const char* status;   // the speaker status line afterwards, "" when untouched
        const char* line;     // the log line that says why
        const char* program;  // the programme label afterwards
        const char* dot;      // the data-service dot afterwards
    };
    const std::vector<Case> cases = {
        {"no programme",
         {{"stage_id", "stage-idle"}},
         "\u26a0 Kein aktives Programm",
         "[WARN] Kein aktives Programm.",
         "Kein Programm aktiv",
         "active"},
        {"no speakers",
         {{"stage_id", "stage-empty"}},
         "Fehler",
         "[ERROR] Fehler: Keine Speaker im Programm.",
         "\u2014",
         "active"},
        {"no stage", {{"stage_id", ""}}, "", "[ERROR] Keine Bühne ausgewählt.", "\u2014", "active"},
        {"no service",
         {{"proxy_url", "https://DEINE-API-ID.example/prod"}},
         "",
         "[ERROR] Proxy URL nicht konfiguriert.",
         "\u2014",
         "idle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_config(c.config);
        auto w = open_window();
        ASSERT_TRUE(logged(*w, "App v"));
        QTest::mouseClick(w->load_btn, Qt::LeftButton);
        ASSERT_TRUE(logged(*w, QString::fromUtf8(c.line))) << log_text(*w);
        if (*c.status) {
            EXPECT_TRUE(wait_until([&] { return w->speakers_status->text() == QString::fromUtf8(c.status); }));
        } else {
            EXPECT_EQ(w->speakers_status->text(), "Warte auf Event...");
        }
        EXPECT_FALSE(w->overlay->isVisible());
        EXPECT_TRUE(w->load_btn->isEnabled());
        EXPECT_FALSE(w->start_btn->isEnabled()) << "detection needs a successful load";
        EXPECT_EQ(w->program_label->text(), QString::fromUtf8(c.program));
        EXPECT_EQ(w->bubble_dot->status(), c.dot);
    }
}

TEST_F(OperatorLoop, ProgrammeChangesReloadAndADroppedPollIsForgiven) {
    write_config({{"program_poll_interval_ms", 0}});  // counts as a second
    auto w = loaded_window();
    ASSERT_EQ(w->program_label->text(), "Keynote <b>A</b>");

    // One poll fails: "no programme" for a moment, then the loaded item again.
    server->add_fault({"GET", "/prod/stage/stage-main/program", 500, 0, std::nullopt, 1});
    ASSERT_TRUE(wait_until([&] { return w->program_label->text() == "Kein Programm aktiv"; }));
    EXPECT_EQ(w->speakers_status->text(), QString::fromUtf8("\u26a0 Kein aktives Programm"));
    ASSERT_TRUE(wait_until([&] { return w->program_label->text() == "Keynote <b>A</b>"; }));
    EXPECT_EQ(w->speakers_status->text(), QString::fromUtf8("2 Speaker \u00b7 0 encodings"));
    EXPECT_EQ(index_of(log_lines(*w), "Programmwechsel"), -1) << "the same item is no change";

    server->set_current_program("stage-main", "prog-b");
    ASSERT_TRUE(logged(*w, QString::fromUtf8("[WARN] Programmwechsel erkannt \u2014 lade neues Programm...")));
    ASSERT_TRUE(logged(*w, "[OK] Programm: Panel B"));
    EXPECT_EQ(w->program_label->text(), "Panel B");
    EXPECT_TRUE(w->speaker_row("spk-ben"));
    EXPECT_FALSE(w->speaker_row("spk-anna")) << "the rows follow the new item";

    // A record without a name shows the start of its ID.
    server->set_current_program("stage-main", "prog-c");
    ASSERT_TRUE(logged(*w, "[OK] Programm: prog-c"));
}

TEST_F(OperatorLoop, AnotherStageChosenInTheDialogReplacesThePoller) {
    data["stages"]["ev-1"].push_back({{"uid", "stage-two"}, {"name", "Zweite Bühne"}});
    data["current_programs"]["stage-two"] = "prog-b";
    start_server();
    write_config({{"program_poll_interval_ms", 1000}});
    auto w = loaded_window();
    ASSERT_TRUE(wait_until([&] { return requests_to("/prod/stage/stage-main/program") >= 2; })) << "the poller asks";

    on_dialog = [](QDialog* d) {
        auto* dialog = qobject_cast<EventSelectionDialog*>(d);
        if (!dialog) return d->reject();
        if (dialog->event_input()->text().isEmpty()) {
            dialog->event_input()->setText("ev-1");
            dialog->load_button()->click();
        } else if (dialog->stage_list()->count() == 2 && dialog->confirm_button()->isEnabled()) {
            dialog->stage_list()->setCurrentIndex(1);
            dialog->confirm_button()->click();
        }
    };
    QTest::mouseClick(w->event_btn, Qt::LeftButton);
    ASSERT_TRUE(logged(*w, QString::fromUtf8("[OK] Bühne: Zweite Bühne"))) << log_text(*w);
    const QStringList lines = log_lines(*w);
    EXPECT_EQ(index_of(lines, "[OK] Event: Konferenz") + 1,
              index_of(lines, QString::fromUtf8("[OK] Bühne: Zweite Bühne")));
    EXPECT_EQ(w->header_stage->text(), QString::fromUtf8("Zweite Bühne"));
    EXPECT_EQ(load_config().get_string("stage_id"), "stage-two") << "the choice is saved";
    ASSERT_FALSE(load_history().empty());
    EXPECT_EQ(load_history()[0].id, "ev-1");
    ASSERT_TRUE(logged(*w, "[OK] Programm: Panel B"));

    // The new stage is polled, the old one no more.
    auto first_poll_of_two = [&] {
        int seen = 0;
        const auto requests = server->requests();
        for (std::size_t i = 0; i < requests.size(); ++i) {
            if (requests[i].target == "/prod/stage/stage-two/program" && ++seen == 2) return static_cast<int>(i);
        }
        return -1;
    };
    ASSERT_TRUE(wait_until([&] { return first_poll_of_two() >= 0; }));
    const int from = first_poll_of_two();
    const auto requests = server->requests();
    for (std::size_t i = static_cast<std::size_t>(from); i < requests.size(); ++i) {
        EXPECT_NE(requests[i].target, "/prod/stage/stage-main/program") << "the old stage's poller is gone";
    }
}

TEST_F(OperatorLoop, ApiKeyFromTheConfigurationReachesTheService) {
    server->require_api_key("k-123");
    write_config({{"api_key", "k-123"}});
    auto w = loaded_window();
    ASSERT_FALSE(server->requests().empty());
    for (const auto& r : server->requests()) EXPECT_EQ(r.api_key, "k-123") << r.target;
    EXPECT_EQ(index_of(log_lines(*w), "k-123"), -1) << "never logged";
}

TEST_F(OperatorLoop, DetectionControlsFollowTheWorker) {
    write_config({{"detection_interval_ms", "fast"}, {"confidence_threshold", 0.65}, {"detection_scale", 1.0}});
    auto w = loaded_window();
    QTest::mouseClick(w->start_btn, Qt::LeftButton);
    EXPECT_TRUE(w->detection_running());
    EXPECT_EQ(w->start_btn->text(), "Detection stoppen");
    EXPECT_EQ(w->status_label->text(), "Aktiv");
    EXPECT_EQ(w->status_dot->status(), "active");
    EXPECT_TRUE(w->clear_btn->isEnabled());
    EXPECT_FALSE(w->assign_btn->isHidden());
    EXPECT_FALSE(w->reset_assign_btn->isHidden());
    EXPECT_TRUE(logged(*w, "[OK] Detection gestartet (Gesichtserkennung, 800ms, Threshold 0.65)"));
    EXPECT_TRUE(logged(*w, "[INFO] Detection-Skalierung: 1.0 (Gesichter ab ca. 80 px Breite)"));
    for (const char* uid : {"spk-anna", "spk-img"}) EXPECT_EQ(w->speaker_row(uid)->badge()->detected(), false);

    QTest::mouseClick(w->start_btn, Qt::LeftButton);
    EXPECT_FALSE(w->detection_running());
    EXPECT_EQ(w->start_btn->text(), "Detection starten");
    EXPECT_EQ(w->status_label->text(), "Gestoppt");
    EXPECT_EQ(w->status_dot->status(), "idle");
    EXPECT_FALSE(w->clear_btn->isEnabled());
    EXPECT_TRUE(w->assign_btn->isHidden());
    EXPECT_TRUE(w->reset_assign_btn->isHidden());
    EXPECT_TRUE(logged(*w, "[INFO] Gestoppt."));

    // Clearing waits for the service without holding the window.
    server->add_fault({"DELETE", "/prod/stage/stage-main/speaker", 0, 800});
    QTest::mouseClick(w->clear_btn, Qt::LeftButton);  // disabled while stopped
    QTest::mouseClick(w->start_btn, Qt::LeftButton);
    QTest::mouseClick(w->clear_btn, Qt::LeftButton);
    EXPECT_EQ(index_of(log_lines(*w), QString::fromUtf8("Speaker gelöscht.")), -1) << "the request is under way";
    ASSERT_TRUE(wait_until([&] { return requests_to("/prod/stage/stage-main/speaker") == 1; }));
    EXPECT_TRUE(logged(*w, QString::fromUtf8("[INFO] Speaker gelöscht.")));
    EXPECT_EQ(w->current_speaker_label->text(), QString::fromUtf8("\u2014"));
}

TEST_F(OperatorLoop, AWorkerThatFailsLeavesTheStoppedState) {
    Script bad;
    bad.type = CV_16UC3;  // no analysis can use it
    devices.scripts[0] = bad;
    write_config();
    auto w = loaded_window();
    QTest::mouseClick(w->start_btn, Qt::LeftButton);
    ASSERT_TRUE(logged(*w, "[ERROR] Detection gestoppt: ", 30000)) << log_text(*w);
    EXPECT_FALSE(w->detection_running());
    EXPECT_EQ(w->status_label->text(), "Gestoppt");
    EXPECT_EQ(w->start_btn->text(), "Detection starten");
    // The next press starts a new worker.
    QTest::mouseClick(w->start_btn, Qt::LeftButton);
    EXPECT_TRUE(w->detection_running());
}

TEST_F(OperatorLoop, WindowClosedWhileALoadRuns) {
    write_config();
    // The loader's question hangs until the client gives up (10 s): a close
    // that waited for the loader would take about that long.
    server->add_fault({"GET", "/prod/stage/stage-main/program", 0, 60000});
    auto w = open_window();
    dismiss_event_dialog(*w);
    QTest::mouseClick(w->load_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return requests_to("/prod/stage/stage-main/program") == 1; }));
    QElapsedTimer closing;
    closing.start();
    w->close();
    w.reset();
    EXPECT_LT(closing.elapsed(), 5000) << "the close does not wait for the load";
    // The loader finishes into nothing.
    ASSERT_TRUE(wait_until([] { return retired_threads_running() == 0; }, 30000));
    QTest::qWait(50);
}

// The whole road: the camera is a video of two speakers taking turns, and
// the stand-in learns who is on stage.
TEST_F(OperatorLoop, SpeakersOfTheVideoArePublishedInTurn) {
    data["programs"]["prog-a"]["Speakers"] = {"spk-anna", "spk-lena", "spk-img"};
    data["speakers"]["spk-anna"]["photo_url"] = "{origin}/photos/anna.jpg";
    data["speakers"]["spk-lena"] = {
        {"uid", "spk-lena"}, {"name", "Lena Hoffmann"}, {"photo_url", "{origin}/photos/lena.jpg"}};
    start_server();
    for (const char* name : {"anna.jpg", "lena.jpg"}) server->add_photo(name, test::portrait_bytes().at(name));

    QTemporaryDir dir;
    const std::string video = dir.filePath("stage.avi").toStdString();
    ASSERT_TRUE(write_turns_video(video, {"anna.jpg", "lena.jpg"}));
    real_cameras = true;
    write_config({{"cooldown_seconds", 0.5},
                  {"detection_interval_ms", 300},
                  {"camera_sources", {{{"name", "Bühne"}, {"url", video}}}}});
    auto w = loaded_window();
    EXPECT_TRUE(logged(*w, "[INFO] 2 Face-Encodings bereit"));
    QTest::mouseClick(w->start_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return server->speaker_changes().size() >= 3; }, 60000)) << log_text(*w);

    const auto changes = server->speaker_changes();
    for (std::size_t i = 0; i < changes.size(); ++i) {
        ASSERT_TRUE(changes[i].speaker_uid);
        EXPECT_TRUE(*changes[i].speaker_uid == "spk-anna" || *changes[i].speaker_uid == "spk-lena")
            << "nobody else is on stage: " << *changes[i].speaker_uid;
        if (i > 0) { EXPECT_NE(changes[i].speaker_uid, changes[i - 1].speaker_uid) << "the video's turns, in order"; }
    }
    const QString last = QString::fromStdString(*changes.back().speaker_uid);
    const QString last_name = last == "spk-anna" ? "Anna Berger" : "Lena Hoffmann";
    ASSERT_TRUE(wait_until([&] { return w->current_speaker_label->text() == last_name; }));
    EXPECT_TRUE(w->speaker_row(last)->is_active());
    EXPECT_EQ(w->speaker_row(last)->badge()->detected(), true);

    // Each publication: the window's line, then the worker's own.
    const QStringList lines = log_lines(*w);
    const int first = index_of(lines, "] Speaker erkannt: ");
    ASSERT_GE(first, 0) << lines.join("\n").toStdString();
    EXPECT_TRUE(
        QRegularExpression(R"(\[OK\] \[\d\d:\d\d:\d\d\] Speaker erkannt: (Anna Berger|Lena Hoffmann) \(\d+%\)$)")
            .match(lines[first])
            .hasMatch())
        << lines[first].toStdString();
    EXPECT_TRUE(QRegularExpression(R"(\[OK\] \[\d\d:\d\d:\d\d\] (Anna Berger|Lena Hoffmann) \(\d+%\)$)")
                    .match(lines[first + 1])
                    .hasMatch())
        << lines[first + 1].toStdString();

    // Clear, then stop before the service has answered: the display ends
    // empty whatever the stopped worker still had under way.
    QTest::mouseClick(w->clear_btn, Qt::LeftButton);
    QTest::mouseClick(w->start_btn, Qt::LeftButton);
    ASSERT_TRUE(logged(*w, QString::fromUtf8("Speaker gelöscht.")));
    EXPECT_TRUE(logged(*w, "[INFO] Gestoppt."));
    EXPECT_EQ(w->current_speaker_label->text(), QString::fromUtf8("\u2014"));
    EXPECT_EQ(w->conf_label->text(), "");
    EXPECT_FALSE(w->speaker_row(last)->is_active());
    bool cleared = false;
    for (const auto& c : server->speaker_changes()) cleared |= !c.speaker_uid;
    EXPECT_TRUE(cleared);
}

// Closing with every worker running while the service and the camera hang:
// the process ends within a bound and nothing saved is lost. The scenario
// runs in a child process, which must really end. What hangs, hangs well
// past the bound (the service for two minutes, the camera for good), so a
// close that waited for any of it would show.
constexpr int CLOSE_BOUND_MS = 30000;
constexpr int SERVICE_HANG_MS = 120000;

TEST_F(OperatorLoop, ClosingWhileEverythingHangsEndsTheProcessQuickly) {
    write_config({{"program_poll_interval_ms", 1000}, {"api_key", "k"}, {"lip_detection", true}});
    const std::string before = test::read_file(config_path());
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home.path());
    environment.insert("TARN_TEST_HANGING_CHILD", "1");
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=HangingChild.ClosesEverything"});
    QByteArray output;
    QElapsedTimer closing;
    ASSERT_TRUE(wait_until(
        [&] {
            output += child.readAll();
            if (!closing.isValid() && output.contains("closing now")) closing.start();
            return closing.isValid() || child.state() == QProcess::NotRunning;
        },
        120000))
        << output.toStdString();
    ASSERT_TRUE(closing.isValid()) << output.toStdString();
    ASSERT_TRUE(wait_until([&] { return child.state() == QProcess::NotRunning; }, SERVICE_HANG_MS + 60000));
    const qint64 took = closing.elapsed();
    output += child.readAll();
    EXPECT_LT(took, CLOSE_BOUND_MS) << "from the close to the end of the process\n" << output.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();

    // Every setting is still there; discovery may have added what it learnt.
    AppConfig after = load_config();
    const AppConfig::Value saved = AppConfig::Value::parse(before);
    for (const auto& [key, value] : saved.items()) EXPECT_EQ(after.get(key), value) << key;
}

TEST(HangingChild, ClosesEverything) {
    if (qEnvironmentVariableIsEmpty("TARN_TEST_HANGING_CHILD")) GTEST_SKIP() << "the child of another test";
    ScriptedDevices devices;
    Script hangs;
    hangs.block_after_reads = 5;  // a few frames, then the device hangs in its read
    devices.scripts[0] = hangs;
    AppEnvironment env;
    env.cameras = devices.env(System::Linux);
    env.updates.release_url = "http://127.0.0.1:9/repos/tarn/test/releases/latest";
    // The client waits as long as the service hangs.
    env.service.timeout_ms = SERVICE_HANG_MS;
    ModalDriver cancel(ModalDriver::reject);
    auto* w = new TarnSpeakerApp(env);
    w->show();
    ASSERT_TRUE(logged(*w, "Event beibehalten"));
    QTest::mouseClick(w->load_btn, Qt::LeftButton);
    ASSERT_TRUE(logged(*w, "Face-Encodings bereit"));
    QTest::mouseClick(w->start_btn, Qt::LeftButton);

    // From now on the service answers nothing until long after the bound.
    const std::string proxy = load_config().get_string("proxy_url");
    const std::string origin = proxy.substr(0, proxy.rfind("/prod"));
    const std::string program = "/prod/stage/stage-main/program", speaker = "/prod/stage/stage-main/speaker";
    for (const std::string& path : {program, speaker}) {
        HttpRequest fault;
        fault.method = "POST";
        fault.url = origin + "/admin/fault";
        fault.body = json{{"path", path}, {"delay_ms", SERVICE_HANG_MS}}.dump();
        ASSERT_TRUE(http_request(fault).ok());
    }
    // What the stand-in has been asked so far, by method and path.
    auto asked = [&](const std::string& method, const std::string& path) {
        HttpRequest state;
        state.url = origin + "/admin/state";
        const HttpResponse response = http_request(state);
        if (!response.ok()) return -1;
        const json answer = json::parse(response.body);
        int n = 0;
        for (const auto& r : answer["requests"]) n += r["method"] == method && r["path"] == path;
        return n;
    };
    const int questions = asked("GET", program), clears = asked("DELETE", speaker);
    QTest::mouseClick(w->load_btn, Qt::LeftButton);   // the loader hangs
    QTest::mouseClick(w->clear_btn, Qt::LeftButton);  // so does the clear
    ASSERT_TRUE(wait_until([&] {
        for (const auto& c : devices.captures())
            if (c->reads() > 5) return true;  // a read that never returns
        return false;
    }));
    // The loader's question, the poller's next one and the clear all hang.
    ASSERT_TRUE(wait_until([&] { return asked("GET", program) >= questions + 2 && asked("DELETE", speaker) > clears; }))
        << "questions " << questions << " -> " << asked("GET", program) << ", clears " << clears << " -> "
        << asked("DELETE", speaker);
    std::cout << "closing now" << std::endl;
    w->close();
    delete w;
    finish_process(0);
    ADD_FAILURE() << "threads still hang: the process should have ended at once";
}

// Manual assignment: the programme's speakers are Anna (with photo) and a
// speaker without photo; the camera is a video of one face.
class ManualAssignment : public OperatorLoop {
protected:
    void SetUp() override {
        data["speakers"]["spk-anna"]["photo_url"] = "{origin}/photos/anna.jpg";
        OperatorLoop::SetUp();
        server->add_photo("anna.jpg", test::portrait_bytes().at("anna.jpg"));
    }

    std::unique_ptr<TarnSpeakerApp> detecting_window(const char* face, int starts = 1) {
        EXPECT_TRUE(write_turns_video(dir.filePath("stage.avi").toStdString(), {face}));
        real_cameras = true;
        write_config({{"cooldown_seconds", 0.5},
                      {"detection_interval_ms", 300},
                      {"camera_sources", {{{"name", "Bühne"}, {"url", dir.filePath("stage.avi").toStdString()}}}}});
        auto w = loaded_window();
        for (int i = 1; i < starts; ++i) {
            QTest::mouseClick(w->start_btn, Qt::LeftButton);
            QTest::mouseClick(w->start_btn, Qt::LeftButton);
        }
        QTest::mouseClick(w->start_btn, Qt::LeftButton);
        EXPECT_TRUE(w->detection_running());
        return w;
    }

    // The operator in the dialog: notes it, picks the speaker and assigns.
    void choose(const QString& uid) {
        on_dialog = [this, uid](QDialog* d) {
            auto* dialog = qobject_cast<ManualAssignDialog*>(d);
            if (!dialog) return d->reject();
            if (!dialog->property("seen").toBool()) {
                dialog->setProperty("seen", true);
                ++dialogs;
                title = dialog->title_label()->text();
            }
            for (auto* card : dialog->cards()) {
                if (card->uid == uid) QTest::mouseClick(card, Qt::LeftButton);
            }
            if (dialog->assign_button()->isEnabled()) QTest::mouseClick(dialog->assign_button(), Qt::LeftButton);
        };
    }

    static bool shows(TarnSpeakerApp& w, const std::string& uid) {
        const auto& faces = w.camera_view->detections();
        return !faces.empty() && faces[0].uid == uid;
    }

    // A report of an analysis made after the one shown now: any speaker the
    // worker publishes from the one shown has reached the service by then.
    static bool next_analysis(TarnSpeakerApp& w) {
        w.camera_view->set_detections({});
        return wait_until([&] { return !w.camera_view->detections().empty(); }, 30000);
    }

    int published(const std::string& uid) const {
        int n = 0;
        for (const auto& c : server->speaker_changes()) n += c.speaker_uid == uid;
        return n;
    }

    QTemporaryDir dir;
    int dialogs = 0;
    QString title;
};

TEST_F(ManualAssignment, TheButtonAssignsTheUnknownFaceAndTheSpeakerWaitsForClear) {
    auto w = detecting_window("lena.jpg");  // nobody of this programme
    ASSERT_TRUE(wait_until([&] { return w->assign_btn->isEnabled(); }, 30000)) << log_text(*w);
    const auto engine = w->face_engine();
    ASSERT_TRUE(engine);
    EXPECT_FALSE(w->reset_assign_btn->isEnabled());

    choose("spk-anna");
    QTest::mouseClick(w->assign_btn, Qt::LeftButton);
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(title, "Nicht erkannte Person zuordnen");
    EXPECT_EQ(engine->gallery_size(), engine->base_encoding_count() + 1);
    EXPECT_EQ(engine->known_uids().back(), "spk-anna");
    // The unknown face shows the name from the next frame on.
    ASSERT_FALSE(w->camera_view->detections().empty());
    EXPECT_EQ(w->camera_view->detections()[0].status, "recognized");
    EXPECT_EQ(w->camera_view->detections()[0].name, "Anna Berger");
    EXPECT_TRUE(w->reset_assign_btn->isEnabled());
    // The choice goes to the stage, and shows as current once it is there.
    ASSERT_TRUE(wait_until([&] { return w->current_speaker_label->text() == "Anna Berger"; })) << log_text(*w);
    EXPECT_EQ(published("spk-anna"), 1);
    EXPECT_EQ(w->conf_label->text(), "Confidence: 100%");
    EXPECT_TRUE(w->speaker_row("spk-anna")->is_active());
    const QStringList lines = log_lines(*w);
    const int assigned = index_of(lines, "[OK] Manuell zugewiesen: Anna Berger (Session only)");
    ASSERT_GE(assigned, 1) << lines.join("\n").toStdString();
    EXPECT_TRUE(lines[assigned - 1].contains("] Speaker erkannt: Anna Berger (100%)"));

    // The worker now knows the face as Anna and does not publish her again.
    ASSERT_TRUE(wait_until([&] { return shows(*w, "spk-anna"); }, 30000));
    ASSERT_TRUE(next_analysis(*w));
    EXPECT_EQ(published("spk-anna"), 1) << "published once, by the assignment";

    QTest::mouseClick(w->clear_btn, Qt::LeftButton);
    ASSERT_TRUE(logged(*w, QString::fromUtf8("[INFO] Speaker gelöscht.")));
    ASSERT_TRUE(wait_until([&] { return published("spk-anna") == 2; }, 30000)) << "published again after Clear";
    EXPECT_TRUE(wait_until([&] { return log_lines(*w).filter("] Speaker erkannt: Anna Berger (").size() == 2; }));

    QTest::mouseClick(w->reset_assign_btn, Qt::LeftButton);
    EXPECT_TRUE(logged(*w, QString::fromUtf8("[INFO] Manuelle Zuordnungen zurückgesetzt.")));
    EXPECT_FALSE(w->reset_assign_btn->isEnabled());
    EXPECT_EQ(engine->gallery_size(), engine->base_encoding_count());
}

TEST_F(ManualAssignment, AClickOnARecognisedFaceOverridesItInOneDialog) {
    // Started three times: the click still opens one dialog.
    auto w = detecting_window("anna.jpg", 3);
    ASSERT_TRUE(wait_until([&] { return published("spk-anna") == 1; }, 30000)) << log_text(*w);
    ASSERT_TRUE(wait_until([&] { return shows(*w, "spk-anna") && !w->camera_view->pix_boxes().empty(); }, 30000));
    const auto engine = w->face_engine();
    ASSERT_TRUE(engine);

    choose("spk-img");
    const QPoint face = w->camera_view->pix_offset() + w->camera_view->pix_boxes()[0].center();
    QTest::mouseClick(w->camera_view, Qt::LeftButton, {}, face);
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(title, "Person neu zuordnen");
    using Map = std::map<std::string, std::pair<std::string, std::string>>;
    EXPECT_EQ(engine->uid_overrides(), (Map{{"spk-anna", {"spk-img", "<img src=x>"}}}));
    EXPECT_EQ(engine->gallery_size(), engine->base_encoding_count());
    ASSERT_FALSE(w->camera_view->detections().empty());
    EXPECT_EQ(w->camera_view->detections()[0].name, "<img src=x>") << "the clicked face's label";
    ASSERT_TRUE(wait_until([&] { return w->current_speaker_label->text() == "<img src=x>"; })) << log_text(*w);
    EXPECT_EQ(published("spk-img"), 1) << "the choice reaches the stage";
    EXPECT_TRUE(w->speaker_row("spk-img")->is_active());
    EXPECT_FALSE(w->speaker_row("spk-anna")->is_active());
    EXPECT_TRUE(logged(*w, "[OK] Manuell zugewiesen: <img src=x> (Session only)"));

    // The worker reports the face as the chosen speaker and does not publish
    // it a second time.
    ASSERT_TRUE(wait_until([&] { return shows(*w, "spk-img"); }, 30000));
    ASSERT_TRUE(next_analysis(*w));
    EXPECT_EQ(published("spk-img"), 1);
}

// The live controls' shortcuts do what their buttons do, only where the
// buttons are enabled and visible, and never while a dialog is open.
TEST_F(OperatorLoop, ShortcutsActExactlyWhenTheirButtonsWould) {
    write_config();
    auto w = open_window();
    dismiss_event_dialog(*w);
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    auto press = [&](Qt::Key key) { QTest::keyClick(w.get(), key, Qt::ControlModifier); };
    EXPECT_TRUE(w->start_btn->toolTip().contains("Ctrl+D")) << w->start_btn->toolTip().toStdString();
    EXPECT_TRUE(w->load_btn->toolTip().contains("Ctrl+L"));

    press(Qt::Key_D);  // nothing loaded: the button is disabled
    EXPECT_FALSE(w->detection_running());
    press(Qt::Key_L);
    ASSERT_TRUE(logged(*w, "Face-Encodings bereit", ENCODING_WAIT_MS)) << log_text(*w);
    press(Qt::Key_K);  // stopped: Clear is disabled
    press(Qt::Key_M);  // stopped: the assign button is hidden
    EXPECT_EQ(index_of(log_lines(*w), "Keine Speaker geladen."), -1);
    // A clear that the key had started would keep the session busy until answered.
    ASSERT_TRUE(wait_until([&] { return w->stage_session().quiet(); }));
    EXPECT_EQ(requests_to("/prod/stage/stage-main/speaker"), 0);

    // While the settings dialog is open, the window's shortcuts wait.
    bool tried = false;
    on_dialog = [&](QDialog* dialog) {
        QTest::keyClick(dialog, Qt::Key_D, Qt::ControlModifier);
        tried = true;
        dialog->reject();
    };
    QTest::mouseClick(w->gear_btn, Qt::LeftButton);
    EXPECT_TRUE(tried);
    EXPECT_FALSE(w->detection_running());
    on_dialog = [](QDialog* dialog) { dialog->reject(); };
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));

    press(Qt::Key_D);
    EXPECT_TRUE(w->detection_running());
    press(Qt::Key_K);
    ASSERT_TRUE(logged(*w, QString::fromUtf8("[INFO] Speaker gelöscht.")));
    press(Qt::Key_D);
    EXPECT_FALSE(w->detection_running());
}

// What a day leaves behind: the strip shows who was published when, the
// export writes the table and the chapter list, and a file that cannot be
// written is said as the log export says it.
TEST_F(ManualAssignment, TheTimelineFollowsPublicationsAndIsExported) {
    auto w = detecting_window("anna.jpg");
    ASSERT_TRUE(wait_until([&] { return published("spk-anna") == 1; }, 30000)) << log_text(*w);
    ASSERT_TRUE(wait_until([&] { return w->timeline_strip->segments().size() == 1; }));
    EXPECT_EQ(w->timeline_strip->segments()[0].name, "Anna Berger");
    EXPECT_FALSE(w->timeline_strip->segments()[0].end) << "growing while Anna is on";
    QTest::mouseClick(w->clear_btn, Qt::LeftButton);
    ASSERT_TRUE(logged(*w, QString::fromUtf8("[INFO] Speaker gelöscht.")));
    ASSERT_TRUE(w->timeline_strip->segments()[0].end) << "the gap after a clear";
    EXPECT_TRUE(log_lines(*w).join("\n").contains("Anna Berger")) << "and the log knows";

    QTemporaryDir out;
    QString target = out.filePath("tag.csv");
    w->log_widget->choose_save_path = [&](QWidget*, const QString&, const QString&, const QString&) { return target; };
    QString failure;
    on_dialog = [&](QDialog* d) {
        if (d->objectName() == "chapterStart") {
            d->accept();
        } else if (auto* box = qobject_cast<QMessageBox*>(d)) {
            failure = box->text();
            box->accept();
        } else {
            d->reject();
        }
    };
    w->log_widget->export_timeline_requested();
    ASSERT_TRUE(logged(*w, "Zeitleiste exportiert: " + target));
    const std::string csv = test::read_file(target);
    EXPECT_NE(csv.find("Anna Berger"), std::string::npos) << csv;
    const std::string chapters = test::read_file(out.filePath("tag_kapitel.txt"));
    EXPECT_EQ(chapters.rfind("00:00:00 ", 0), 0u) << chapters;

    target = out.filePath("missing/tag.csv");
    w->log_widget->export_timeline_requested();
    EXPECT_TRUE(failure.startsWith("Die Zeitleiste konnte nicht gespeichert werden.")) << failure.toStdString();
}
