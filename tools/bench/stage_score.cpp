/*
 * Scores a bench run by comparing each publication with every turn that has a speaker. A
 * publication counts when its uid matches and its time lies between the turn's start and one
 * second after its end, for example 20.8 s for a 10–20 s turn. A turn gets a latency only from its
 * first counting publication in list order (10800 ms in that example). A publication that counts
 * for no turn is wrong; one that counts for several overlapping turns is not.
 */
#include "bench/stage_score.h"

namespace tarn::bench {

StageScore score_stage(const std::vector<StageTurn>& turns, const std::vector<StagePublication>& publications) {
    constexpr double GRACE_S = 1.0;
    StageScore score;
    std::vector<double> latencies;
    std::vector<bool> hit(turns.size(), false);
    for (const auto& turn : turns) score.turns += turn.uid.has_value();
    for (const auto& p : publications) {
        bool counted = false;
        for (std::size_t i = 0; i < turns.size(); ++i) {
            const auto& turn = turns[i];
            if (!turn.uid || *turn.uid != p.uid || p.t_s < turn.start_s || p.t_s > turn.end_s + GRACE_S) continue;
            counted = true;
            if (!hit[i]) {
                hit[i] = true;
                latencies.push_back((p.t_s - turn.start_s) * 1000.0);
            }
        }
        score.wrong += !counted;
    }
    for (bool h : hit) score.hit += h;
    score.missed = score.turns - score.hit;
    score.latencies_ms = latencies;
    return score;
}

}  // namespace tarn::bench
