#pragma once
// The stage runner as the service manager runs it: a child process with a
// configuration file, against the stand-in data service on loopback with the
// demo conference, its camera the demo video of the speakers taking turns.
#include "standin/demo_data.h"
#include "standin/standin_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>
#include <functional>
#include <string>

namespace tarn::test {

// Loading the speakers encodes their photos: slow under the sanitizers.
constexpr int RUNNER_WAIT_MS = 120000;

class RunnerProcess {
public:
    explicit RunnerProcess(const QString& dir) : dir_(dir) {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&process_, &QProcess::readyRead, [this] { output_ += process_.readAll(); });
    }
    ~RunnerProcess() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    void start(const nlohmann::json& config) { start_text(config.dump()); }
    void start_text(const std::string& text) {
        const QString file = dir_ + "/stage.json";
        write_file(file, text);
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
        start_file(file);
    }
    // The runner's own per-user folder instead of the test's.
    void set_home(const QString& home) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        process_.setProcessEnvironment(env);
    }
    void start_file(const QString& file) {
        process_.start(TARN_STAGE_PROGRAM, {"--stage-config", file});
        ASSERT_TRUE(process_.waitForStarted(10000));
    }

    // Starts the runner on make_config(port) with a free loopback port for
    // its control; the port once the control listens, -1 when it does not.
    // A port handed out free may be taken by another program before the
    // runner binds it (the runner then ends at once): then another.
    int start_listening(const std::function<nlohmann::json(int port)>& make_config) {
        const auto listening = [&] { return output().find("Steuerung: http") != std::string::npos; };
        for (int attempt = 0; attempt < 4; ++attempt) {
            const int port = standin::free_loopback_port();
            start(make_config(port));
            wait_until([&] { return listening() || !running(); }, RUNNER_WAIT_MS);
            if (listening()) return port;
            if (running()) break;
        }
        return -1;
    }

    qint64 pid() const { return process_.processId(); }
    void terminate() { process_.terminate(); }  // SIGTERM
    bool running() const { return process_.state() != QProcess::NotRunning; }

    // The exit code once ended within ms; -1 while it runs or after a crash.
    int wait_for_exit(int ms) {
        wait_until([&] { return !running(); }, ms);
        output_ += process_.readAll();
        if (running() || process_.exitStatus() != QProcess::NormalExit) return -1;
        return process_.exitCode();
    }
    bool wait_for_line(const std::string& part, int ms = 15000) {
        return wait_until([&] { return output().find(part) != std::string::npos; }, ms);
    }
    std::string output() const { return output_.toStdString(); }

private:
    QString dir_;
    QProcess process_;
    QByteArray output_;
};

class RunnerFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        video_dir_ = new QTemporaryDir;
        std::string error;
        video_ = video_dir_->filePath("stage.avi").toStdString();
        if (!standin::write_demo_video(video_, samples_dir(), &error)) video_.clear();
    }
    static void TearDownTestSuite() {
        delete video_dir_;
        video_dir_ = nullptr;
    }

    void SetUp() override {
        ASSERT_FALSE(video_.empty()) << "the demo video could not be written";
        std::string error;
        const auto photos = standin::demo_photos(samples_dir(), &error);
        ASSERT_FALSE(photos.empty()) << error;
        server = std::make_unique<standin::StandinServer>(standin::demo_fixture());
        for (const auto& [name, bytes] : photos) server->add_photo(name, bytes);
        ASSERT_GT(server->start(), 0);
        control_port = standin::free_loopback_port();
    }

    // A configuration as a technician writes one, control on loopback.
    nlohmann::json config() const {
        return {{"proxy_url", server->url()},
                {"event_id", "demo-event"},
                {"stage_id", "stage-main"},
                {"program_poll_interval_ms", 1000},
                {"camera", {{"url", video_}, {"name", "Bühne"}}},
                {"control", {{"port", control_port}, {"token", TOKEN}}}};
    }

    // Starts the runner on make_config() with a control port that its
    // control could bind.
    void start_listening(RunnerProcess& runner, const std::function<nlohmann::json()>& make_config) {
        const int port = runner.start_listening([&](int free) {
            control_port = free;
            return make_config();
        });
        ASSERT_GT(port, 0) << "the runner's control does not listen:\n" << runner.output();
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", control_port);
        c.set_connection_timeout(2);
        c.set_read_timeout(5);
        return c;
    }
    nlohmann::json status() {
        auto answer = client().Get("/status");
        if (!answer || answer->status != 200) return nlohmann::json();
        return nlohmann::json::parse(answer->body, nullptr, false);
    }
    int post(const std::string& path, const std::string& body = "{}") {
        auto answer =
            client().Post(path.c_str(), {{"Authorization", std::string("Bearer ") + TOKEN}}, body, "application/json");
        return answer ? answer->status : -1;
    }

    static constexpr const char* TOKEN = "s3cr3t-t0ken";
    static inline QTemporaryDir* video_dir_ = nullptr;
    static inline std::string video_;

    TempHome home;
    QTemporaryDir dir;
    std::unique_ptr<standin::StandinServer> server;
    int control_port = 0;
};

}  // namespace tarn::test
