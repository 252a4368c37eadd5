// Cameras failing under the running window: a device pulled out while it
// previews or feeds detection, network streams that stall or never answer,
// video files that end or are damaged, frames without anything to find, and
// a discovery that fails. For each: what the operator is told, that nothing
// crashes and the window keeps serving its events, and that the camera comes
// back once it can.
#include "window_fixture.h"

#include <httplib.h>

#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <thread>

using namespace tarn;
using namespace tarn::test;
using nlohmann::ordered_json;

namespace {

// A window that waited on a stalled camera stands still for 3000 ms or more;
// a busy sanitizer run shows gaps up to about 1500.
constexpr qint64 LONGEST_GAP_MS = 2500;

// A network camera serving MJPEG over HTTP, as IP cameras and encoders do;
// it can stop sending in the middle of a stream and keep the connection.
class MjpegCamera {
public:
    MjpegCamera() {
        std::vector<uchar> jpeg;
        cv::imencode(".jpg", cv::Mat(360, 640, CV_8UC3, cv::Scalar(40, 120, 200)), jpeg);
        const std::string frame(jpeg.begin(), jpeg.end());
        part_ = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(frame.size()) + "\r\n\r\n" +
                frame + "\r\n";
        server_.Get("/stage.mjpg", [this](const httplib::Request&, httplib::Response& res) {
            auto sent = std::make_shared<int>(0);
            const int stall_after = stall_after_frames.load();
            res.set_content_provider("multipart/x-mixed-replace; boundary=frame",
                                     [this, sent, stall_after](std::size_t, httplib::DataSink& sink) {
                                         if (stall_after >= 0 && *sent >= stall_after) {
                                             while (!stopping_) {
                                                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                             }
                                             return false;
                                         }
                                         if (!sink.write(part_.data(), part_.size())) return false;
                                         ++*sent;
                                         std::this_thread::sleep_for(std::chrono::milliseconds(40));
                                         return true;
                                     });
        });
    }
    ~MjpegCamera() { stop(); }

    // Port 0 picks a free one; returns the port or -1.
    int start(int port = 0) {
        port_ =
            port == 0 ? server_.bind_to_any_port("127.0.0.1") : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
        if (port_ < 0) return -1;
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return port_;
    }
    void stop() {
        stopping_ = true;
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stage.mjpg"; }

    // Connections made from now on stop sending after this many frames; -1
    // never.
    std::atomic<int> stall_after_frames{-1};

private:
    httplib::Server server_;
    std::thread thread_;
    std::string part_;
    std::atomic<bool> stopping_{false};
    int port_ = -1;
};

// A port on which nothing listens.
int closed_port() {
    MjpegCamera probe;
    const int port = probe.start();
    probe.stop();
    return port;
}

bool write_video(const std::string& path, int frames, cv::Scalar colour = {60, 80, 100}) {
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, cv::Size(640, 360));
    if (!writer.isOpened()) return false;
    for (int i = 0; i < frames; ++i) writer.write(cv::Mat(360, 640, CV_8UC3, colour));
    return true;
}

class CameraFaults : public WindowFixture {
protected:
    void SetUp() override {
        // One speaker without photo: a load in a blink, and detection runs
        // (every face would be unknown).
        data = {{"events", {{"ev-1", {{"Event_Title", "Konferenz"}}}}},
                {"stages", {{"ev-1", {{{"uid", "stage-main"}, {"name", "Hauptbühne"}}}}}},
                {"current_programs", {{"stage-main", "prog-a"}}},
                {"programs", {{"prog-a", {{"Program name", "Probe"}, {"Speakers", {"spk-ben"}}}}}},
                {"speakers", {{"spk-ben", {{"uid", "spk-ben"}, {"name", "Ben"}}}}}};
        start_server();
    }

    void use_sources(const std::string& name, const std::string& url) {
        real_cameras = true;
        write_config({{"camera_sources", {{{"name", name}, {"url", url}}}}});
    }

    std::unique_ptr<TarnSpeakerApp> detecting_window() {
        auto w = loaded_window();
        QTest::mouseClick(w->start_btn, Qt::LeftButton);
        EXPECT_TRUE(w->detection_running());
        return w;
    }

    // Frames and, when detection runs, analyses go on from now.
    static void expect_flowing(TarnSpeakerApp& w) {
        const long long frames = w.frames_shown(), analyses = w.analyses_shown();
        EXPECT_TRUE(wait_until([&] { return w.frames_shown() >= frames + 40; }, 30000)) << log_text(w);
        if (w.detection_running()) {
            EXPECT_TRUE(wait_until([&] { return w.analyses_shown() >= analyses + 3; }, 30000)) << log_text(w);
        }
    }

    QTemporaryDir dir;
    Heartbeat heartbeat;
};

}  // namespace

TEST_F(CameraFaults, ADevicePulledOutAndPluggedInAgain) {
    for (const bool detecting : {false, true}) {
        SCOPED_TRACE(detecting ? "while detecting" : "while previewing");
        Script pulled;
        for (int i = 0; i < 20; ++i) pulled.reads.push_back(true);
        pulled.then_ok = false;       // the cable is pulled after 20 frames
        pulled.succeeding_opens = 2;  // discovery's probe and the preview; afterwards it is gone
        // The driver waits for the missing device at every reopen: a window
        // that reopened on its own thread would stand still that long.
        pulled.gone_open_delay_ms = 3000;
        devices.set_script(0, pulled);
        write_config();
        auto w = detecting ? detecting_window() : open_window();
        heartbeat.reset();
        ASSERT_TRUE(logged(*w,
                           "[ERROR] Kamera Camera 0 liefert kein Bild (30 Frames fehlgeschlagen). Bitte "
                           "Verbindung prüfen.",
                           30000))
            << log_text(*w);
        EXPECT_GE(
            index_of(log_lines(*w), QString::fromUtf8("[WARN] Kein Bild von Camera 0 \u2014 warte auf Signal...")), 0);
        if (detecting) {
            EXPECT_EQ(w->status_label->text(), "Kein Kamerabild") << "not \"Aktiv\" while nothing comes";
            EXPECT_EQ(w->status_dot->status(), "error");
            EXPECT_TRUE(w->detection_running());
        }
        // Still gone at the next try: the operator is told again, nothing else.
        const int before = count_of(log_lines(*w), "liefert kein Bild");
        ASSERT_TRUE(wait_until([&] { return count_of(log_lines(*w), "liefert kein Bild") > before; }, 30000));
        EXPECT_LT(heartbeat.longest_gap_ms(), LONGEST_GAP_MS);

        const int plugged = static_cast<int>(log_lines(*w).size());
        devices.set_script(0, Script{});
        ASSERT_TRUE(logged(*w, QString::fromUtf8("[OK] Kamera aktiv: Camera 0 \u2014 1280x720"), 30000, plugged))
            << log_text(*w);
        expect_flowing(*w);
        if (detecting) { EXPECT_EQ(w->status_label->text(), "Aktiv"); }
        EXPECT_EQ(index_of(log_lines(*w), "Detection gestoppt"), -1);
    }
}

TEST_F(CameraFaults, VideoSourcesThatFailAndComeBack) {
    MjpegCamera stalling;
    stalling.stall_after_frames = 15;
    ASSERT_GT(stalling.start(), 0);
    std::unique_ptr<MjpegCamera> late;
    const int late_port = closed_port();
    const std::string file = dir.filePath("stage.avi").toStdString();
    struct Case {
        const char* what;
        std::function<std::string()> source;  // the URL configured
        const char* line;                     // what the operator is told
        std::function<void()> heal;
        const char* back;         // the line once it works again
        bool unavailable = true;  // never found: discovery tries again
    };
    const std::vector<Case> cases = {
        {"a stream that stalls", [&] { return stalling.url(); },
         "[ERROR] Kamera Bühne liefert kein Bild (30 Frames fehlgeschlagen). Bitte Verbindung prüfen.",
         [&] { stalling.stall_after_frames = -1; }, "[OK] Kamera aktiv: Bühne \u2014 640x360", false},
        {"a stream URL that never connects",
         [&] { return "http://127.0.0.1:" + std::to_string(late_port) + "/stage.mjpg"; },
         "[WARN] Videoquelle nicht verfügbar: Bühne",
         [&] {
             late = std::make_unique<MjpegCamera>();
             ASSERT_EQ(late->start(late_port), late_port);
         },
         "[OK] Kamera [1000]: Bühne (Stream)"},
        {"a damaged video file",
         [&] {
             std::string junk(200000, '\0');
             for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 7 % 251);
             write_file(QString::fromStdString(file), junk);
             return file;
         },
         "[WARN] Videoquelle nicht verfügbar: Bühne",
         [&] {
             // Put in place whole, as a copy from a stick would be.
             ASSERT_TRUE(write_video(file + ".new.avi", 20));
             QFile::remove(QString::fromStdString(file));
             ASSERT_TRUE(QFile::rename(QString::fromStdString(file + ".new.avi"), QString::fromStdString(file)));
         },
         "[OK] Kamera [1000]: Bühne (Stream)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        use_sources("Bühne", c.source());
        auto w = open_window();
        heartbeat.reset();
        ASSERT_TRUE(logged(*w, QString::fromUtf8(c.line), 30000)) << log_text(*w);
        EXPECT_FALSE(w->overlay->isVisible());
        if (c.unavailable) {
            // A source that stays away is named once, not at every try.
            ASSERT_TRUE(
                wait_until([&] { return count_of(log_lines(*w), "Warte auf Kamera-Berechtigung") >= 2; }, 30000))
                << log_text(*w);
            EXPECT_EQ(count_of(log_lines(*w), QString::fromUtf8(c.line)), 1) << log_text(*w);
        }
        EXPECT_LT(heartbeat.longest_gap_ms(), LONGEST_GAP_MS);

        const int healed = static_cast<int>(log_lines(*w).size());
        c.heal();
        ASSERT_TRUE(logged(*w, QString::fromUtf8(c.back), 30000, healed)) << log_text(*w);
        expect_flowing(*w);
    }
}

TEST_F(CameraFaults, AVideoFileThatEndsStartsAgain) {
    const std::string file = dir.filePath("short.avi").toStdString();
    ASSERT_TRUE(write_video(file, 10));  // one second
    use_sources("Datei", file);
    auto w = open_window();
    ASSERT_TRUE(wait_until([&] { return w->frames_shown() >= 30; }, 30000)) << log_text(*w);
    EXPECT_EQ(index_of(log_lines(*w), "Kein Bild"), -1) << log_text(*w);
}

// Frames in which no face can be: detection analyses them and runs on.
TEST_F(CameraFaults, FramesWithoutAnythingToFind) {
    struct Case {
        const char* what;
        std::function<void()> camera;
    };
    const std::string black = dir.filePath("black.avi").toStdString();
    const std::vector<Case> cases = {
        {"black frames", [&] { use_sources("Schwarz", black); }},
        {"frames of one pixel",
         [&] {
             Script tiny;
             tiny.size = {1, 1};
             tiny.accepted = {cv::Size(1, 1)};
             devices.set_script(0, tiny);
             real_cameras = false;
             write_config();
         }},
        {"frames of 3x2 pixels",
         [&] {
             Script tiny;
             tiny.size = {3, 2};
             tiny.accepted = {cv::Size(3, 2)};
             devices.set_script(0, tiny);
             write_config({{"detection_scale", 1.0}});
         }},
    };
    ASSERT_TRUE(write_video(black, 20, cv::Scalar(0, 0, 0)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.camera();
        auto w = detecting_window();
        expect_flowing(*w);
        EXPECT_TRUE(w->detection_running());
        EXPECT_EQ(w->status_label->text(), "Aktiv");
        EXPECT_EQ(index_of(log_lines(*w), "Detection gestoppt"), -1) << log_text(*w);
    }
}

TEST_F(CameraFaults, DiscoveryThatFailsIsTriedAgain) {
    devices.set_script(0, Script{});
    auto calls = std::make_shared<std::atomic<int>>(0);
    adjust_environment = [&, calls](AppEnvironment& env) {
        // The camera names of macOS come from system_profiler; its first run
        // fails in a way nobody foresaw.
        env.cameras = devices.env(System::MacOS);
        env.cameras.run = [calls](const std::string&, const std::vector<std::string>&,
                                  int) -> std::optional<CommandResult> {
            if ((*calls)++ == 0) throw std::runtime_error("system_profiler gone");
            return std::nullopt;
        };
    };
    write_config();
    auto w = open_window();
    ASSERT_TRUE(logged(*w, "[ERROR] Kamerasuche fehlgeschlagen: system_profiler gone")) << log_text(*w);
    EXPECT_TRUE(logged(*w, "[WARN] Warte auf Kamera-Berechtigung..."));
    EXPECT_FALSE(w->overlay->isVisible()) << "the overlay does not stay up";
    ASSERT_TRUE(logged(*w, "[OK] Kamera [0]: Camera 0")) << log_text(*w);
    expect_flowing(*w);
}
