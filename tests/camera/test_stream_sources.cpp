// Configured video sources reach FFmpeg only as network streams of the
// accepted schemes or as existing regular files; anything else is named once
// and never opened.
#include "camera/camera_workers.h"
#include "standin/standin_server.h"
#include "support/queued_spy.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <opencv2/videoio.hpp>

#include <cstdlib>
#include <mutex>
#include <set>

using namespace tarn;

namespace {

bool write_video(const std::string& path) {
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, cv::Size(640, 360));
    if (!writer.isOpened()) return false;
    for (int i = 0; i < 5; ++i) writer.write(cv::Mat(360, 640, CV_8UC3, cv::Scalar(30 * i, 90, 150)));
    return true;
}

// Changes the working folder for the test's lifetime.
class InFolder {
public:
    explicit InFolder(const QString& dir) : old_(QDir::currentPath()) { QDir::setCurrent(dir); }
    ~InFolder() { QDir::setCurrent(old_); }

private:
    QString old_;
};

}  // namespace

TEST(StreamSources, OnlyNetworkStreamsAndVideoFilesAreOpened) {
    QTemporaryDir dir;
    const QDir d(dir.path());
    const std::string video = d.filePath("stage.avi").toStdString();
    ASSERT_TRUE(write_video(video));
    // Names FFmpeg would read as a protocol or a pattern, as real files.
    ASSERT_TRUE(QFile::copy(d.filePath("stage.avi"), d.filePath("pipe:stage.avi")));
    ASSERT_TRUE(QFile::copy(d.filePath("stage.avi"), d.filePath("frame%03d.avi")));
    const InFolder here(dir.path());

    struct Case {
        std::string source;
        std::string target;  // what FFmpeg gets; empty: refused
    };
    const Case cases[] = {
        {"rtsp://10.0.0.5/stream", "rtsp://10.0.0.5/stream"},
        {"RTSP://cam.local:554/live", "rtsp://cam.local:554/live"},
        {"rtsps://cam.example/live", "rtsps://cam.example/live"},
        {"http://127.0.0.1:8080/stage.mjpg", "http://127.0.0.1:8080/stage.mjpg"},
        {"https://cdn.example/stage.m3u8", "https://cdn.example/stage.m3u8"},
        {"rtmp://live.example/app/key", "rtmp://live.example/app/key"},
        {"srt://10.0.0.7:9000", "srt://10.0.0.7:9000"},
        {"udp://@239.0.0.1:1234", "udp://@239.0.0.1:1234"},
        {video, video},
        {"stage.avi", video},
        {"pipe:stage.avi", d.filePath("pipe:stage.avi").toStdString()},
        {"pipe:0", ""},
        {"concat:" + video + "|" + video, ""},
        {"file:" + video, ""},
        {"file://" + video, ""},
        {d.filePath("frame%03d.avi").toStdString(), ""},
        {d.filePath("*.avi").toStdString(), ""},
        {"videotestsrc ! videoconvert ! appsink", ""},
        {"ftp://files.example/stage.avi", ""},
        {"tcp://10.0.0.5:5000", ""},
        {"rtsp://", ""},
        {"rtsp://cam/a b", ""},
        {"http://cam/x\r\nHost: y", ""},
        {"/dev/zero", ""},
        {dir.path().toStdString(), ""},
        {d.filePath("missing.avi").toStdString(), ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const StreamSourceCheck check = check_stream_source(c.source);
        EXPECT_EQ(check.allowed, !c.target.empty());
        EXPECT_EQ(check.target, c.target);
        EXPECT_EQ(check.reason.empty(), check.allowed);
    }

    // Discovery with real captures: only the file is opened, each refused
    // source is named once, on the console and to the window.
    std::mutex mutex;
    std::vector<std::string> opened;
    CameraEnvironment env;
    env.system = System::Linux;
    env.open = [&](const CaptureSource& source, int backend) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            opened.push_back(source.url);
        }
        EXPECT_EQ(backend, cv::CAP_FFMPEG);
        return open_opencv_capture(source, backend);
    };
    const std::vector<StreamSource> streams = {{"Bühne", video},
                                               {"Pipe", "pipe:0"},
                                               {"Konkat", "concat:" + video + "|" + video},
                                               {"Muster", d.filePath("frame%03d.avi").toStdString()},
                                               {"GStreamer", "videotestsrc ! appsink"}};
    test::StdoutCapture out;
    CameraDetectWorker detect(0, streams, env);
    test::QueuedSpy found(&detect, &CameraDetectWorker::camera_found);
    test::QueuedSpy unavailable(&detect, &CameraDetectWorker::source_unavailable);
    test::QueuedSpy done(&detect, &CameraDetectWorker::cameras_found);
    detect.start();
    ASSERT_TRUE(done.wait_for(1, 30000));
    const std::string console = out.take();
    ASSERT_EQ(found.count(), 1);
    CameraDevice stage = found[0][0].value<CameraDevice>();
    EXPECT_EQ(stage.name, "Bühne");
    EXPECT_EQ(opened, std::vector<std::string>{video}) << "nothing else reached a back-end";
    std::multiset<QString> named;
    for (int i = 0; i < unavailable.count(); ++i) named.insert(unavailable[i][0].toString());
    EXPECT_EQ(named, (std::multiset<QString>{"Pipe", "Konkat", "Muster", "GStreamer"}));
    for (const char* name : {"Pipe (pipe:0)", "Konkat (concat:", "Muster (", "GStreamer (videotestsrc"}) {
        const auto at = console.find(std::string("Refused stream source ") + name);
        EXPECT_NE(at, std::string::npos) << name << "\n" << console;
        EXPECT_EQ(console.find(std::string("Refused stream source ") + name, at + 1), std::string::npos) << name;
    }

    // Opening: the file gives frames; a refused source fails without a
    // back-end being asked.
    test::StdoutCapture quiet;
    const auto capture = open_camera(stage, env);
    ASSERT_TRUE(capture) << capture.error();
    cv::Mat frame;
    ASSERT_TRUE((*capture)->read(frame));
    EXPECT_EQ(frame.size(), cv::Size(640, 360));
    (*capture)->release();
    CameraDevice pipe = stage;
    pipe.source_url = "pipe:0";
    EXPECT_FALSE(open_camera(pipe, env));
    EXPECT_EQ(opened.size(), 2u) << "the file twice (probe and open), never the pipe";
}

// The log goes into the export and the support mail: a source's user and
// password never reach it, nor the device list or the console.
TEST(StreamSources, CredentialsAreNeverShown) {
    const std::pair<const char*, const char*> shown[] = {
        {"rtsp://admin:geheim@10.0.0.5:554/stream", "rtsp://10.0.0.5:554/stream"},
        {"rtsp://admin@10.0.0.5/stream", "rtsp://10.0.0.5/stream"},
        {"rtsp://admin:p@ss@10.0.0.5/stream", "rtsp://10.0.0.5/stream"},
        {"rtsp://10.0.0.5/stream", "rtsp://10.0.0.5/stream"},
        {"udp://@239.0.0.1:1234", "udp://@239.0.0.1:1234"},
        {"http://cam/video.mjpg?user=admin&pwd=geheim&res=720", "http://cam/video.mjpg?user=***&pwd=***&res=720"},
        {"https://cam/live?AccessToken=abc&channel=2", "https://cam/live?AccessToken=***&channel=2"},
        {"srt://10.0.0.7:9000?passphrase=geheim123&mode=caller", "srt://10.0.0.7:9000?passphrase=***&mode=caller"},
        {"rtsp://cam/a?x=mail@example.org", "rtsp://cam/a?x=mail@example.org"},
        {"/videos/stage.avi", "/videos/stage.avi"},
    };
    for (const auto& [url, expected] : shown) EXPECT_EQ(shown_source(url), expected) << url;

    QTemporaryDir dir;
    const std::string video = QDir(dir.path()).filePath("stage.avi").toStdString();
    ASSERT_TRUE(write_video(video));
    // The first camera answers with the stage video; the others do not answer.
    const std::string answering = "rtsp://admin:geheim@cam.example/stream";
    CameraEnvironment env;
    env.system = System::Linux;
    env.open = [&](const CaptureSource& source, int backend) -> std::shared_ptr<Capture> {
        if (source.url != answering) return nullptr;
        return open_opencv_capture({source.index, video}, backend);
    };
    const std::vector<StreamSource> streams = {
        {"", answering},
        {"Bühne 2", "rtsp://admin:geheim@cam2.example/live?token=geheim"},
        {"", "http://cam3.example/video.mjpg?user=admin&password=geheim"},
        {"", "ftp://admin:geheim@files.example/stage.avi"},
    };
    test::StdoutCapture out;
    CameraDetectWorker detect(0, streams, env);
    test::QueuedSpy found(&detect, &CameraDetectWorker::camera_found);
    test::QueuedSpy unavailable(&detect, &CameraDetectWorker::source_unavailable);
    test::QueuedSpy done(&detect, &CameraDetectWorker::cameras_found);
    detect.start();
    ASSERT_TRUE(done.wait_for(1, 30000));
    ASSERT_EQ(found.count(), 1);
    CameraDevice camera = found[0][0].value<CameraDevice>();
    EXPECT_EQ(camera.name, "rtsp://cam.example/stream") << "a source without name is called by its URL";
    EXPECT_EQ(camera.source_url, answering) << "and opened with its credentials";
    std::multiset<QString> named;
    for (int i = 0; i < unavailable.count(); ++i) named.insert(unavailable[i][0].toString());
    EXPECT_EQ(named, (std::multiset<QString>{"Bühne 2", "http://cam3.example/video.mjpg?user=***&password=***",
                                             "ftp://files.example/stage.avi"}));
    const auto capture = open_camera(camera, env);
    ASSERT_TRUE(capture) << capture.error();
    (*capture)->release();
    const std::string console = out.take();
    EXPECT_NE(console.find("Opening camera [1000] rtsp://cam.example/stream via FFmpeg at"), std::string::npos)
        << console;
    EXPECT_NE(console.find("Refused stream source ftp://files.example/stage.avi"), std::string::npos) << console;
    for (const char* secret : {"geheim", "admin"}) {
        EXPECT_EQ(console.find(secret), std::string::npos) << secret << " on the console:\n" << console;
        for (const QString& name : named) EXPECT_FALSE(name.contains(secret)) << name.toStdString();
        EXPECT_EQ(camera.display().find(secret), std::string::npos) << camera.display();
    }
}

// A source that takes its picture from whoever sends it lets any host of
// the venue's network choose the published speaker: only its own
// "listen": true opens it.
TEST(StreamSources, SourcesThatListenToAnyoneAreAskedForNotTaken) {
    struct Case {
        const char* url;
        bool listens;
    };
    const Case cases[] = {
        {"udp://0.0.0.0:5000", true},
        {"udp://@:5000", true},
        {"udp://:5000", true},
        {"udp://0:5000", true},
        {"udp://0x0.0:5000", true},
        {"udp://[::]:5000", true},
        {"udp://[0:0::0]:5000", true},
        // FFmpeg binds every address for a unicast host and takes any sender
        {"udp://10.0.0.5:5000", true},
        {"udp://10.0.0.5:5000?connect=1", false},
        {"udp://@239.0.0.1:1234", false},
        {"udp://[ff02::1]:1234", false},
        {"srt://:9000?mode=listener", true},
        {"srt://10.0.0.7:9000?latency=200&mode=listener", true},
        {"srt://10.0.0.7:9000?mode=caller", false},
        {"srt://10.0.0.7:9000?mode=rendezvous", false},
        {"srt://10.0.0.7:9000", false},
        {"rtmp://0.0.0.0/live/stage", true},
        {"rtmp://live.example/app?listen=1", true},
        {"rtmp://live.example/app?listen=0", false},
        {"http://0.0.0.0:8080/stage.mjpg", true},
        {"http://127.0.0.1:8080/stage.mjpg", false},
        {"rtsp://cam.example/stream?rtsp_flags=listen", true},
        {"rtsp://admin:pw@0.0.0.0/stream", true},
        {"rtsp://10.0.0.5/stream", false},
        {"rtsp://10.0.0.5/stream?channel=listening-room", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const StreamSourceCheck asked = check_stream_source(c.url, true);
        EXPECT_TRUE(asked.allowed) << asked.reason;
        const StreamSourceCheck taken = check_stream_source(c.url);
        EXPECT_EQ(taken.allowed, !c.listens);
        EXPECT_EQ(taken.listens, c.listens);
    }

    AppConfig config;
    config.set("camera_sources", nlohmann::json::parse(R"([
        {"name": "Funk", "url": "udp://0.0.0.0:5000", "listen": true},
        {"name": "Funk ungefragt", "url": "udp://0.0.0.0:5001"},
        {"name": "Funk halb", "url": "udp://0.0.0.0:5002", "listen": "ja"},
        {"url": "srt://:9000?mode=listener", "listen": false}
    ])"));
    const std::vector<StreamSource> streams = stream_sources(config);
    ASSERT_EQ(streams.size(), 4u);
    EXPECT_EQ((std::vector<bool>{streams[0].listen, streams[1].listen, streams[2].listen, streams[3].listen}),
              (std::vector<bool>{true, false, false, false}))
        << "only true asks for it";

    // Discovery hands a back-end only the source that asked.
    std::mutex mutex;
    std::vector<CaptureSource> opened;
    CameraEnvironment env;
    env.system = System::Linux;
    env.open = [&](const CaptureSource& source, int) -> std::shared_ptr<Capture> {
        std::lock_guard<std::mutex> lock(mutex);
        opened.push_back(source);
        return nullptr;
    };
    test::StdoutCapture out;
    CameraDetectWorker detect(0, streams, env);
    test::QueuedSpy unavailable(&detect, &CameraDetectWorker::source_unavailable);
    test::QueuedSpy done(&detect, &CameraDetectWorker::cameras_found);
    detect.start();
    ASSERT_TRUE(done.wait_for(1, 30000));
    const std::string console = out.take();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].url, "udp://0.0.0.0:5000");
    EXPECT_TRUE(opened[0].listen);
    EXPECT_EQ(unavailable.count(), 4) << "each named once";
    for (const char* refused :
         {"Funk ungefragt (udp://0.0.0.0:5001)", "Funk halb (udp://0.0.0.0:5002)", "srt://:9000?mode=listener"}) {
        EXPECT_NE(
            console.find(std::string("Refused stream source ") + refused + ": it takes its picture from any host"),
            std::string::npos)
            << refused << "\n"
            << console;
    }
}

// FFmpeg is told which protocols and container formats a source may use:
// an answer that is a playlist of other files is not followed.
TEST(StreamSources, FfmpegFollowsOnlyTheAllowedFormats) {
    EXPECT_STREQ(std::getenv("OPENCV_FFMPEG_CAPTURE_OPTIONS"), FFMPEG_CAPTURE_OPTIONS);
    EXPECT_NE(std::string(FFMPEG_CAPTURE_OPTIONS).find("rtsp_transport;tcp"), std::string::npos);

    QTemporaryDir dir;
    const std::string video = QDir(dir.path()).filePath("stage.avi").toStdString();
    ASSERT_TRUE(write_video(video));
    standin::StandinServer server(nlohmann::json::object());
    server.add_photo("stage.avi", test::read_file(QString::fromStdString(video)), "video/x-msvideo");
    // FFmpeg's own playlist format: it would read each entry as a source of
    // its own.
    server.add_photo("list.ffconcat", "ffconcat version 1.0\nfile stage.avi\nfile stage.avi\n", "text/plain");
    ASSERT_GT(server.start(), 0);
    const std::string base = server.origin() + "/photos/";

    const auto direct = open_opencv_capture({STREAM_INDEX_BASE, base + "stage.avi"}, cv::CAP_FFMPEG);
    cv::Mat frame;
    ASSERT_TRUE(direct->is_opened());
    EXPECT_TRUE(direct->read(frame));
    direct->release();
    const auto playlist = open_opencv_capture({STREAM_INDEX_BASE, base + "list.ffconcat"}, cv::CAP_FFMPEG);
    EXPECT_FALSE(playlist->is_opened());
}
