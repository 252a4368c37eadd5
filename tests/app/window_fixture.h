#pragma once
// The wired window against the stand-in data service on loopback, with
// scripted camera devices or the configured video sources, for the operator
// loop and the tables of faults an operator meets during a day.
#include "app/tarn_speaker_app.h"
#include "standin/standin_server.h"
#include "support/face_fixtures.h"
#include "support/modal_driver.h"
#include "support/scripted_capture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <opencv2/videoio.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarn::test {

// How long a load may take to encode the speakers' photos, and detection to
// publish what follows: both are slow under ThreadSanitizer.
constexpr int ENCODING_WAIT_MS = 120000;

inline QStringList log_lines(TarnSpeakerApp& w) { return w.log_widget->plain_lines(); }

inline int index_of(const QStringList& lines, const QString& part, int from = 0) {
    for (int i = from; i < lines.size(); ++i)
        if (lines[i].contains(part)) return i;
    return -1;
}

inline int count_of(const QStringList& lines, const QString& part, int from = 0) {
    int n = 0;
    for (int i = from; i < lines.size(); ++i) n += lines[i].contains(part);
    return n;
}

// Waits until a line containing part is in the log, from line `from` on.
inline bool logged(TarnSpeakerApp& w, const QString& part, int ms = 15000, int from = 0) {
    return wait_until([&] { return index_of(log_lines(w), part, from) >= 0; }, ms);
}

inline std::string log_text(TarnSpeakerApp& w) { return log_lines(w).join("\n").toStdString(); }

// The longest time the GUI thread went without serving its event loop: a
// window that waits on the network or a camera shows it as a long gap.
class Heartbeat : public QObject {
public:
    Heartbeat() {
        clock_.start();
        connect(&timer_, &QTimer::timeout, this, [this] {
            const qint64 now = clock_.elapsed();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
        timer_.start(20);
    }
    void reset() {
        last_ = clock_.elapsed();
        longest_ = 0;
    }
    qint64 longest_gap_ms() const { return longest_; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

// A stage video of 1280x720 at 10 frames a second: each portrait in turn for
// frames_each frames. False when it cannot be written.
inline bool write_turns_video(const std::string& path, const std::vector<std::string>& photos, int frames_each = 25) {
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, cv::Size(1280, 720));
    if (!writer.isOpened()) return false;
    for (const auto& photo : photos) {
        const cv::Mat frame = compose_frame({1280, 720}, {{photo, {480, 120, 300, 390}}});
        for (int i = 0; i < frames_each; ++i) writer.write(frame);
    }
    return true;
}

class WindowFixture : public ::testing::Test {
protected:
    // (Re)starts the stand-in with `data`; photos added to it afterwards.
    void start_server() {
        server = std::make_unique<standin::StandinServer>(data);
        ASSERT_GT(server->start(), 0);
    }

    // config.json as a run before this one left it.
    void write_config(const nlohmann::json& extra = nlohmann::json::object()) {
        nlohmann::json config = {{"proxy_url", server->url()},
                                 {"event_id", "ev-1"},
                                 {"event_name", "Konferenz"},
                                 {"stage_id", "stage-main"},
                                 {"stage_name", "Hauptbühne"}};
        for (auto& [key, value] : extra.items()) config[key] = value;
        write_file(home.user_dir() + "/config.json", config.dump());
    }

    std::unique_ptr<TarnSpeakerApp> open_window() {
        AppEnvironment env;
        if (!real_cameras) env.cameras = devices.env(System::Linux);
        // The release check must stay on this machine: a closed loopback port.
        env.updates.release_url = "http://127.0.0.1:9/repos/tarn/test/releases/latest";
        env.service = service;
        if (adjust_environment) adjust_environment(env);
        auto w = std::make_unique<TarnSpeakerApp>(env);
        w->show();
        return w;
    }

    // The event dialog opens by itself at start; the driver closes it.
    static void dismiss_event_dialog(TarnSpeakerApp& w) {
        ASSERT_TRUE(wait_until([&] {
            const QStringList lines = log_lines(w);
            return index_of(lines, "Event beibehalten: ") >= 0 || index_of(lines, "Import-Fehler") >= 0;
        })) << log_text(w);
    }

    // Opens the window with the stored event kept and the speakers loaded.
    std::unique_ptr<TarnSpeakerApp> loaded_window() {
        auto w = open_window();
        dismiss_event_dialog(*w);
        QTest::mouseClick(w->load_btn, Qt::LeftButton);
        EXPECT_TRUE(logged(*w, "Face-Encodings bereit", ENCODING_WAIT_MS)) << log_text(*w);
        return w;
    }

    int requests_to(const std::string& target) const {
        int n = 0;
        for (const auto& r : server->requests()) n += r.target == target;
        return n;
    }

    TempHome home;
    nlohmann::ordered_json data;
    std::unique_ptr<standin::StandinServer> server;
    ScriptedDevices devices;
    bool real_cameras = false;  // this machine's (none) and the configured video sources
    ServiceEnvironment service;
    std::function<void(AppEnvironment&)> adjust_environment;
    // What an operator does with a dialog the window opens; by default
    // closes it, as when the stored event is kept.
    std::function<void(QDialog*)> on_dialog = [](QDialog* dialog) { dialog->reject(); };
    ModalDriver driver{[this](QDialog* dialog) { on_dialog(dialog); }};
};

}  // namespace tarn::test
