#pragma once
// The stage's active speaker on the data service, as one run sets it: every
// publication and every clear of the run goes through here, one request at
// a time, so the service's order is the order of the requests, and the run
// can tell what the service last accepted from it.
#include "data/bubble_client.h"
#include "recognition/speaker_publisher.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarn {

class StagePublisher : public SpeakerPublisher {
public:
    StagePublisher(std::shared_ptr<const BubbleClient> client, std::string stage_id);

    const std::string stage_id;

    // Refuses, without a request, another stage than its own and anything
    // after close().
    bool set_active_speaker(const std::string& stage, const std::string& speaker_uid) const override;
    // The number of requests accepted so far once this clear has ended,
    // whether the service accepted it or not.
    std::uint64_t clear() const;
    // From now on nothing reaches the service; a request under way ends
    // as it will. Never waits.
    void close() { closed_ = true; }
    bool closed() const { return closed_; }

    // What the service last accepted from here: a speaker's uid, "" after a
    // clear, nothing before either.
    std::optional<std::string> accepted() const;
    // How many publications and clears the service has accepted from here.
    std::uint64_t accepted_count() const;

private:
    std::shared_ptr<const BubbleClient> client_;
    std::atomic<bool> closed_{false};
    mutable std::mutex request_mutex_;  // one request at a time
    mutable std::mutex accepted_mutex_;
    mutable std::optional<std::string> accepted_;
    mutable std::uint64_t accepted_count_ = 0;
};

}  // namespace tarn
