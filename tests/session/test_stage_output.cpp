// The stage's output against the stand-in data service: the order of what it
// sends, what a newer intent replaces, what is sent again after a failure,
// and what a closed output still sends.
#include "session/stage_output.h"
#include "standin/standin_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QStringList>

using namespace tarn;
using test::wait_until;

namespace {

constexpr long TIMEOUT_MS = 1000;

StageIntent speaker(const char* uid, OnAirSource source = OnAirSource::Detection) {
    StageIntent intent;
    intent.source = source;
    intent.uid = uid;
    intent.name = QString(uid).toUpper();
    intent.confidence = 0.8;
    return intent;
}

StageIntent clear() {
    StageIntent intent;
    intent.source = OnAirSource::Clear;
    return intent;
}

class StageOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        nlohmann::json speakers = nlohmann::json::object();
        for (const char* uid : {"a", "b", "c", "d", "z"}) speakers[uid] = {{"uid", uid}};
        server = std::make_unique<standin::StandinServer>(nlohmann::json{{"speakers", speakers}});
        ASSERT_GT(server->start(), 0);
        BubbleClientOptions options;
        options.timeout_ms = TIMEOUT_MS;
        client = std::make_shared<BubbleClient>(server->url(), options);
        output = make_output();
    }

    std::unique_ptr<StageOutput> make_output(int settle_ms = static_cast<int>(TIMEOUT_MS)) {
        auto made =
            std::make_unique<StageOutput>(client, "stage-1", QString("Forum"), OutputTiming{100, 400, settle_ms});
        QObject::connect(made.get(), &StageOutput::log_msg, [this](const QString& m, LogLevel) { log << m; });
        QObject::connect(made.get(), &StageOutput::accepted,
                         [this](const StageIntent& intent) { accepted << (intent.is_clear() ? "-" : intent.uid); });
        return made;
    }

    // What the stand-in took for the stage, in order ("-" for a clear).
    QStringList taken() const {
        QStringList list;
        for (const auto& c : server->speaker_changes()) {
            list << (c.speaker_uid ? QString::fromStdString(*c.speaker_uid) : QString("-"));
        }
        return list;
    }
    int requests() const {
        int n = 0;
        for (const auto& r : server->requests()) n += r.target == "/prod/stage/stage-1/speaker";
        return n;
    }
    bool settled(int ms = 15000) {
        return wait_until([&] { return output->idle(); }, ms);
    }
    QString on_air() const {
        const auto& accepted = output->record().accepted;
        return !accepted ? QString() : accepted->is_clear() ? QString("-") : accepted->uid;
    }
    int said(const QString& part) const {
        int n = 0;
        for (const auto& line : log) n += line.contains(part);
        return n;
    }

    void delay_next(int ms) { server->add_fault({"", "/prod/stage/stage-1/speaker", 0, ms, std::nullopt, 1}); }

    std::unique_ptr<standin::StandinServer> server;
    std::shared_ptr<BubbleClient> client;
    std::unique_ptr<StageOutput> output;
    QStringList log, accepted;
};

}  // namespace

// One request at a time, in the order of the intents; what waits is
// replaced by what comes after it; the record follows what was taken.
TEST_F(StageOutputTest, TheNewestIntentReplacesWhatWaits) {
    delay_next(300);
    output->propose(speaker("a"));
    output->propose(speaker("b"));
    output->propose(clear());
    ASSERT_TRUE(output->record().pending);
    EXPECT_TRUE(output->record().pending->is_clear()) << "the newest is what is pending";
    output->propose(speaker("c", OnAirSource::Manual));
    ASSERT_TRUE(settled());
    EXPECT_EQ(taken(), QStringList({"a", "c"}));
    EXPECT_EQ(accepted, QStringList({"a", "c"}));
    EXPECT_EQ(on_air(), "c");
    EXPECT_FALSE(output->record().pending);
    EXPECT_EQ(said("Manuell zugewiesen: C (Session only)"), 1);
    EXPECT_EQ(said("Speaker erkannt: A (80%)"), 1);
}

// Detection proposes its speaker at every analysis until the service took
// them: what the newest intent already asks for adds no request. The
// operator's own wish is sent even when it names the same speaker.
TEST_F(StageOutputTest, WhatTheNewestAlreadyAsksForAddsNoRequest) {
    delay_next(300);
    for (int i = 0; i < 5; ++i) output->propose(speaker("a"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(requests(), 1);
    output->propose(speaker("a", OnAirSource::Manual));
    ASSERT_TRUE(settled());
    EXPECT_EQ(requests(), 2);
    EXPECT_EQ(said("] A (80%)"), 2) << "the second of a speaker in a row is not new";
}

// A refused or unanswered intent is sent again, with growing pauses, while
// it is the newest; the record says it is not taken, and the log once.
TEST_F(StageOutputTest, AFailedIntentIsSentAgainWhileItIsTheNewest) {
    struct Row {
        const char* what;
        int status;
        int delay_ms;
    };
    for (const Row& row : {Row{"a server error", 500, 0}, Row{"a refusal", 403, 0}, Row{"a gateway's time-out", 504, 0},
                           Row{"no answer", 0, static_cast<int>(TIMEOUT_MS) + 300}}) {
        SCOPED_TRACE(row.what);
        output = make_output();  // what an earlier row left unsettled is its own
        server->clear_log();
        log.clear();
        output->propose(speaker("a"));
        ASSERT_TRUE(settled());
        server->add_fault({"DELETE", "/prod/stage/stage-1/speaker", row.status, row.delay_ms, std::nullopt, 2});
        output->propose(clear());
        ASSERT_TRUE(wait_until([&] { return output->record().failing(); }));
        EXPECT_EQ(on_air(), "a");
        ASSERT_TRUE(output->record().pending);
        EXPECT_EQ(on_air_note(output->record()),
                  QString::fromUtf8("Nicht übernommen \u2014 neuer Versuch\u2026 Die Bühne zeigt weiter A."));
        ASSERT_TRUE(settled(20000));
        EXPECT_EQ(on_air(), "-");
        EXPECT_FALSE(output->record().failing());
        EXPECT_EQ(requests(), 4) << "a, then the clear three times";
        EXPECT_EQ(said(QString::fromUtf8("Speaker konnte nicht gelöscht werden")), 1);
        EXPECT_EQ(said(QString::fromUtf8("Speaker gelöscht.")), 1);
        EXPECT_EQ(server->active_speaker("stage-1"), std::nullopt);
    }
}

// A proposal from an analysis that may have begun before the operator acted
// does not replace what the operator asked for: that goes out first.
TEST_F(StageOutputTest, WhatTheOperatorAskedForGoesOutBeforeDetection) {
    for (const StageIntent& wish : {clear(), speaker("b", OnAirSource::Manual)}) {
        SCOPED_TRACE(wish.is_clear() ? "a clear" : "an assignment");
        server->clear_log();
        delay_next(300);
        output->propose(speaker("a"));
        output->propose(wish);
        output->propose(speaker("c"));
        ASSERT_TRUE(settled());
        EXPECT_EQ(taken(), QStringList({"a", wish.is_clear() ? "-" : "b"}));
    }
    // Once it is taken, detection's next proposal goes out.
    output->propose(speaker("c"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(on_air(), "c");
}

// A failed intent that something newer replaced is not sent again; detection
// withdrawn (Stop) is not sent again either, and its waiting intent goes.
TEST_F(StageOutputTest, WhatIsNoLongerWantedIsNotSentAgain) {
    server->add_fault({"PATCH", "/prod/stage/stage-1/speaker", 500, 300, std::nullopt, 1});
    output->propose(speaker("a"));
    output->propose(speaker("b", OnAirSource::Manual));
    ASSERT_TRUE(wait_until([&] { return output->record().failing(); }));
    EXPECT_TRUE(on_air_note(output->record()).isEmpty()) << "b has not failed";
    ASSERT_TRUE(settled());
    EXPECT_EQ(requests(), 2);
    EXPECT_EQ(taken(), QStringList({"b"}));

    server->add_fault({"PATCH", "/prod/stage/stage-1/speaker", 500, 300, std::nullopt, 1});
    output->propose(speaker("c"));
    output->withdraw_detection();
    ASSERT_TRUE(settled());
    EXPECT_EQ(requests(), 3) << "the refused proposal of a stopped detection is not sent again";
    delay_next(300);
    output->propose(clear());
    output->propose(speaker("d"));
    output->withdraw_detection();
    ASSERT_TRUE(settled());
    EXPECT_EQ(taken(), QStringList({"b", "-"}));
    EXPECT_EQ(on_air(), "-");
}

// A request that got no answer may be taken late, after a newer one: what
// is on air is sent once more when that can no longer happen.
TEST_F(StageOutputTest, WhatIsOnAirIsSentAgainAfterARequestWithoutAnswer) {
    // Taken 2 s after the client gave up; the output waits 3 s for such.
    const int late = static_cast<int>(TIMEOUT_MS) + 2000;
    output = make_output(3000);
    server->add_fault({"PATCH", "/prod/stage/stage-1/speaker", 0, late, std::nullopt, 1});
    output->propose(speaker("a"));
    output->propose(speaker("b", OnAirSource::Manual));
    ASSERT_TRUE(wait_until([&] { return on_air() == "b"; }));
    EXPECT_TRUE(on_air_note(output->record()).contains(QString::fromUtf8("womöglich A"))) << "said while in doubt";
    // The stand-in takes the late one after b.
    ASSERT_TRUE(wait_until([&] { return server->active_speaker("stage-1") == "a"; }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(server->active_speaker("stage-1"), "b");
    EXPECT_EQ(taken(), QStringList({"b", "a", "b"}));
    EXPECT_EQ(accepted, QStringList({"b"})) << "sent again, not taken anew";
    EXPECT_TRUE(on_air_note(output->record()).isEmpty());

    // The same when the unanswered one was sent again and taken: it may still
    // land after whatever follows it.
    server->clear_log();
    server->add_fault({"DELETE", "/prod/stage/stage-1/speaker", 0, late, std::nullopt, 1});
    output->propose(clear());
    ASSERT_TRUE(wait_until([&] { return on_air() == "-"; }));
    output->propose(speaker("a"));
    ASSERT_TRUE(wait_until([&] { return on_air() == "a"; }));
    ASSERT_TRUE(wait_until([&] { return server->active_speaker("stage-1") == std::nullopt; }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(server->active_speaker("stage-1"), "a");
    EXPECT_EQ(taken(), QStringList({"-", "a", "-", "a"}));

    // And when what replaced the sending again is withdrawn unsent.
    server->clear_log();
    server->add_fault({"PATCH", "/prod/stage/stage-1/speaker", 0, late, std::nullopt, 1});
    output->propose(speaker("c"));
    output->propose(speaker("d", OnAirSource::Manual));
    ASSERT_TRUE(wait_until([&] { return on_air() == "d"; }));
    output->propose(speaker("e"));
    output->withdraw_detection();
    ASSERT_TRUE(wait_until([&] { return server->active_speaker("stage-1") == "c"; }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(server->active_speaker("stage-1"), "d");
}

// A closed output (another stage chosen) takes no intents; what the
// operator asked for is still sent within the bound, and the log says what
// came of it.
TEST_F(StageOutputTest, AClosedOutputSendsTheOperatorsLastWish) {
    delay_next(400);
    output->propose(speaker("a", OnAirSource::Manual));
    output->propose(clear());
    output->close(2000);
    output->propose(speaker("z"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(taken(), QStringList({"a", "-"}));
    EXPECT_EQ(said(QString::fromUtf8("Bühne Forum: A gesetzt.")), 1);
    EXPECT_EQ(said(QString::fromUtf8("Bühne Forum: Speaker gelöscht.")), 1);
    EXPECT_TRUE(accepted.isEmpty()) << "a closed output's stage is no longer shown";

    // Refused until the bound: said, and given up.
    output = make_output();
    output->propose(speaker("a"));
    ASSERT_TRUE(settled());
    server->add_fault({"DELETE", "/prod/stage/stage-1/speaker", 500});
    output->propose(clear());
    output->close(800);
    ASSERT_TRUE(settled());
    EXPECT_EQ(said(QString::fromUtf8(
                  "Bühne Forum: Löschen des Speakers nicht bestätigt \u2014 die Bühne zeigt womöglich weiter A.")),
              1);
    EXPECT_EQ(server->active_speaker("stage-1"), "a");
}

// The window closes: the wait for the last wish is bounded, and nothing is
// waited for when nothing waits.
TEST_F(StageOutputTest, AFlushWaitsForTheLastWishWithinItsDeadline) {
    delay_next(300);
    output->propose(speaker("a", OnAirSource::Manual));
    output->propose(clear());
    QElapsedTimer took;
    took.start();
    output->flush(QDeadlineTimer(2000));
    EXPECT_LT(took.elapsed(), 1500);
    EXPECT_EQ(server->active_speaker("stage-1"), std::nullopt);
    EXPECT_EQ(said(QString::fromUtf8("Bühne Forum: Speaker gelöscht.")), 1);

    output = make_output();
    server->add_fault({"", "/prod/stage/stage-1/speaker", 0, 5000});
    output->propose(speaker("b", OnAirSource::Manual));
    output->propose(clear());
    took.restart();
    output->flush(QDeadlineTimer(600));
    EXPECT_LT(took.elapsed(), 1500);
    EXPECT_EQ(said(QString::fromUtf8("Bühne Forum: Löschen des Speakers nicht bestätigt.")), 1)
        << log.join("\n").toStdString();

    // The operator's clear on the wire at the close, refused: sent once more.
    server->clear_faults();
    output = make_output();
    output->propose(speaker("a"));
    ASSERT_TRUE(settled());
    server->add_fault({"DELETE", "/prod/stage/stage-1/speaker", 500, 200, std::nullopt, 1});
    output->propose(clear());
    output->flush(QDeadlineTimer(2000));
    EXPECT_EQ(server->active_speaker("stage-1"), std::nullopt);

    // Taken at the close, behind a request that gets no answer: that one may
    // still land after it, and the log says so.
    output = make_output();
    log.clear();
    server->add_fault({"PATCH", "/prod/stage/stage-1/speaker", 0, static_cast<int>(TIMEOUT_MS) + 500, std::nullopt, 1});
    output->propose(speaker("b"));
    output->propose(clear());
    output->flush(QDeadlineTimer(3000));
    EXPECT_EQ(said(QString::fromUtf8("Bühne Forum: Speaker gelöscht.")), 1) << log.join("\n").toStdString();
    EXPECT_EQ(said(QString::fromUtf8("Bühne Forum: eine Anfrage ohne Antwort kann noch ankommen \u2014 die Bühne zeigt "
                                     "womöglich B.")),
              1)
        << log.join("\n").toStdString();

    output = make_output();
    took.restart();
    output->flush(QDeadlineTimer(2000));
    EXPECT_LT(took.elapsed(), 100);
}
