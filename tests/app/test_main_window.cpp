/*
 * These tests build TarnSpeakerApp against scripted camera devices inside a temporary home
 * directory. They check the window's initial widgets, camera discovery and preview switching, and
 * start-up when the modules report failure. They also cover fallback for config values of the
 * wrong type, retrying when no camera is present, recovery from a throwing handler, and log
 * escaping. Each test declares CloseDialogs first, so the rejecting driver is in place before the
 * window is built and is destroyed after it. The temporary home is likewise destroyed only after
 * the window.
 */
#include "app/tarn_speaker_app.h"
#include "common/app_config.h"
#include "common/paths.h"
#include "support/modal_driver.h"
#include "support/scripted_capture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <QPointer>
#include <QTest>

using namespace tarn;
using test::Script;
using test::ScriptedDevices;
using test::wait_until;

namespace {

// The plain, unescaped lines with level tags, as opposed to the HTML view that the last test reads
// directly.
QStringList log_lines(TarnSpeakerApp& w) { return w.log_widget->plain_lines(); }

// Returns the first line containing part as a substring, or -1. Tests use >= 0 for presence, and
// compare indices to check order or exact position.
int index_of(const QStringList& lines, const QString& part) {
    for (int i = 0; i < lines.size(); ++i)
        if (lines[i].contains(part)) return i;
    return -1;
}

// The event dialog that opens at start is closed unanswered.
struct CloseDialogs {
    test::ModalDriver driver{test::ModalDriver::reject};
};

// The scripted devices are presented as a Linux system, which is why discovery logs "Suche Kameras
// (Linux)...".
AppEnvironment env_with(ScriptedDevices& devices) {
    AppEnvironment env;
    env.cameras = devices.env(System::Linux);
    // The release check must stay on this machine: a closed loopback port.
    env.updates.release_url = "http://127.0.0.1:9/repos/tarn/test/releases/latest";
    return env;
}

}  // namespace

TEST(MainWindow, InitialState) {
    CloseDialogs close_dialogs;
    test::TempHome home;
    home.user_dir();  // made by main() in the product
    ScriptedDevices none;
    // Held for the whole test so the window's console output is captured instead of mixed into the
    // test output.
    test::StdoutCapture quiet;
    TarnSpeakerApp w(env_with(none));
    EXPECT_EQ(w.windowTitle(), QString::fromUtf8("tarn \u00b7 Speaker Detection"));
    EXPECT_EQ(w.minimumSize(), QSize(1060, 680));
    EXPECT_EQ(w.header_event->text(), QString::fromUtf8("\u2014"));
    EXPECT_EQ(w.speakers_status->text(), "Warte auf Event...");
    EXPECT_TRUE(w.load_btn->isEnabled());
    EXPECT_FALSE(w.start_btn->isEnabled());
    EXPECT_FALSE(w.clear_btn->isEnabled());
    EXPECT_TRUE(w.assign_btn->isHidden());
    EXPECT_TRUE(w.reset_assign_btn->isHidden());
    EXPECT_EQ(w.status_label->text(), "Inaktiv");
    EXPECT_EQ(w.fps_label->text(), QString::fromUtf8("\u2014 FPS"));
    EXPECT_EQ(w.camera_view->detection_mode(), "Gesichtserkennung");
    // Visible without show() because discovery already starts inside the constructor.
    EXPECT_TRUE(w.overlay->isVisibleTo(&w)) << "camera discovery shows the overlay";
    EXPECT_EQ(w.camera_combo->objectName(), "headerCombo");
}

TEST(MainWindow, CamerasAnsweringTwoThenZero) {
    CloseDialogs close_dialogs;
    test::TempHome home;
    home.user_dir();  // made by main() in the product
    ScriptedDevices devices;
    // Camera 0 answers late (only once camera 2 was found and its preview
    // opened it again) and offers no 720p.
    Script slow_without_720p;
    // Camera 0 holds back until camera 2 has been opened twice: once by the probe and once by its
    // preview.
    slow_without_720p.wait_for_index = 2;
    slow_without_720p.wait_for_opens = 2;
    // No 1280x720 entry is accepted, so this camera's resolution list lacks 720p.
    slow_without_720p.accepted = {{854, 480}, {1920, 1080}};
    slow_without_720p.size = {854, 480};
    devices.scripts[0] = slow_without_720p;
    devices.scripts[2] = Script{};
    TarnSpeakerApp w(env_with(devices));
    w.show();
    ASSERT_TRUE(wait_until([&] { return w.camera_combo->count() == 2; }));
    EXPECT_TRUE(w.camera_combo->itemText(0).endsWith("Camera 0"));
    EXPECT_TRUE(w.camera_combo->itemText(1).endsWith("Camera 2"));
    // The combo lists cameras by index, so camera 2 sits at row 1. It remains selected after
    // camera 0 is inserted before it.
    EXPECT_EQ(w.camera_combo->currentIndex(), 1) << "camera 2 answered first and stays selected";
    ASSERT_TRUE(w.preview());
    EXPECT_EQ(w.preview()->cam.index, 2);
    EXPECT_EQ(w.res_combo->currentText(), "720p");

    // The preview opened camera 2 once more; camera 0 was only probed.
    ASSERT_TRUE(wait_until([&] { return w.camera_view->showing_picture(); }));
    // Tallies opens per camera: camera 0 only by its probe (1), camera 2 by probe and preview (2).
    int opens0 = 0, opens2 = 0;
    for (const auto& [index, backend] : devices.opens()) {
        opens0 += index == 0;
        opens2 += index == 2;
    }
    EXPECT_EQ(opens0, 1);
    EXPECT_EQ(opens2, 2);
    EXPECT_FALSE(w.overlay->isVisible()) << "the first frame hides the overlay";

    // camera_max_index: highest index 2 plus 2, saved.
    ASSERT_TRUE(wait_until([&] { return load_config().contains("camera_max_index"); }));
    // Highest found index 2 plus 2 gives 4.
    EXPECT_EQ(load_config().get_int("camera_max_index", 0), 4);

    const QStringList lines = log_lines(w);
    // Index 0 checks that the discovery line is the very first log line.
    EXPECT_EQ(index_of(lines, "Suche Kameras (Linux)..."), 0) << lines.join("\n").toStdString();
    EXPECT_GE(index_of(lines, "[OK] Kamera [0]: Camera 0 (Built-in Camera) \u2014 480p, 1080p"), 0);
    EXPECT_GE(index_of(lines, "[OK] Kamera [2]: Camera 2 (USB Camera) \u2014 480p, 720p, 1080p"), 0);
    EXPECT_GE(index_of(lines, "2 Kamera(s) gefunden"), 0);
    ASSERT_TRUE(wait_until([&] { return index_of(log_lines(w), "App v1.7.0 \u2014 ") >= 0; }));

    // Another resolution restarts the preview on the same camera.
    QPointer<CameraPreviewWorker> before(w.preview());
    // Camera 2 offers 480p, 720p and 1080p, so row 0 is 480p.
    w.res_combo->setCurrentIndex(0);
    ASSERT_TRUE(w.preview());
    EXPECT_NE(w.preview(), before.data());
    // Its thread ends on its own, without the window waiting for it.
    EXPECT_TRUE(wait_until([&] { return before.isNull(); })) << "the old preview was stopped and dropped";
    EXPECT_EQ(w.preview()->cam.index, 2);
    EXPECT_EQ(w.preview()->cam.selected_resolution, "480p");

    // The camera without 720p gets its first resolution when chosen.
    w.camera_combo->setCurrentIndex(0);
    // Camera 0 accepts only 854x480 and 1920x1080, so two entries. 720p is missing, so the first
    // entry is taken.
    EXPECT_EQ(w.res_combo->count(), 2);
    EXPECT_EQ(w.res_combo->currentText(), "480p");
    ASSERT_TRUE(w.preview());
    EXPECT_EQ(w.preview()->cam.index, 0);
    EXPECT_EQ(w.preview()->cam.selected_resolution, "480p");

    QPointer<CameraPreviewWorker> last(w.preview());
    w.close();
    // The worker may already be deleted, or may still exist but finished.
    EXPECT_TRUE(last.isNull() || last->isFinished()) << "closing stops the preview";
    EXPECT_EQ(w.preview(), nullptr);
    EXPECT_GE(index_of(log_lines(w), "App wird beendet..."), 0);
}

TEST(MainWindow, WithoutComponentsNothingIsDiscovered) {
    CloseDialogs close_dialogs;
    test::TempHome home;
    home.user_dir();  // made by main() in the product
    ScriptedDevices devices;
    devices.scripts[0] = Script{};
    AppEnvironment env = env_with(devices);
    // The failing modules entry stops discovery. The message appears in the first and third log
    // lines, with the version shown as "?" in between.
    env.modules = {false, "landmark model missing or unreadable: /x"};
    test::StdoutCapture quiet;
    TarnSpeakerApp w(env);
    ASSERT_TRUE(wait_until([&] { return log_lines(w).size() >= 3; }));
    const QStringList lines = log_lines(w);
    EXPECT_TRUE(lines[0].endsWith("[ERROR] Import: landmark model missing or unreadable: /x"));
    EXPECT_TRUE(lines[1].contains("[INFO] App v? \u2014 "));
    EXPECT_TRUE(lines[2].endsWith("[ERROR] Import-Fehler: landmark model missing or unreadable: /x"));
    // Discovery would have started during construction, long before these lines.
    EXPECT_TRUE(devices.opens().empty());
    EXPECT_FALSE(w.overlay->isVisible());
}

TEST(MainWindow, PreviewEndingWithoutFrameHidesTheOverlay) {
    CloseDialogs close_dialogs;
    test::TempHome home;
    home.user_dir();  // made by main() in the product
    ScriptedDevices devices;
    devices.scripts[0] = Script{};
    AppEnvironment env = env_with(devices);
    // The probe and the first preview see the camera; every later open fails.
    auto opened = std::make_shared<std::atomic<int>>(0);  // opens of camera 0
    auto open = env.cameras.open;
    env.cameras.open = [open, opened](const CaptureSource& s, int b) -> std::shared_ptr<Capture> {
        // Post-increment: the probe sees 0 and the first preview sees 1. From the third open on,
        // the check sees 2 > 1 and hands back a failing scripted capture.
        if (s.index == 0 && (*opened)++ > 1) return std::make_shared<test::ScriptedCapture>(Script{false});
        return open(s, b);
    };
    test::StdoutCapture quiet;
    TarnSpeakerApp w(env);
    w.show();
    ASSERT_TRUE(wait_until([&] { return index_of(log_lines(w), "1 Kamera(s) gefunden") >= 0; }));
    ASSERT_TRUE(wait_until([&] { return w.camera_view->showing_picture(); }));

    // Discovery has ended: only the failing preview itself can take the overlay down.
    w.res_combo->setCurrentIndex(0);
    EXPECT_TRUE(w.overlay->isVisible());
    ASSERT_TRUE(wait_until([&] { return index_of(log_lines(w), "Kamera-Fehler: ") >= 0; }));
    ASSERT_TRUE(wait_until([&] { return !w.overlay->isVisible(); }));
}

TEST(MainWindow, ConfigurationValuesOfTheWrongTypeFallBackToTheDefaults) {
    CloseDialogs close_dialogs;
    test::TempHome home;
    // Each key has the wrong JSON type: strings where a number or boolean is expected, a number
    // where text is expected, and an array for the event name. The second stream entry is not even
    // an object.
    test::write_file(home.user_dir() + "/config.json", R"({
  "camera_max_index": "9",
  "lip_detection": "true",
  "detection_interval_ms": "fast",
  "confidence_threshold": "0.7",
  "program_poll_interval_ms": true,
  "stage_name": 5,
  "event_name": ["x"],
  "camera_sources": [{"name": 5, "url": "rtsp://127.0.0.1:9/stage"}, "x"]
})");
    ScriptedDevices none;
    test::StdoutCapture quiet;
    TarnSpeakerApp w(env_with(none));
    w.show();
    ASSERT_TRUE(wait_until([&] { return index_of(log_lines(w), "Warte auf Kamera-Berechtigung...") >= 0; }));
    EXPECT_EQ(w.camera_view->detection_mode(), "Gesichtserkennung") << "\"true\" as text is no boolean";
    int highest = -1;
    bool stream_probed = false;
    for (const auto& [index, backend] : none.opens()) {
        // Indices at or above STREAM_INDEX_BASE belong to configured stream sources, so they are
        // kept apart from the highest camera index.
        if (index >= STREAM_INDEX_BASE) stream_probed = true;
        else highest = std::max(highest, index);
    }
    // A limit of 4 probes indices 0 to 3.
    EXPECT_EQ(highest, 3) << "\"9\" as text is no number: the default limit of 4 applies";
    EXPECT_TRUE(stream_probed) << "a stream whose name is not text is still probed";
    // The array event name is ignored, so the header keeps its dash.
    EXPECT_EQ(w.header_event->text(), QString::fromUtf8("\u2014"));
}

TEST(MainWindow, NoCameraRetriesAndAThrowingHandlerLeavesTheWindowRunning) {
    CloseDialogs close_dialogs;
    test::TempHome home;
    home.user_dir();  // made by main() in the product
    ScriptedDevices none;
    test::StdoutCapture quiet;
    TarnSpeakerApp w(env_with(none));
    w.show();
    ASSERT_TRUE(wait_until([&] { return index_of(log_lines(w), "Warte auf Kamera-Berechtigung...") >= 0; }));
    EXPECT_EQ(w.camera_view->text(), QString::fromUtf8("Bitte Kamera-Zugriff erlauben \u2191"));
    // Snapshot of the opens from the first round, so the wait below detects a second round.
    const std::size_t first_round = none.opens().size();
    ASSERT_TRUE(wait_until([&] { return none.opens().size() > first_round; })) << "retried after 2000 ms";

    int calls = 0;
    // Connected in addition to the button's own handler, so the button's own action still runs on
    // each click.
    QObject::connect(w.gear_btn, &QPushButton::clicked, &w, [&] {
        ++calls;
        throw std::runtime_error("handler failed");
    });
    // Captures stderr, where the window's report of the escaped exception is read back below.
    testing::internal::CaptureStderr();
    // Qt is not exception-safe: unwinding through its event delivery leaks
    // the event's small internals, which the leak checker need not report.
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
    QTest::mouseClick(w.gear_btn, Qt::LeftButton);
    // The second click proves the control still reacts after the first throw.
    QTest::mouseClick(w.gear_btn, Qt::LeftButton);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, 2) << "the control works again after a failure";
    // The report names the exception type followed by its message.
    EXPECT_NE(err.find("std::runtime_error: handler failed"), std::string::npos) << err;
    EXPECT_TRUE(w.isVisible());
}

TEST(MainWindow, LogLinesAreEscapedInTheViewAndVerbatimInTheExport) {
    CloseDialogs close_dialogs;
    test::TempHome home;
    home.user_dir();  // made by main() in the product
    ScriptedDevices none;
    AppEnvironment env = env_with(none);
    env.modules = {false, "x"};  // keeps the log quiet apart from these lines
    test::StdoutCapture quiet;
    TarnSpeakerApp w(env);
    // Each level's tag in the plain line and colour in the view.
    const std::tuple<LogLevel, const char*, QString> levels[] = {{LogLevel::Info, "INFO", TARN_BODY},
                                                                 {LogLevel::Success, "OK", SUCCESS},
                                                                 {LogLevel::Warning, "WARN", WARNING},
                                                                 {LogLevel::Error, "ERROR", ERROR}};
    // One line per level, each reading "Stufe" followed by its tag.
    for (const auto& [level, tag, colour] : levels) w._log(QString("Stufe %1").arg(tag), level);
    const QString levelled = w.log_widget->log_text()->text();
    const QStringList tagged = log_lines(w);
    for (const auto& [level, tag, colour] : levels) {
        SCOPED_TRACE(tag);
        // Both placeholders take the same tag, giving for example "[OK] Stufe OK".
        EXPECT_GE(index_of(tagged, QString("[%1] Stufe %1").arg(tag)), 0);
        // In the view, each message is wrapped in a span with its level's colour.
        EXPECT_TRUE(levelled.contains(QString("<span style=\"color:%1\">Stufe %2</span>").arg(colour, tag)))
            << levelled.toStdString();
    }

    for (int i = 1; i <= 9; ++i)
        w._log(QString("Zeile %1 <b>&</b>").arg(i), i == 9 ? LogLevel::Info : LogLevel::Success);
    const QString html = w.log_widget->log_text()->text();
    EXPECT_FALSE(html.contains("Zeile 1 ")) << "eight HTML lines only";
    // In the view, the markup characters are escaped as entities.
    EXPECT_TRUE(html.contains("Zeile 2 &lt;b&gt;&amp;&lt;/b&gt;"));
    // Eight lines joined by seven breaks.
    EXPECT_EQ(html.count("<br>"), 7) << "eight HTML lines only";
    const QStringList plain = log_lines(w);
    EXPECT_TRUE(plain.last().endsWith("[INFO] Zeile 9 <b>&</b>"));
    // The plain lines still hold Zeile 1, verbatim.
    EXPECT_EQ(index_of(plain, "[OK] Zeile 1 <b>&</b>") >= 0, true);
}
