#pragma once
// How tarn-bench stage counts: publications set against a schedule of who
// is on stage when.
#include <optional>
#include <string>
#include <vector>

namespace tarn::bench {

struct StageTurn {
    double start_s = 0, end_s = 0;   // video time
    std::optional<std::string> uid;  // nothing: nobody, or a group
};

struct StagePublication {
    double t_s = 0;  // video time when the data service received it
    std::string uid;
};

struct StageScore {
    int turns = 0;                     // spans with a speaker
    int hit = 0;                       // turns with at least one publication that counts for them
    int wrong = 0;                     // publications that count for no turn
    int missed = 0;                    // turns - hit
    std::vector<double> latencies_ms;  // per hit turn: its start to its first counting publication
};

// A publication counts for a turn when it names the turn's speaker and
// arrived during the turn or within a second after its end.
StageScore score_stage(const std::vector<StageTurn>& turns, const std::vector<StagePublication>& publications);

}  // namespace tarn::bench
