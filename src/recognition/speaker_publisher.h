#pragma once
#include <string>

namespace tarn {

// Where a recognised speaker is published; the data-service client fulfils
// it, so recognition needs nothing of the data layer.
class SpeakerPublisher {
public:
    virtual ~SpeakerPublisher() = default;
    virtual bool set_active_speaker(const std::string& stage_id, const std::string& speaker_uid) const = 0;
};

}  // namespace tarn
