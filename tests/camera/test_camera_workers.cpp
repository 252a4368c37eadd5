#include "camera/camera_workers.h"
#include "common/thread_retire.h"
#include "support/queued_spy.h"
#include "support/scripted_capture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QTest>
#include <QTemporaryDir>

#include <opencv2/videoio.hpp>

using namespace tarn;
using test::QueuedSpy;
using test::Script;
using test::ScriptedDevices;

namespace {

CameraDevice device(int index = 0) {
    CameraDevice d;
    d.index = index;
    d.name = "Bühnenkamera";
    d.camera_type = "usb";
    d.available_resolutions = {"720p"};
    return d;
}

std::vector<std::pair<QString, QString>> lines(const QueuedSpy& logs) {
    static const std::map<LogLevel, QString> names = {{LogLevel::Info, "info"},
                                                      {LogLevel::Success, "success"},
                                                      {LogLevel::Warning, "warning"},
                                                      {LogLevel::Error, "error"}};
    std::vector<std::pair<QString, QString>> out;
    for (int i = 0; i < logs.count(); ++i)
        out.emplace_back(logs[i][0].toString(), names.at(logs[i][1].value<LogLevel>()));
    return out;
}

// Delivers every queued signal of a worker whose thread has ended.
void deliver_posted() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents();  // what the first round emitted in turn
}

}  // namespace

TEST(PreviewWorker, FailedReadCountingRules) {
    const QString warn = "Kein Bild von Bühnenkamera \u2014 warte auf Signal...";
    const QString error = "Kamera Bühnenkamera liefert kein Bild (30 Frames fehlgeschlagen). Bitte Verbindung prüfen.";
    const QString active = "Kamera aktiv: Bühnenkamera \u2014 1280x720";
    struct Case {
        const char* what;
        int failures;
        int succeeding_opens;
        std::vector<std::pair<QString, QString>> expected;  // after "Kamera aktiv"
    };
    const std::vector<Case> cases = {
        {"5 failures",
         5,
         -1,
         {{warn, "warning"}, {"Kamerabild wiederhergestellt nach 5 fehlgeschlagenen Frames", "warning"}}},
        // At the 30th the camera is opened anew.
        {"30 failures", 30, -1, {{warn, "warning"}, {error, "error"}, {active, "success"}}},
        // The camera is gone: the old capture is read on.
        {"31 failures, the camera gone",
         31,
         1,
         {{warn, "warning"},
          {error, "error"},
          {warn, "warning"},
          {"Kamerabild wiederhergestellt nach 1 fehlgeschlagenen Frames", "warning"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDevices devices;
        Script s;
        s.reads.push_back(true);  // the first frame of opening
        for (int i = 0; i < c.failures; ++i) s.reads.push_back(false);
        s.succeeding_opens = c.succeeding_opens;
        devices.scripts[0] = s;
        test::StdoutCapture quiet;
        CameraPreviewWorker worker(device(), devices.env());
        QueuedSpy logs(&worker, &CameraPreviewWorker::log_msg);
        worker.start();
        ASSERT_TRUE(logs.wait_for(2 + static_cast<int>(c.expected.size()), 20000));
        worker.stop();
        deliver_posted();
        auto got = lines(logs);
        ASSERT_GE(got.size(), 2u + c.expected.size());
        EXPECT_EQ(got[0].first, "Öffne Kamera: Bühnenkamera [0] @ 720p");
        EXPECT_EQ(got[1], std::make_pair(QString("Kamera aktiv: Bühnenkamera \u2014 1280x720"), QString("success")));
        using Lines = std::vector<std::pair<QString, QString>>;
        const Lines middle(got.begin() + 2, got.begin() + 2 + static_cast<long>(c.expected.size()));
        EXPECT_EQ(middle, c.expected);
        EXPECT_EQ(got.back(), std::make_pair(QString("Kamera Bühnenkamera geschlossen"), QString("info")));
    }
}

TEST(PreviewWorker, ADriverThatThrowsAfterFramesIsOpenedAnew) {
    ScriptedDevices devices;
    Script s;
    s.throw_at_read = 4;  // at every opening
    devices.scripts[0] = s;
    test::StdoutCapture quiet;
    CameraPreviewWorker worker(device(), devices.env());
    QueuedSpy logs(&worker, &CameraPreviewWorker::log_msg);
    QueuedSpy stopped(&worker, &CameraPreviewWorker::frames_stopped);
    QueuedSpy ended(&worker, &CameraPreviewWorker::ended_without_frame);
    worker.start();
    ASSERT_TRUE(logs.wait_for(5, 20000));
    EXPECT_TRUE(worker.isRunning()) << "the thread ended with the exception";
    // Signals arrive in order: one from the throw came before these lines.
    // (A stop before the reopened camera's first frame may say so in turn.)
    EXPECT_EQ(ended.count(), 0);
    worker.stop();
    deliver_posted();
    const std::vector<std::pair<QString, QString>> expected = {
        {"Öffne Kamera: Bühnenkamera [0] @ 720p", "info"},
        {"Kamera aktiv: Bühnenkamera \u2014 1280x720", "success"},
        {"Kamera Bühnenkamera ist ausgefallen \u2014 wird neu geöffnet", "error"},
        {"Öffne Kamera: Bühnenkamera [0] @ 720p", "info"},
        {"Kamera aktiv: Bühnenkamera \u2014 1280x720", "success"}};
    auto got = lines(logs);
    ASSERT_GE(got.size(), expected.size());
    got.resize(expected.size());
    EXPECT_EQ(got, expected);
    EXPECT_GE(stopped.count(), 1);
    EXPECT_GE(devices.captures().size(), 2u);
}

TEST(PreviewWorker, CameraThatCannotOpenLogsTwoLinesAndNoFrame) {
    ScriptedDevices devices;  // no script: the index does not open
    test::StdoutCapture quiet;
    CameraPreviewWorker worker(device(2), devices.env());
    QueuedSpy logs(&worker, &CameraPreviewWorker::log_msg);
    QueuedSpy frames(&worker, &CameraPreviewWorker::frame_ready);
    QueuedSpy ended(&worker, &CameraPreviewWorker::ended_without_frame);
    worker.start();
    ASSERT_TRUE(ended.wait_for(1));
    worker.wait();
    deliver_posted();
    const std::vector<std::pair<QString, QString>> expected = {
        {"Öffne Kamera: Bühnenkamera [2] @ 720p", "info"},
        {"Kamera-Fehler: Kamera konnte nicht geöffnet werden (Backend: V4L2)", "error"}};
    EXPECT_EQ(lines(logs), expected);
    EXPECT_EQ(frames.count(), 0);
}

TEST(PreviewWorker, StopBeforeOpeningIsHonoured) {
    ScriptedDevices devices;
    devices.scripts[0] = Script{};
    test::StdoutCapture quiet;
    CameraPreviewWorker worker(device(), devices.env());
    QueuedSpy logs(&worker, &CameraPreviewWorker::log_msg);
    QueuedSpy frames(&worker, &CameraPreviewWorker::frame_ready);
    worker.stop();  // before the thread runs
    worker.start();
    ASSERT_TRUE(worker.wait(5000));
    deliver_posted();
    EXPECT_EQ(frames.count(), 0);
    ASSERT_EQ(logs.count(), 3);
    EXPECT_EQ(logs[2][0].toString(), "Kamera Bühnenkamera geschlossen");
    EXPECT_TRUE(devices.captures().at(0)->released());
}

TEST(PreviewWorker, FramesNeverPileUpForABusyReceiver) {
    ScriptedDevices devices;
    devices.scripts[0] = Script{};
    test::StdoutCapture quiet;
    CameraPreviewWorker worker(device(), devices.env());
    QueuedSpy frames(&worker, &CameraPreviewWorker::frame_ready);
    worker.start();
    // The GUI thread is busy (no events) while the worker reads ten frames.
    QElapsedTimer t;
    t.start();
    while ((devices.captures().empty() || devices.captures().at(0)->reads() < 10) && t.elapsed() < 20000) {
        QThread::msleep(5);
    }
    ASSERT_GE(devices.captures().at(0)->reads(), 10);
    worker.stop();
    deliver_posted();
    EXPECT_EQ(frames.count(), 1) << "only the one waiting frame is delivered";
}

TEST(PreviewWorker, BlockedReadOutlivesStopAndTheWorkerIsDeletedAfterwards) {
    ScriptedDevices devices;
    Script s;
    s.block_after_reads = 1;  // opening's first frame comes, then the device hangs
    devices.scripts[0] = s;
    test::StdoutCapture quiet;
    auto worker = std::make_unique<CameraPreviewWorker>(device(), devices.env());
    QueuedSpy logs(worker.get(), &CameraPreviewWorker::log_msg);
    worker->start();
    ASSERT_TRUE(logs.wait_for(2));  // "Kamera aktiv"
    test::wait_until([&] { return devices.captures().at(0)->reads() >= 2; });
    ASSERT_EQ(devices.captures().at(0)->reads(), 2) << "the worker hangs in its second read";
    QPointer<CameraPreviewWorker> watch(worker.get());
    worker->request_stop();
    retire_thread(std::move(worker));
    ASSERT_FALSE(watch.isNull()) << "never destroyed while its thread runs";
    EXPECT_TRUE(watch->isRunning());
    devices.captures().at(0)->unblock();
    EXPECT_TRUE(test::wait_until([&] { return watch.isNull(); })) << "deleted once its thread ended";
    EXPECT_TRUE(devices.captures().at(0)->released());
}

// A preview replaced while its read blocks: the next one opens the device
// once the first has let go of it, waiting on its own thread; stopped while
// it waits, it never opens.
TEST(PreviewWorker, AFollowerOpensTheDeviceOnceItsPredecessorHasLetGo) {
    for (const bool stopped_while_waiting : {false, true}) {
        SCOPED_TRACE(stopped_while_waiting ? "stopped while it waits" : "opens after the first");
        ScriptedDevices devices;
        Script s;
        s.block_after_reads = 1;
        devices.scripts[0] = s;
        test::StdoutCapture quiet;
        auto first = std::make_unique<CameraPreviewWorker>(device(), devices.env());
        first->start();
        ASSERT_TRUE(
            test::wait_until([&] { return !devices.captures().empty() && devices.captures()[0]->reads() >= 2; }));
        devices.set_script(0, Script{});  // the next opening reads on
        QPointer<CameraPreviewWorker> watch(first.get());
        CameraPreviewWorker next(device(), devices.env());
        QueuedSpy logs(&next, &CameraPreviewWorker::log_msg);
        next.follow(*first);
        first->request_stop();
        retire_thread(std::move(first));
        next.start();
        ASSERT_TRUE(test::wait_until([&] { return next.waiting_for_predecessor(); }))
            << "the follower opened without waiting";
        EXPECT_EQ(devices.opens().size(), 1u);
        ASSERT_FALSE(watch.isNull());
        if (stopped_while_waiting) {
            next.stop();
            EXPECT_TRUE(next.isFinished()) << "the stop ended the wait";
            devices.captures()[0]->unblock();
            EXPECT_TRUE(test::wait_until([&] { return watch.isNull(); }));
            deliver_posted();
            EXPECT_EQ(devices.opens().size(), 1u) << "no open after the stop";
            EXPECT_EQ(logs.count(), 0);
            continue;
        }
        devices.captures()[0]->unblock();
        ASSERT_TRUE(logs.wait_for(2)) << "Kamera aktiv";
        EXPECT_EQ(logs[1][0].toString(), QString("Kamera aktiv: Bühnenkamera — 1280x720"));
        EXPECT_EQ(devices.opens_while_held(), 0);
        EXPECT_TRUE(test::wait_until([&] { return watch.isNull(); })) << "the first deleted once it ended";
        next.stop();
    }
}

TEST(PreviewWorker, VideoFilePlaysThroughDiscoveryAtItsFrameRateAndLoops) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("stage.avi").toStdString();
    {
        cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, cv::Size(1280, 720));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 5; ++i) writer.write(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(40 * i, 80, 120)));
    }
    test::StdoutCapture quiet;
    CameraDetectWorker detect(1, {{"Bühne (Datei)", path}});
    QueuedSpy found(&detect, &CameraDetectWorker::camera_found);
    QueuedSpy all(&detect, &CameraDetectWorker::cameras_found);
    detect.start();
    ASSERT_TRUE(all.wait_for(1, 20000));
    ASSERT_EQ(found.count(), 1) << "no devices here; the file is the one source";
    const auto cam = found[0][0].value<CameraDevice>();
    EXPECT_EQ(cam.camera_type, "stream");
    EXPECT_EQ(cam.index, STREAM_INDEX_BASE);
    EXPECT_EQ(cam.available_resolutions, std::vector<std::string>{"720p"});
    EXPECT_EQ(type_label(cam.camera_type), "Stream");

    CameraPreviewWorker preview(cam);
    QueuedSpy frames(&preview, &CameraPreviewWorker::frame_ready);
    preview.start();
    ASSERT_TRUE(frames.wait_for(1, 10000));
    QElapsedTimer t;
    t.start();
    // The sixth frame exists only if the five-frame file loops.
    ASSERT_TRUE(frames.wait_for(6, 20000));
    const qint64 five_later = t.elapsed();
    preview.stop();
    // Five frame times at 10 frames a second are 500 ms; unpaced, the
    // worker's 33 ms rhythm would take 165 ms.
    EXPECT_GE(five_later, 400);
    EXPECT_EQ(frames.last()[0].value<cv::Mat>().size(), cv::Size(1280, 720));
}

TEST(DetectWorker, EmissionOrderAndEmptyRuns) {
    ScriptedDevices devices;
    Script slow;
    slow.open_delay_ms = 200;
    devices.scripts[0] = slow;
    devices.scripts[2] = Script{};
    test::StdoutCapture quiet;
    CameraDetectWorker worker(4, {}, devices.env());
    std::vector<std::string> order;
    QObject::connect(&worker, &CameraDetectWorker::camera_found, &worker,
                     [&](const CameraDevice& d) { order.push_back("found " + std::to_string(d.index)); });
    QObject::connect(&worker, &CameraDetectWorker::cameras_done, &worker, [&] { order.push_back("done"); });
    QObject::connect(&worker, &CameraDetectWorker::cameras_found, &worker, [&](const std::vector<CameraDevice>& all) {
        order.push_back("all " + std::to_string(all.size()));
    });
    worker.start();
    test::wait_until([&] { return order.size() >= 4; });
    EXPECT_EQ(order, (std::vector<std::string>{"found 2", "found 0", "done", "all 2"}));

    ScriptedDevices none;
    CameraDetectWorker empty(2, {}, none.env());
    QueuedSpy done(&empty, &CameraDetectWorker::cameras_done);
    QueuedSpy all(&empty, &CameraDetectWorker::cameras_found);
    QueuedSpy found(&empty, &CameraDetectWorker::camera_found);
    empty.start();
    ASSERT_TRUE(all.wait_for(1));
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(found.count(), 0);
    EXPECT_TRUE(all[0][0].value<std::vector<CameraDevice>>().empty());
}

TEST(PreviewPicture, FitsTheTargetAsQtKeepsTheAspectRatio) {
    struct Case {
        cv::Size frame, target, fit;
    };
    const Case cases[] = {
        {{1920, 1080}, {868, 517}, {868, 488}},  // width-bound
        {{1280, 720}, {500, 200}, {355, 200}},   // height-bound
        {{640, 480}, {1280, 960}, {1280, 960}},  // grows
        {{1280, 720}, {0, 0}, {0, 0}},           // nothing shown
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.target));
        EXPECT_EQ(fit_size(c.frame, c.target), c.fit);
        const cv::Mat picture = make_preview_picture(cv::Mat(c.frame, CV_8UC3, cv::Scalar(10, 20, 30)), c.target);
        EXPECT_EQ(picture.size(), c.fit);
        if (!picture.empty()) {
            EXPECT_EQ(picture.type(), CV_8UC4);
            // QImage::Format_RGB32 byte order: blue, green, red, opaque.
            EXPECT_EQ(picture.at<cv::Vec4b>(0, 0), cv::Vec4b(10, 20, 30, 255));
        }
    }
}

TEST(PreviewWorker, PicturesFollowTheViewsTargetAndTheFrameStaysFull) {
    ScriptedDevices devices;
    devices.scripts[0] = Script{};
    test::StdoutCapture quiet;
    auto target = std::make_shared<PreviewTarget>();
    target->set({640, 400});
    CameraPreviewWorker worker(device(), devices.env());
    worker.set_preview_target(target);
    QueuedSpy frames(&worker, &CameraPreviewWorker::frame_ready);
    worker.start();
    ASSERT_TRUE(frames.wait_for(1, 10000));
    EXPECT_EQ(frames[0][0].value<cv::Mat>().size(), cv::Size(1280, 720)) << "the detection worker gets the full frame";
    EXPECT_EQ(frames[0][1].value<cv::Mat>().size(), cv::Size(640, 360));
    target->set({});  // the view is hidden
    const int seen = frames.count();
    ASSERT_TRUE(frames.wait_for(seen + 2, 10000));
    EXPECT_TRUE(frames.last()[1].value<cv::Mat>().empty()) << "no picture while nothing is shown";
    EXPECT_FALSE(frames.last()[0].value<cv::Mat>().empty());
    worker.stop();
}
