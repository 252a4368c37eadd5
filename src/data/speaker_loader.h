#pragma once
#include "common/job.h"
#include "common/settings.h"
#include "data/bubble_client.h"
#include "recognition/face_engine.h"
#include "recognition/speaker_encodings.h"

#include <QString>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarn {

// How one speaker load ended.
struct SpeakerLoad {
    enum class Outcome {
        Loaded,     // the stage's current programme item with its speakers and a new engine
        NoProgram,  // the stage runs no programme item, or the question got no answer
        Failed,     // no speakers, or an error: `reason` says which
    };
    Outcome outcome = Outcome::Failed;
    std::string reason;
    std::string program_id;               // the item the stage runs, once the question was answered
    std::vector<SpeakerRecord> speakers;  // speakers without a usable photo included
    int encoded = 0;                      // speakers with at least one descriptor
    std::shared_ptr<FaceEngine> engine;
    Json program;  // the programme's record; null when it could not be had
    // The avatar pictures of the photos this load downloaded, by URL.
    std::map<std::string, cv::Mat> pictures;
};

// One load: the stage's current programme item, its speakers, their
// encodings and a new face engine. Run on a job's thread (start_job).
class SpeakerLoader {
public:
    // The engine settings are taken from the configuration when the loader
    // is made, so the job never reads the shared record.
    SpeakerLoader(std::shared_ptr<const BubbleClient> bubble, std::string stage_id,
                  double confidence_threshold = settings::confidence_threshold.fallback,
                  double cooldown_seconds = settings::cooldown_seconds.fallback);

    const std::string stage_id;
    EncodingOptions encoding_options;

    // Never throws for what the service or the photos do; a record without
    // uid or missing models throw, and the job reports them.
    SpeakerLoad run(const JobControl* control = nullptr) const;

private:
    std::shared_ptr<const BubbleClient> bubble_;
    double confidence_threshold_;
    double cooldown_seconds_;
};

}  // namespace tarn
