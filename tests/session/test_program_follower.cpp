// How a run follows its stage's programme: the rule for each answer of the
// service as a table, then the follower itself against the stand-in.
#include "common/thread_retire.h"
#include "session/program_follower.h"
#include "support/face_fixtures.h"
#include "support/standin_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QTest>

using namespace tarn;
using test::wait_until;
using Load = Following::Load;

namespace {

// Builds a Failed outcome for an item; most rows keep the default reason, while the phase table
// passes its own to check that the reason reaches the shown state.
ProgramFailure failed(const char* item, const char* reason = "Keine Speaker im Programm.") {
    return {ProgramFailure::Kind::Failed, item, reason};
}
// A no-programme outcome has neither item nor reason, so the shown state reports no reason for it.
const ProgramFailure NO_PROGRAM{ProgramFailure::Kind::NoProgram, {}, {}};

// With every default, state("A") is a settled item: nothing wanted, no load running, nothing being
// loaded and no failure.
Following state(const char* loaded, std::optional<QString> wanted = std::nullopt, Load load = Load::None,
                const char* loading = "", std::optional<ProgramFailure> failure = std::nullopt) {
    Following f;
    f.loaded = loaded;
    f.wanted = std::move(wanted);
    f.load = load;
    f.loading = loading;
    f.failure = std::move(failure);
    return f;
}

}  // namespace

// Each row feeds one state and one poll answer to on_poll_answer, which returns the next state
// plus three flags and does no requests of its own. For example, "its load failed" starts from A
// loaded, B wanted, nothing loading and B's failure; the answer B gives a Change load of B that
// keeps the failure, with start_load true but announce_change false, because the change was said
// at the first attempt.
TEST(ProgramFollowing, OneRuleForEachAnswer) {
    struct Row {
        const char* what;
        Following now;
        std::optional<QString> answer;
        Following next;
        bool start_load, cancel_load, announce_change;
    };
    const Row rows[] = {
        {"the loaded item runs", state("A"), QString("A"), state("A"), false, false, false},
        {"back to the loaded item: the change's load is not needed", state("A", QString("B"), Load::Change, "B"),
         QString("A"), state("A"), false, true, false},
        {"back to the loaded item after a failure", state("A", QString("B"), Load::None, "", failed("B")), QString("A"),
         state("A"), false, false, false},
        {"the loaded item does not end the operator's load", state("A", std::nullopt, Load::Operator), QString("A"),
         state("A", std::nullopt, Load::Operator), false, false, false},
        {"another item: wanted and loaded, said once", state("A"), QString("B"),
         state("A", QString("B"), Load::Change, "B"), true, false, true},
        {"the first item", state(""), QString("B"), state("", QString("B"), Load::Change, "B"), true, false, true},
        {"its load runs already", state("A", QString("B"), Load::Change, "B"), QString("B"),
         state("A", QString("B"), Load::Change, "B"), false, false, false},
        {"its load failed: loaded again, not said again", state("A", QString("B"), Load::None, "", failed("B")),
         QString("B"), state("A", QString("B"), Load::Change, "B", failed("B")), true, false, false},
        {"after the operator's failed load, the item the stage runs is loaded",
         state("A", QString("B"), Load::None, "", NO_PROGRAM), QString("B"),
         state("A", QString("B"), Load::Change, "B", NO_PROGRAM), true, false, false},
        {"another item while the operator's load runs: that load brings it", state("A", std::nullopt, Load::Operator),
         QString("B"), state("A", QString("B"), Load::Operator), false, false, true},
        {"yet another item while one loads", state("A", QString("B"), Load::Change, "B"), QString("C"),
         state("A", QString("C"), Load::Change, "C"), true, false, true},
        {"no answer while nothing loads", state("A"), std::nullopt,
         state("A", std::nullopt, Load::None, "", NO_PROGRAM), false, false, false},
        {"no answer while a load runs: the load tells", state("A", QString("B"), Load::Change, "B"), std::nullopt,
         state("A", QString("B"), Load::Change, "B"), false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Every field and flag is compared on its own, so a failing row names the part that
        // differs, and SCOPED_TRACE names the row.
        const PollStep step = on_poll_answer(row.now, row.answer);
        EXPECT_EQ(step.next.loaded, row.next.loaded);
        EXPECT_EQ(step.next.wanted, row.next.wanted);
        EXPECT_EQ(step.next.load, row.next.load);
        EXPECT_EQ(step.next.loading, row.next.loading);
        EXPECT_EQ(step.next.failure, row.next.failure);
        EXPECT_EQ(step.start_load, row.start_load);
        EXPECT_EQ(step.cancel_load, row.cancel_load);
        EXPECT_EQ(step.announce_change, row.announce_change);
    }
}

// program_state turns a Following into a phase and reason; per the rows, an Operator load shows
// Loading even with a failure recorded, a failure with a wanted item is ReloadFailed whether or
// not its retry runs, and one without a wanted item is LoadFailed.
TEST(ProgramFollowing, ThePhaseAStateShows) {
    struct Row {
        const char* what;
        Following state;
        ProgramPhase phase;
        const char* reason;
    };
    const Row rows[] = {
        {"nothing yet", state(""), ProgramPhase::None, ""},
        {"loaded", state("A"), ProgramPhase::Loaded, ""},
        {"the operator's load", state("A", QString("B"), Load::Operator, "", failed("B")), ProgramPhase::Loading, ""},
        {"a change loads", state("A", QString("B"), Load::Change, "B"), ProgramPhase::Changing, ""},
        {"a failed change is tried again", state("A", QString("B"), Load::Change, "B", failed("B", "kaputt")),
         ProgramPhase::ReloadFailed, "kaputt"},
        {"a failed change waits for the next poll", state("A", QString("B"), Load::None, "", failed("B", "kaputt")),
         ProgramPhase::ReloadFailed, "kaputt"},
        {"the operator's load failed", state("A", std::nullopt, Load::None, "", failed("", "kaputt")),
         ProgramPhase::LoadFailed, "kaputt"},
        {"no programme", state("A", std::nullopt, Load::None, "", NO_PROGRAM), ProgramPhase::NoProgram, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The reason is copied from a Failed outcome only; the no-programme row expects it empty.
        const ProgramState shown = program_state(row.state);
        EXPECT_EQ(shown.phase, row.phase);
        EXPECT_EQ(shown.reason, row.reason);
    }
}

namespace {

nlohmann::ordered_json programme_fixture() {
    return {
        {"current_programs", {{"stage-a", "prog-1"}}},
        {"programs",
         {{"prog-1", {{"Program_name_public", "Eins"}, {"Speakers", {"spk-anna"}}}},
          {"prog-2", {{"Program_name_public", "Zwei"}, {"Speakers", {"spk-lena"}}}},
          {"prog-empty", {{"Program_name_public", "Leer"}, {"Speakers", nlohmann::json::array()}}}}},
        {"speakers",
         {{"spk-anna", {{"uid", "spk-anna"}, {"name", "Anna"}, {"photo_url", "{origin}/photos/anna.jpg"}}},
          {"spk-lena", {{"uid", "spk-lena"}, {"name", "Lena"}, {"photo_url", "{origin}/photos/lena.jpg"}}}}},
    };
}

class FollowerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = test::start_standin(programme_fixture());
        for (const char* name : {"anna.jpg", "lena.jpg"}) server->add_photo(name, test::portrait_bytes().at(name));
        BubbleClientOptions options;
        options.timeout_ms = 500;
        client = std::make_shared<BubbleClient>(server->url(), options);
        // The loader factory makes a new SpeakerLoader for stage-a on the shared client each time
        // it is called; the last callable always answers 100.
        follower = std::make_unique<ProgramFollower>(
            client, "stage-a", [this] { return SpeakerLoader(client, "stage-a"); }, [] { return 100; });
        // Every message goes into log, which count() searches, so each assertion on a message
        // depends on this connection made before load().
        QObject::connect(follower.get(), &ProgramFollower::log_msg, [this](const QString& m, LogLevel) { log << m; });
    }

    int count(const QString& part) const {
        int n = 0;
        // A bool adds 0 or 1, so lines are counted, not occurrences within a line.
        for (const auto& line : log) n += line.contains(part);
        return n;
    }
    int asked(const std::string& target) const {
        int n = 0;
        for (const auto& r : server->requests()) n += r.target == target;
        return n;
    }
    // Polls the follower's shown phase until it matches or the wait, 30 s by default, runs out.
    bool in(ProgramPhase phase, int ms = 30000) {
        return wait_until([&] { return follower->state().phase == phase; }, ms);
    }

    // Declared first, so it is destroyed last, after the follower, client and server that may use
    // it.
    test::TempHome home;
    std::unique_ptr<standin::StandinServer> server;
    std::shared_ptr<BubbleClient> client;
    std::unique_ptr<ProgramFollower> follower;
    QStringList log;
};

}  // namespace

// Nothing is asked before the first load; from then on the stage's item is
// followed, each change said once and loaded.
TEST_F(FollowerTest, FollowsTheStageFromTheFirstLoad) {
    // Waiting first shows that construction alone starts no polling: the programme path must stay
    // unasked until load().
    QTest::qWait(300);
    EXPECT_EQ(asked("/prod/stage/stage-a/program"), 0);
    follower->load();
    // Checked straight after load(), before any answer can arrive, so the Loading phase is set
    // synchronously.
    EXPECT_EQ(follower->state().phase, ProgramPhase::Loading);
    ASSERT_TRUE(in(ProgramPhase::Loaded)) << log.join("\n").toStdString();
    EXPECT_EQ(follower->loaded()->program_name, "Eins");
    EXPECT_EQ(count("Programm: Eins"), 1);

    // The next poll now answers prog-2, the row "another item" that both starts a load and
    // announces it.
    server->set_current_program("stage-a", "prog-2");
    ASSERT_TRUE(wait_until([&] { return follower->loaded()->program_id == "prog-2"; }, 30000));
    EXPECT_EQ(follower->state().phase, ProgramPhase::Loaded);
    EXPECT_EQ(count(QString::fromUtf8("Programmwechsel erkannt")), 1);
    // Poll count taken after the change is loaded; comparing it after 500 ms shows polling goes on
    // once the item is followed.
    const int polls = asked("/prod/stage/stage-a/program");
    QTest::qWait(500);
    EXPECT_GT(asked("/prod/stage/stage-a/program"), polls) << "it keeps asking";
    // Later polls answering prog-2 match the loaded item, the row that starts nothing, so its load
    // message stays at one.
    EXPECT_EQ(count("Programm: Zwei"), 1) << "the item that runs is not loaded again";

    follower->stop();
    // A question asked just before ends on its own.
    ASSERT_TRUE(wait_until([] { return retired_threads_running() == 0; }));
    const int stopped = static_cast<int>(server->requests().size());
    QTest::qWait(300);
    EXPECT_EQ(static_cast<int>(server->requests().size()), stopped) << "stopped: no more questions";
}

// A question that gets no answer counts as no programme until the loaded
// item is seen again; nothing is loaded for it.
TEST_F(FollowerTest, UnansweredQuestionsAreNoProgrammeUntilTheItemIsSeenAgain) {
    // Loaded first, so each fault case starts and ends in the settled Loaded phase.
    follower->load();
    ASSERT_TRUE(in(ProgramPhase::Loaded));
    struct Case {
        const char* what;
        standin::Fault fault;
    };
    const std::vector<Case> cases = {
        {"status 500", {"GET", "/prod/stage/stage-a/program", 500, 0, std::nullopt, 2}},
        {"time-out", {"GET", "/prod/stage/stage-a/program", 0, 1000, std::nullopt, 2}},
        {"not JSON", {"GET", "/prod/stage/stage-a/program", 200, 0, "<html>", 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each fault is armed on the programme path for two questions, then lets answers through
        // again.
        server->add_fault(c.fault);
        // An unanswered poll while nothing loads gives the no-programme outcome, and the follower
        // shows NoProgram.
        ASSERT_TRUE(in(ProgramPhase::NoProgram));
        // Once the fault is spent, the answer prog-1 equals the loaded item, so the failure is
        // dropped and Loaded shows again without a load.
        ASSERT_TRUE(in(ProgramPhase::Loaded));
    }
    // One load message over all three cases proves no case caused a reload.
    EXPECT_EQ(count("Programm: Eins"), 1) << "the loaded item never stopped: nothing to reload";
    EXPECT_EQ(count("Kein aktives Programm."), 0) << "a poll's failure is the service dot's to say";
}
