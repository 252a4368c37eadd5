// The manual-assignment dialog on the offscreen platform: its cards and
// their photos from the stand-in, and what an assignment does to the engine
// of a worker that analyses real frames.
#include "common/thread_retire.h"
#include "recognition/detection_worker.h"
#include "recognition/manual_assign_dialog.h"
#include "standin/standin_server.h"
#include "support/face_fixtures.h"
#include "support/photo_fixtures.h"
#include "support/queued_spy.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QPointer>
#include <QTest>
#include <QTimer>

using namespace tarn;
using nlohmann::json;
using test::margins_photo;
using test::png_of;
using test::wait_until;

namespace {

SpeakerRecord speaker(const std::string& uid, const std::string& name, const std::string& photo_url = "") {
    SpeakerRecord s = {{"uid", uid}, {"name", name}};
    if (!photo_url.empty()) s["photo_url"] = photo_url;
    return s;
}

SpeakerAssignCard* card_of(ManualAssignDialog& dialog, const QString& uid) {
    for (auto* card : dialog.cards())
        if (card->uid == uid) return card;
    return nullptr;
}

// Every photo fetch has ended, also one that the end of another started
// (its delivery starts the next waiting one): no download comes after this.
void expect_fetches_ended() {
    do {
        ASSERT_TRUE(wait_until([] { return retired_threads_running() == 0; }, 15000));
        QCoreApplication::sendPostedEvents();
    } while (retired_threads_running() > 0);
}

// The colour of the card's left border, half-way down, as painted.
QColor border_colour(SpeakerAssignCard* card) { return card->grab().toImage().pixelColor(0, 40); }

}  // namespace

TEST(ManualAssignDialog, SevenSpeakersInRowsOfThreeWithInitials) {
    std::vector<SpeakerRecord> speakers;
    for (int i = 0; i < 6; ++i) speakers.push_back(speaker("u" + std::to_string(i), "Speaker " + std::to_string(i)));
    speakers.push_back(speaker("u6", "anna maria de vries"));
    ManualAssignDialog dialog(speakers, std::nullopt);
    dialog.show();

    EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("tarn · Manuell zuordnen"));
    EXPECT_EQ(dialog.minimumWidth(), 590);
    EXPECT_EQ(dialog.title_label()->text(), "Nicht erkannte Person zuordnen");
    EXPECT_TRUE(dialog.hint_label()->wordWrap());
    ASSERT_EQ(dialog.cards().size(), 7u);
    for (int i = 0; i < 7; ++i) {
        QLayoutItem* item = dialog.grid()->itemAtPosition(i / 3, i % 3);
        ASSERT_TRUE(item) << i;
        EXPECT_EQ(item->widget(), dialog.cards()[i]) << "speaker " << i << " in list order";
        EXPECT_EQ(dialog.cards()[i]->size(), QSize(170, 80));
    }
    EXPECT_EQ(dialog.grid()->rowCount(), 3);
    EXPECT_FALSE(dialog.grid()->itemAtPosition(2, 1)) << "the last row holds one card";
    EXPECT_EQ(dialog.cards()[6]->avatar()->text(), "AM");
    EXPECT_EQ(dialog.cards()[0]->avatar()->text(), "S0");
    EXPECT_EQ(dialog.scroll_area()->minimumHeight(), 120);
    EXPECT_EQ(dialog.scroll_area()->maximumHeight(), 400);
    EXPECT_TRUE(dialog.scroll_area()->widgetResizable());

    // A recognised or passive face carries a uid; an unrecognised one none.
    const std::pair<FaceClickInfo, const char*> clicks[] = {
        {{"recognized", "Anna", "u1"}, "Person neu zuordnen"},
        {{"passive", "Anna", "u1"}, "Person neu zuordnen"},
        {{"unknown", "", ""}, "Nicht erkannte Person zuordnen"},
    };
    for (const auto& [info, title] : clicks) {
        ManualAssignDialog clicked(speakers, info);
        EXPECT_EQ(clicked.title_label()->text(), title) << info.status.toStdString();
    }
}

TEST(ManualAssignDialog, SelectingACardEnablesAssigning) {
    ManualAssignDialog dialog({speaker("a", "Anna <b>Berger</b>"), speaker("b", "Ben")}, std::nullopt);
    dialog.show();
    SpeakerAssignCard* anna = dialog.cards()[0];
    SpeakerAssignCard* ben = dialog.cards()[1];
    EXPECT_EQ(anna->name_label()->text(), "Anna <b>Berger</b>");
    EXPECT_EQ(anna->name_label()->textFormat(), Qt::PlainText);
    EXPECT_FALSE(dialog.assign_button()->isEnabled());
    const QColor normal = border_colour(anna);

    QTest::mouseClick(anna, Qt::RightButton);
    EXPECT_FALSE(dialog.assign_button()->isEnabled()) << "only the left button selects";
    QTest::mouseClick(anna, Qt::LeftButton);
    EXPECT_TRUE(dialog.assign_button()->isEnabled());
    EXPECT_EQ(dialog.assigned_uid, "a");
    EXPECT_EQ(dialog.assigned_name, "Anna <b>Berger</b>");
    EXPECT_TRUE(anna->is_selected());
    // The selected look is painted, not only set: a blue border.
    const QColor selected = border_colour(anna);
    EXPECT_NE(selected, normal);
    EXPECT_GT(selected.blue(), 200);
    EXPECT_LT(selected.red(), 120);

    QTest::mouseClick(ben, Qt::LeftButton);
    EXPECT_FALSE(anna->is_selected());
    EXPECT_EQ(border_colour(anna), normal);
    EXPECT_TRUE(ben->is_selected());
    QTest::mouseClick(ben, Qt::LeftButton);
    EXPECT_TRUE(ben->is_selected()) << "a second click keeps the selection";
    EXPECT_EQ(dialog.assigned_uid, "b");

    dialog.assign_button()->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST(ManualAssignDialog, CardsShowTheCentredSquareOfTheirPhotosAndKeepThem) {
    standin::StandinServer server(json::object());
    server.add_photo("anna.png", png_of(margins_photo()), "image/png");
    server.add_photo("text.png", "not an image", "text/plain");
    ASSERT_GT(server.start(), 0);
    const std::string base = server.origin() + "/photos/";
    const std::vector<SpeakerRecord> speakers = {speaker("a", "Anna Berger", base + "anna.png"),
                                                 speaker("b", "Ben Roth", base + "missing.png"),
                                                 speaker("c", "Cleo", base + "text.png"), speaker("d", "Dora")};
    {
        ManualAssignDialog dialog(speakers, std::nullopt);
        dialog.show();
        SpeakerAssignCard* anna = card_of(dialog, "a");
        EXPECT_EQ(anna->avatar()->text(), "AB") << "initials until the photo is there";
        ASSERT_TRUE(wait_until([&] { return anna->has_photo(); }));
        const QImage shown = anna->avatar()->pixmap().toImage();
        EXPECT_EQ(shown.size(), QSize(50, 50));
        EXPECT_EQ(shown.pixelColor(0, 0).alpha(), 0) << "a circle: corners transparent";
        // The 200 x 200 square from column 50: green from edge to edge, none
        // of the red margins.
        for (const QPoint p : {QPoint(3, 25), QPoint(46, 25), QPoint(25, 3), QPoint(25, 46)}) {
            const QColor c = shown.pixelColor(p);
            EXPECT_GT(c.green(), 150) << p.x() << "," << p.y();
            EXPECT_LT(c.red(), 60) << p.x() << "," << p.y();
        }
        ASSERT_TRUE(wait_until([&] { return server.requests().size() >= 3; }));
        expect_fetches_ended();
        EXPECT_EQ(server.requests().size(), 3u) << "no fetch without URL";
        for (const char* uid : {"b", "c", "d"}) {
            EXPECT_FALSE(card_of(dialog, uid)->has_photo()) << uid;
            EXPECT_FALSE(card_of(dialog, uid)->avatar()->text().isEmpty()) << uid;
        }
    }
    // Opened again: the photo shows at once, without a download.
    server.clear_log();
    ManualAssignDialog again(speakers, std::nullopt);
    EXPECT_TRUE(card_of(again, "a")->has_photo());
    again.show();
    ASSERT_TRUE(wait_until([&] { return server.requests().size() >= 2; }));
    expect_fetches_ended();
    EXPECT_EQ(server.requests().size(), 2u);
    for (const auto& r : server.requests()) EXPECT_NE(r.target, "/photos/anna.png");
}

TEST(ManualAssignDialog, APhotoThatHangsWhileTheDialogCloses) {
    standin::StandinServer server(json::object());
    server.add_photo("slow.png", png_of(margins_photo()), "image/png");
    server.add_fault({"GET", "/photos/slow.png", 0, 60000});
    ASSERT_GT(server.start(), 0);
    auto* dialog =
        new ManualAssignDialog({speaker("a", "Anna Berger", server.origin() + "/photos/slow.png")}, std::nullopt);
    QPointer<SpeakerAssignCard> card = dialog->cards()[0];
    dialog->show();
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 1; }));
    dialog->reject();
    delete dialog;
    EXPECT_TRUE(card.isNull());
    // The download ends with its dialog, long before its time-out; a late
    // delivery into the deleted card would be a use after free.
    ASSERT_TRUE(wait_until([] { return retired_threads_running() == 0; }));
    QCoreApplication::sendPostedEvents();
}

namespace {

// The choice of the dialog applied to the faces of a worker that analyses
// real frames, as the session applies it.
class AssignOnAWorker : public ::testing::Test {
protected:
    void SetUp() override {
        worker = std::make_unique<DetectionWorker>(ProposalSink(), 100);
        test::StdoutCapture quiet;
        engine = std::make_shared<FaceEngine>(std::vector<SpeakerEncoding>{anna()});
    }

    void TearDown() override {
        if (worker) worker->stop();
    }

    static const SpeakerEncoding& anna() {
        static const SpeakerEncoding e = test::encoding_of("anna.jpg", "spk-anna", "Anna");
        return e;
    }

    // Lena and Sophie side by side: two faces the engine does not know, sent
    // every 100 ms as a camera does, so that later analyses see them too
    // however long analyses take.
    void analyse_two_strangers() {
        test::QueuedSpy unknown(worker.get(), &DetectionWorker::unknown_detected);
        const cv::Mat stage = test::compose_frame(
            {1280, 720}, {{"lena.jpg", {100, 150, 300, 390}}, {"sophie.jpg", {800, 150, 300, 390}}});
        worker->push_frame(stage);
        QObject::connect(&camera, &QTimer::timeout, worker.get(), [this, stage] { worker->push_frame(stage); });
        camera.start(100);
        worker->start();
        ASSERT_TRUE(unknown.wait_for(1, 30000));
        ASSERT_EQ(unknown[0][0].toInt(), 2);
    }

    // Opens the dialog, chooses the speaker, assigns, and applies the choice
    // to the worker's engine and latest unknown faces.
    void assign(const std::optional<FaceClickInfo>& click, const QString& uid) {
        ManualAssignDialog dialog(speakers, click);
        dialog.show();
        QTest::mouseClick(card_of(dialog, uid), Qt::LeftButton);
        QTest::mouseClick(dialog.assign_button(), Qt::LeftButton);
        ASSERT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.assigned_uid, uid);
        test::StdoutCapture quiet;
        assign_faces(*worker->engine(), dialog.clicked_uid.toStdString(), worker->get_unknown_faces(),
                     dialog.assigned_uid.toStdString(), dialog.assigned_name.toStdString());
    }

    const std::vector<SpeakerRecord> speakers = {speaker("spk-anna", "Anna"), speaker("spk-lena", "Lena")};
    std::unique_ptr<DetectionWorker> worker;
    std::shared_ptr<FaceEngine> engine;
    QTimer camera;
};

}  // namespace

TEST_F(AssignOnAWorker, TheButtonAddsEveryUnrecognisedFace) {
    worker->set_engine(engine);
    analyse_two_strangers();
    std::vector<FaceDetection> latest;
    QObject::connect(worker.get(), &DetectionWorker::analysed, worker.get(), [&] {
        if (auto faces = worker->take_detections()) latest = *faces;
    });
    // A click on an unrecognised face counts as the button.
    for (const auto& click : {std::optional<FaceClickInfo>(), std::optional<FaceClickInfo>({"unknown", "", ""})}) {
        assign(click, "spk-lena");
    }
    EXPECT_EQ(engine->gallery_size(), engine->base_encoding_count() + 4);
    const auto uids = engine->known_uids();
    EXPECT_EQ(std::vector<std::string>(uids.end() - 4, uids.end()), std::vector<std::string>(4, "spk-lena"));
    EXPECT_TRUE(engine->uid_overrides().empty());

    // From a later analysis on, both faces are Lena (two faces: passive).
    ASSERT_TRUE(wait_until(
        [&] { return latest.size() == 2 && latest[0].uid == "spk-lena" && latest[1].uid == "spk-lena"; }, 30000));
}

TEST_F(AssignOnAWorker, AClickedFaceWithAUidIsOverridden) {
    worker->set_engine(engine);
    analyse_two_strangers();
    using Map = std::map<std::string, std::pair<std::string, std::string>>;
    assign(FaceClickInfo{"passive", "Anna", "spk-anna"}, "spk-lena");
    EXPECT_EQ(engine->uid_overrides(), (Map{{"spk-anna", {"spk-lena", "Lena"}}}));
    EXPECT_EQ(engine->gallery_size(), engine->base_encoding_count()) << "no descriptor is added";
    // The face now shown as Lena, corrected again.
    assign(FaceClickInfo{"recognized", "Lena", "spk-lena"}, "spk-anna");
    EXPECT_EQ(engine->uid_overrides(), (Map{{"spk-anna", {"spk-anna", "Anna"}}, {"spk-lena", {"spk-anna", "Anna"}}}));
}

TEST_F(AssignOnAWorker, NothingToChangeChangesNothing) {
    // No unrecognised face in the latest analysis.
    worker->set_engine(engine);
    test::QueuedSpy unknown(worker.get(), &DetectionWorker::unknown_detected);
    worker->push_frame(test::compose_frame({1280, 720}, {{"anna.jpg", {480, 120, 300, 390}}}));
    worker->start();
    ASSERT_TRUE(unknown.wait_for(1, 30000));
    ASSERT_EQ(unknown[0][0].toInt(), 0);
    assign(std::nullopt, "spk-lena");
    EXPECT_EQ(engine->gallery_size(), engine->base_encoding_count());
    EXPECT_TRUE(engine->uid_overrides().empty());
}
