/*
 * Sends the stage's speaker and clears to the data service, refusing another stage in
 * set_active_speaker and everything after close. request_mutex_ keeps one request at a time, while
 * accepted_mutex_ guards only the last accepted value and count, so accepted() and
 * accepted_count() do not wait behind a request on the wire.
 */
#include "session/stage_publisher.h"

namespace tarn {

StagePublisher::StagePublisher(std::shared_ptr<const BubbleClient> client, std::string stage)
    : stage_id(std::move(stage)), client_(std::move(client)) {}

bool StagePublisher::set_active_speaker(const std::string& stage, const std::string& speaker_uid) const {
    if (stage != stage_id) return false;
    std::lock_guard<std::mutex> request(request_mutex_);
    if (closed_) return false;
    if (!client_->set_active_speaker(stage_id, speaker_uid)) return false;
    std::lock_guard<std::mutex> lock(accepted_mutex_);
    accepted_ = speaker_uid;
    ++accepted_count_;
    return true;
}

std::uint64_t StagePublisher::clear() const {
    std::lock_guard<std::mutex> request(request_mutex_);
    // A refused or failed clear leaves accepted_ as it was and still returns the current count.
    const bool cleared = !closed_ && client_->clear_active_speaker(stage_id);
    std::lock_guard<std::mutex> lock(accepted_mutex_);
    if (cleared) {
        accepted_ = std::string();
        ++accepted_count_;
    }
    return accepted_count_;
}

std::uint64_t StagePublisher::accepted_count() const {
    std::lock_guard<std::mutex> lock(accepted_mutex_);
    return accepted_count_;
}

std::optional<std::string> StagePublisher::accepted() const {
    std::lock_guard<std::mutex> lock(accepted_mutex_);
    return accepted_;
}

}  // namespace tarn
