#include "recognition/detection_worker.h"
#include "support/face_fixtures.h"
#include "support/queued_spy.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace tarn;

namespace {

const cv::Rect ANNA_AT(480, 120, 300, 390);

cv::Mat frame_with(const std::vector<test::Placement>& placements) {
    return test::compose_frame({1280, 720}, placements);
}

// The shared encodings are computed once for all worker tests.
const SpeakerEncoding& anna() {
    static const SpeakerEncoding e = test::encoding_of("anna.jpg", "spk-anna", "Anna");
    return e;
}
const SpeakerEncoding& lena() {
    static const SpeakerEncoding e = test::encoding_of("lena.jpg", "spk-lena", "Lena");
    return e;
}

// The face records of every analysis whose report reached this thread.
class Detections : public QObject {
public:
    explicit Detections(DetectionWorker* w) {
        connect(w, &DetectionWorker::analysed, this, [this, w] {
            if (auto faces = w->take_detections()) list_.push_back(std::move(*faces));
        });
    }
    int count() const { return static_cast<int>(list_.size()); }
    const std::vector<FaceDetection>& operator[](int i) const { return list_.at(static_cast<std::size_t>(i)); }
    const std::vector<FaceDetection>& last() const { return list_.back(); }
    bool wait_for(int n, int ms = 15000) const {
        return test::wait_until([&] { return count() >= n; }, ms);
    }

private:
    std::vector<std::vector<FaceDetection>> list_;
};

// The camera in front of a worker: it sends its picture again every 100 ms,
// as a camera does, so that no picture grows too old to be analysed however
// long analyses take (a sanitizer build).
class Camera : public QObject {
public:
    explicit Camera(DetectionWorker& w) : w_(w) {
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (!picture_.empty()) w_.push_frame(picture_);
        });
        timer_.start(100);
    }
    void show(const cv::Mat& picture) {
        picture_ = picture;
        w_.push_frame(picture);
    }
    // The test sends the frames from now on.
    void stop() { timer_.stop(); }

private:
    DetectionWorker& w_;
    cv::Mat picture_;
    QTimer timer_;
};

// Where the worker's proposals go, in place of the stage's output: recorded
// as they are made (on the worker's thread), and taken as the output takes
// what the service accepted, by confirming them in their engine, unless the
// stage is told to refuse the next ones.
class Stage {
public:
    ProposalSink sink() {
        return [this](SpeakerProposal proposal) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (on_proposal) on_proposal();
            if (refusals_ > 0) {
                --refusals_;
            } else {
                proposal.engine->confirm_update(proposal.uid);
            }
            list_.push_back(std::move(proposal));
        };
    }
    void refuse(int n) {
        std::lock_guard<std::mutex> lock(mutex_);
        refusals_ = n;
    }
    int count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(list_.size());
    }
    std::string uid(int i) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return list_.at(static_cast<std::size_t>(i)).uid;
    }
    bool wait_for(int n, int ms = 15000) const {
        return test::wait_until([&] { return count() >= n; }, ms);
    }
    // Runs on the worker's thread with each proposal; set before the worker starts.
    std::function<void()> on_proposal;

private:
    mutable std::mutex mutex_;
    std::vector<SpeakerProposal> list_;
    int refusals_ = 0;
};

class WorkerTest : public ::testing::Test {
protected:
    std::shared_ptr<FaceEngine> engine(std::vector<SpeakerEncoding> speakers, double cooldown = 2.0) {
        test::StdoutCapture quiet;
        return std::make_shared<FaceEngine>(speakers, 0.55, cooldown);
    }

    std::unique_ptr<DetectionWorker> worker(bool lip = false, double lip_threshold = 25.0, int interval_ms = 100) {
        return std::make_unique<DetectionWorker>(stage.sink(), interval_ms, lip, lip_threshold);
    }

    static bool wait_for(test::QueuedSpy& spy, int n, int ms = 15000) { return spy.wait_for(n, ms); }
    static bool wait_for(const Detections& spy, int n, int ms = 15000) { return spy.wait_for(n, ms); }

    Stage stage;
};

}  // namespace

TEST_F(WorkerTest, ProposesTheRecognisedSpeakerOnceUntilAnotherOneIsSeen) {
    auto w = worker();
    w->set_engine(engine({anna(), lena()}, 0.0));  // no cooldown: only the same-speaker rule holds it back
    Detections detections(w.get());
    Camera camera(*w);
    camera.show(frame_with({{"anna.jpg", ANNA_AT}}));
    w->start();
    ASSERT_TRUE(stage.wait_for(1));
    EXPECT_EQ(stage.uid(0), "spk-anna");
    ASSERT_TRUE(wait_for(detections, 1));
    const auto shown = detections.last();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].status, "recognized");

    // The same speaker again, taken by the stage: not proposed again.
    const int seen = detections.count();
    ASSERT_TRUE(wait_for(detections, seen + 3));
    EXPECT_EQ(stage.count(), 1);

    camera.show(frame_with({{"lena.jpg", ANNA_AT}}));
    ASSERT_TRUE(stage.wait_for(2));
    EXPECT_EQ(stage.uid(1), "spk-lena");
    w->stop();
    EXPECT_TRUE(w->isFinished());
}

TEST_F(WorkerTest, AnotherSpeakerWaitsForTheCooldown) {
    auto now = std::make_shared<std::atomic<double>>(100.0);
    std::shared_ptr<FaceEngine> e;
    {
        test::StdoutCapture quiet;
        e = std::make_shared<FaceEngine>(std::vector<SpeakerEncoding>{anna(), lena()}, 0.55, 2.0,
                                         [now] { return now->load(); });
    }
    auto w = worker();
    w->set_engine(e);
    Detections detections(w.get());
    Camera camera(*w);
    camera.show(frame_with({{"anna.jpg", ANNA_AT}}));
    w->start();
    ASSERT_TRUE(stage.wait_for(1));

    // Lena in view, the clock standing still just inside the cooldown.
    now->store(101.9);
    camera.show(frame_with({{"lena.jpg", ANNA_AT}}));
    auto lena_analyses = [&] {
        int n = 0;
        for (int i = 0; i < detections.count(); ++i) {
            const auto faces = detections[i];
            n += faces.size() == 1 && faces[0].name == "Lena";
        }
        return n;
    };
    ASSERT_TRUE(test::wait_until([&] { return lena_analyses() >= 3; }));
    EXPECT_EQ(stage.count(), 1) << "Lena is recognised but the cooldown holds";

    now->store(102.0);
    ASSERT_TRUE(stage.wait_for(2));
    EXPECT_EQ(stage.uid(1), "spk-lena");
    w->stop();
}

TEST_F(WorkerTest, AtMostOneAnalysisPerInterval) {
    auto w = worker(false, 25.0, 300);
    w->set_engine(engine({anna()}));
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> ends;
    QObject::connect(
        w.get(), &DetectionWorker::analysed, w.get(),
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            ends.push_back(std::chrono::steady_clock::now());
        },
        Qt::DirectConnection);
    Detections detections(w.get());
    Camera camera(*w);
    camera.show(frame_with({}));  // nothing to find: every analysis is short and alike
    w->start();
    ASSERT_TRUE(wait_for(detections, 5));
    w->stop();
    std::lock_guard<std::mutex> lock(mutex);
    for (std::size_t i = 1; i < ends.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(ends[i] - ends[i - 1]).count();
        // Analyses are paced start to start; their ends may differ by the
        // analyses' own jitter, far less than half the interval.
        EXPECT_GE(gap, 150) << "analysis " << i;
    }
}

TEST_F(WorkerTest, EnginesSwappedAndEditedWhileTheWorkerAnalyses) {
    auto w = worker(false, 25.0, 0);
    w->set_engine(engine({anna(), lena()}, 0.0));
    Detections detections(w.get());
    w->push_frame(frame_with({{"anna.jpg", {100, 150, 300, 390}}, {"lena.jpg", {800, 150, 300, 390}}}));
    w->start();
    ASSERT_TRUE(wait_for(detections, 1));

    // A second thread edits whatever engine is current while this thread
    // replaces engines and pushes frames, all during analyses.
    std::atomic<bool> done{false};
    std::thread editor([&] {
        for (int i = 0; !done; ++i) {
            if (auto e = w->engine()) {
                e->set_uid_override("spk-anna", "spk-lena", "Lena");
                e->add_session_encoding("spk-lena", "Lena", anna().encodings.at(0));
                e->confirm_update(i % 2 ? "spk-anna" : "spk-lena");
                e->clear_last_speaker();
                e->reset_session_overrides();
            }
            w->get_unknown_faces();
        }
    });
    const cv::Mat one = frame_with({{"anna.jpg", ANNA_AT}});
    const cv::Mat two = frame_with({{"anna.jpg", {100, 150, 300, 390}}, {"lena.jpg", {800, 150, 300, 390}}});
    const int before = detections.count();
    for (int round = 0; round < 30 || detections.count() < before + 5; ++round) {
        w->set_engine(engine(
            round % 2 ? std::vector<SpeakerEncoding>{anna()} : std::vector<SpeakerEncoding>{anna(), lena()}, 0.0));
        w->set_lip_detection(round % 3 == 0);
        w->set_lip_threshold(10.0 + round);
        w->push_frame(round % 2 ? one : two);
        QTest::qWait(5);
        ASSERT_LT(round, 5000) << "the worker stopped analysing";
    }
    done = true;
    editor.join();
    w->stop();
    EXPECT_TRUE(w->isFinished());
}

// A speaker the stage did not take (the service refused) stays proposed:
// the engine is unchanged, so the next analysis proposes them again.
TEST_F(WorkerTest, AProposalNotTakenIsMadeAgainAtTheNextAnalysis) {
    stage.refuse(2);
    auto w = worker();
    w->set_engine(engine({anna()}));
    Detections detections(w.get());
    Camera camera(*w);
    camera.show(frame_with({{"anna.jpg", ANNA_AT}}));
    w->start();
    ASSERT_TRUE(stage.wait_for(3));
    const int seen = detections.count();
    ASSERT_TRUE(wait_for(detections, seen + 3));
    w->stop();
    EXPECT_EQ(stage.count(), 3) << "taken at the third: not proposed again";
}

TEST_F(WorkerTest, UnknownAndSeveralFacesAreNotProposed) {
    auto w = worker();
    w->set_engine(engine({lena()}));
    test::QueuedSpy unknown(w.get(), &DetectionWorker::unknown_detected);
    Detections detections(w.get());
    Camera camera(*w);
    camera.show(frame_with({{"anna.jpg", ANNA_AT}}));
    w->start();
    ASSERT_TRUE(wait_for(unknown, 1));
    EXPECT_EQ(unknown[0][0].toInt(), 1);
    EXPECT_EQ(w->get_unknown_faces().size(), 1u);
    EXPECT_EQ(detections[0].at(0).status, "unknown");

    // Anna and Lena side by side: both passive, Lena keeps her name, nothing proposed.
    camera.show(frame_with({{"anna.jpg", {100, 150, 300, 390}}, {"lena.jpg", {800, 150, 300, 390}}}));
    QElapsedTimer t;
    t.start();
    std::vector<FaceDetection> shown;
    while (t.elapsed() < 15000 && shown.size() != 2) {
        const int n = detections.count();
        wait_for(detections, n + 1);
        shown = detections.last();
    }
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].status, "passive");
    EXPECT_EQ(shown[1].status, "passive");
    // Detector order need not be left to right.
    const auto& lena_face = shown[0].left > shown[1].left ? shown[0] : shown[1];
    const auto& anna_face = shown[0].left > shown[1].left ? shown[1] : shown[0];
    EXPECT_EQ(lena_face.name, "Lena");
    EXPECT_EQ(anna_face.name, "");
    EXPECT_EQ(unknown.last()[0].toInt(), 1);

    // No face at all empties the unknown list.
    camera.show(frame_with({}));
    while (t.elapsed() < 30000 && !(unknown.count() && unknown.last()[0].toInt() == 0)) QTest::qWait(10);
    EXPECT_EQ(unknown.last()[0].toInt(), 0);
    EXPECT_TRUE(w->get_unknown_faces().empty());
    w->stop();
    EXPECT_EQ(stage.count(), 0);
}

TEST_F(WorkerTest, ReplacedEngineTakesEffectWhileRunning) {
    auto w = worker();
    w->set_engine(engine({lena()}));
    const auto knows_anna = engine({anna()});
    test::QueuedSpy unknown(w.get(), &DetectionWorker::unknown_detected);
    Camera camera(*w);
    camera.show(frame_with({{"anna.jpg", ANNA_AT}}));
    w->start();
    ASSERT_TRUE(wait_for(unknown, 2));
    EXPECT_EQ(stage.count(), 0);
    w->set_engine(knows_anna);
    ASSERT_TRUE(stage.wait_for(1));
    EXPECT_EQ(stage.uid(0), "spk-anna");
    w->stop();
}

TEST_F(WorkerTest, LipModeProposesOnlyWhileTheMouthMoves) {
    const cv::Mat still = frame_with({{"anna.jpg", ANNA_AT}});
    // From the moment the test says so, every analysis sees the mouth region
    // brighter or darker than the one before; counted on the worker's
    // thread, the analysis that proposes is the n-th since then.
    cv::Mat bright;
    std::atomic<bool> moving{false};
    std::atomic<int> since_moving{0};
    std::atomic<int> at_publish{-1};
    stage.on_proposal = [&] { at_publish = since_moving.load(); };
    auto w = worker(true, 25.0);
    w->set_engine(engine({anna()}));
    Detections detections(w.get());
    QObject::connect(
        w.get(), &DetectionWorker::analysed, w.get(),
        [&] {
            if (!moving) return;
            w->push_frame(++since_moving % 2 ? bright : still);
        },
        Qt::DirectConnection);
    Camera camera(*w);
    camera.show(still);
    w->start();
    ASSERT_TRUE(wait_for(detections, 5));
    EXPECT_EQ(stage.count(), 0) << "a still face is not speaking";

    const auto box = detections.last().at(0);
    const int top = box.top + static_cast<int>((box.bottom - box.top) * 0.62);
    const cv::Rect mouth(box.left, top, box.right - box.left, box.bottom - top);
    bright = still.clone();
    bright(mouth) += cv::Scalar(40, 40, 40);
    camera.stop();  // the analyses bring the next frame from now on
    moving = true;  // publishes what was written before it to the worker
    ASSERT_TRUE(stage.wait_for(1));
    w->stop();
    // The first analysis after the start still sees the still face; the two
    // after it see movement, and the second of those proposes.
    EXPECT_EQ(at_publish, 3);
    EXPECT_EQ(stage.uid(0), "spk-anna");
}

TEST_F(WorkerTest, FailedAnalysisIsReportedAndStopsTheLoop) {
    auto w = worker();
    w->set_engine(engine({anna()}));
    test::QueuedSpy failed(w.get(), &DetectionWorker::analysis_failed);
    w->push_frame(cv::Mat(100, 100, CV_16UC3, cv::Scalar(0)));  // not an 8-bit frame
    w->start();
    ASSERT_TRUE(wait_for(failed, 1));
    EXPECT_FALSE(failed[0][0].toString().isEmpty());
    EXPECT_TRUE(w->wait(3000));
    EXPECT_FALSE(w->is_running());
}

TEST_F(WorkerTest, StopBeforeTheThreadRunsAndWithoutEngine) {
    auto idle = worker();
    idle->start();
    idle->stop();
    EXPECT_TRUE(idle->isFinished()) << "a worker without engine stops within the bound";

    auto early = worker();
    early->stop();
    early->start();
    EXPECT_TRUE(early->wait(3000)) << "a stop made before the thread ran is honoured";
}

// A cut starts an analysis at once; the interval only bounds the wait for a
// still picture. A speaker in a wide shot is found with the default scale.
TEST_F(WorkerTest, ACutIsAnalysedAtOnceAndAWideShotsSpeakerIsProposed) {
    auto w = worker(false, 25.0, 60000);
    w->set_engine(engine({anna(), lena()}, 0.0));
    Detections detections(w.get());
    Camera camera(*w);
    camera.show(frame_with({{"anna.jpg", ANNA_AT}}));
    w->start();
    ASSERT_TRUE(stage.wait_for(1, 30000));
    ASSERT_TRUE(wait_for(detections, 1));

    // The same picture, moved a little: nothing until the interval ends.
    camera.show(frame_with({{"anna.jpg", {ANNA_AT.x + 6, ANNA_AT.y, ANNA_AT.width, ANNA_AT.height}}}));
    // Looks at the slot (each after a pause of 16 ms) over more than the
    // least gap a cut would wait for.
    const std::uint64_t looked = w->passes() + 2 + DetectionWorker::MIN_CUT_GAP_MS / 16;
    ASSERT_TRUE(test::wait_until([&] { return w->passes() >= looked; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(detections.count(), 1);

    // A cut to Lena, small in a wide shot: analysed long before the minute
    // is over, and proposed.
    cv::Mat wide = frame_with({});
    {
        const cv::Mat portrait = test::portrait("lena.jpg");
        cv::Mat small;
        cv::resize(portrait, small, {portrait.cols * 150 / portrait.rows, 150}, 0, 0, cv::INTER_AREA);
        small.copyTo(wide(cv::Rect(640, 360, small.cols, small.rows)));
    }
    camera.show(wide);
    ASSERT_TRUE(stage.wait_for(2, 30000));
    EXPECT_EQ(stage.uid(1), "spk-lena");
    w->stop();
}
