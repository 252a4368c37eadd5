// How the operator-loop benchmark counts publications against who is on
// stage when.
#include "bench/stage_score.h"

#include <gtest/gtest.h>

using namespace tarn::bench;

// Only the three named turns count, so every case expects turns 3 and missed 3 minus hits.
TEST(StageScore, PublicationsAgainstTheSchedule) {
    // Anna 0-4 s, nobody 4-6 s, Ben 6-10 s, a group 10-12 s, Anna 12-14 s.
    const std::vector<StageTurn> turns = {
        {0, 4, "anna"}, {4, 6, std::nullopt}, {6, 10, "ben"}, {10, 12, std::nullopt}, {12, 14, "anna"}};
    struct Case {
        const char* what;
        std::vector<StagePublication> publications;
        int hit, wrong;
        std::vector<double> latencies_ms;
    };
    // Latency runs from the turn's start, with a second of grace after its end: 4.9 for Anna's 0–4
    // turn gives 4900 ms, 10.99 for Ben's 6–10 turn 4990 ms; 5.1 is past 4+1, and 5.9 falls before
    // Ben starts at 6.
    const std::vector<Case> cases = {
        {"each turn once", {{0.5, "anna"}, {6.8, "ben"}, {12.4, "anna"}}, 3, 0, {500, 800, 400}},
        {"within a second after the turn", {{4.9, "anna"}, {10.99, "ben"}}, 2, 0, {4900, 4990}},
        {"too late, or before the turn", {{5.1, "anna"}, {5.9, "ben"}}, 0, 2, {}},
        {"someone else on stage", {{1.0, "ben"}, {7.0, "anna"}}, 0, 2, {}},
        {"nobody or a group on stage", {{5.5, "ben"}, {11.5, "ben"}}, 0, 2, {}},
        {"again for the same turn: one hit, the first counts", {{1.0, "anna"}, {2.0, "anna"}}, 1, 0, {1000}},
        {"before the video started", {{-0.5, "anna"}}, 0, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const StageScore score = score_stage(turns, c.publications);
        EXPECT_EQ(score.turns, 3);
        EXPECT_EQ(score.hit, c.hit);
        EXPECT_EQ(score.wrong, c.wrong);
        EXPECT_EQ(score.missed, 3 - c.hit);
        // ASSERT stops the case before indexing if the counts of latencies differ.
        ASSERT_EQ(score.latencies_ms.size(), c.latencies_ms.size());
        for (std::size_t i = 0; i < c.latencies_ms.size(); ++i)
            EXPECT_NEAR(score.latencies_ms[i], c.latencies_ms[i], 1e-6);
    }
}
