/*
 * Holds a flat gallery of face descriptors with parallel uid and name lists, matches live faces to
 * their nearest entry, and decides when the reported speaker may switch. Entries below
 * base_encoding_count_ come from the constructor's speakers. Later entries, together with the uid
 * overrides, are the operator's session changes, which can be reset, exported and adopted by
 * another engine. should_update only advises; confirm_update records the switch and its clock
 * time, and the cooldown is measured from that time. One mutex guards all state, and the logging
 * methods write to the console after releasing it.
 */
#include "recognition/face_engine.h"

#include "common/console.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace tarn {

namespace {

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// A null clock falls back to steady_clock seconds; the cooldown subtracts readings of whichever
// clock is kept here.
FaceEngine::FaceEngine(const std::vector<SpeakerEncoding>& speakers, double confidence_threshold_,
                       double cooldown_seconds_, Clock clock)
    : confidence_threshold(confidence_threshold_),
      cooldown_seconds(cooldown_seconds_),
      clock_(clock ? std::move(clock) : Clock(steady_seconds)) {
    // Each descriptor becomes its own entry, so a speaker with three descriptors takes three slots
    // and one with none takes no slot.
    for (const auto& speaker : speakers) {
        for (const auto& d : speaker.encodings) {
            known_encodings_.insert(known_encodings_.end(), d.begin(), d.end());
            known_uids_.push_back(speaker.bubble_uid);
            known_names_.push_back(speaker.name);
        }
    }
    // Everything appended after this point counts as a session change; reset and adopt truncate
    // back to this count.
    base_encoding_count_ = known_uids_.size();
    console_line("  Face Engine ready: " + std::to_string(speakers.size()) + " speakers, " +
                 std::to_string(base_encoding_count_) + " encodings");
    console_line("");
}

std::vector<FaceMatch> FaceEngine::match(const std::vector<Descriptor>& faces) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<FaceMatch> matches;
    matches.reserve(faces.size());
    const std::size_t n = known_uids_.size();
    for (const auto& face : faces) {
        FaceMatch m;
        if (n > 0) {
            double best = std::numeric_limits<double>::infinity();
            std::size_t best_index = 0;
            const double* entry = known_encodings_.data();
            // Squared distances are compared and only the winner gets a square root: with squared
            // sums 0.36 and 0.25, the second entry wins with distance 0.5.
            for (std::size_t i = 0; i < n; ++i, entry += DESCRIPTOR_SIZE) {
                double sum = 0;
                for (int k = 0; k < DESCRIPTOR_SIZE; ++k) {
                    const double d = face[k] - entry[k];
                    sum += d * d;
                }
                if (sum < best) {  // strict: the first entry wins a tie
                    best = sum;
                    best_index = i;
                }
            }
            // found only says the gallery was non-empty; no threshold is applied here, so a
            // distant face still gets a uid.
            m.found = true;
            m.distance = std::sqrt(best);
            m.uid = known_uids_[best_index];
            m.name = known_names_[best_index];
            // An override applies once; its result is not looked up again.
            if (auto it = uid_overrides_.find(m.uid); it != uid_overrides_.end()) {
                m.uid = it->second.first;
                m.name = it->second.second;
            }
        }
        matches.push_back(std::move(m));
    }
    return matches;
}

bool FaceEngine::should_update(const DetectionResult& result) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (result.speaker_uid.empty()) return false;
    // Re-detecting the already confirmed speaker never counts as a switch.
    if (result.speaker_uid == last_speaker_uid_) return false;
    // Measured from the last confirm_update: with the last switch at 10.0 s, a cooldown of 3 s and
    // the clock at 12.0 s, 2 < 3, so nothing switches before 13.0 s.
    if (last_switch_time_ && clock_() - *last_switch_time_ < cooldown_seconds) return false;
    return true;
}

void FaceEngine::confirm_update(const std::string& uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_speaker_uid_ = uid;
    last_switch_time_ = clock_();
}

// Keeps last_switch_time_, so after clearing, any uid may be reported again, but the cooldown
// still applies.
void FaceEngine::clear_last_speaker() {
    std::lock_guard<std::mutex> lock(mutex_);
    last_speaker_uid_.clear();
}

void FaceEngine::set_uid_override(const std::string& from_uid, const std::string& to_uid, const std::string& to_name) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A face shows the target of its override, so a correction of that
        // face must reach every face that shows it: overrides that yield
        // from_uid now yield the new speaker. Each stays applied once.
        for (auto& entry : uid_overrides_) {
            if (entry.second.first == from_uid) entry.second = {to_uid, to_name};
        }
        // With A→B stored, overriding B to C rewrites that entry to A→C and adds B→C, so faces
        // matched to A or to B both show C.
        uid_overrides_[from_uid] = {to_uid, to_name};
    }
    console_line("  UID override: " + QString::fromStdString(from_uid).left(8).toStdString() + "\u2026 \u2192 " +
                 to_name);
}

void FaceEngine::add_session_encoding(const std::string& speaker_uid, const std::string& speaker_name,
                                      const Descriptor& encoding) {
    std::size_t total;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        known_encodings_.insert(known_encodings_.end(), encoding.begin(), encoding.end());
        known_uids_.push_back(speaker_uid);
        known_names_.push_back(speaker_name);
        total = known_uids_.size();
    }
    console_line("  Session encoding added for " + speaker_name + " \u2014 total: " + std::to_string(total));
}

void FaceEngine::reset_session_overrides() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uid_overrides_.clear();
        // Truncating to the base count drops every session descriptor while leaving the
        // constructor's entries untouched.
        known_encodings_.resize(base_encoding_count_ * DESCRIPTOR_SIZE);
        known_uids_.resize(base_encoding_count_);
        known_names_.resize(base_encoding_count_);
        last_speaker_uid_.clear();
        last_switch_time_.reset();
    }
    console_line("  Session overrides reset \u2014 original recognition restored.");
}

bool FaceEngine::has_session_changes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !uid_overrides_.empty() || known_uids_.size() > base_encoding_count_;
}

SessionChanges FaceEngine::session_changes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    SessionChanges changes;
    changes.uid_overrides = uid_overrides_;
    // Only the tail past the base count is exported; the receiving engine keeps its own base
    // entries.
    changes.encodings.assign(
        known_encodings_.begin() + static_cast<std::ptrdiff_t>(base_encoding_count_ * DESCRIPTOR_SIZE),
        known_encodings_.end());
    changes.uids.assign(known_uids_.begin() + static_cast<std::ptrdiff_t>(base_encoding_count_), known_uids_.end());
    changes.names.assign(known_names_.begin() + static_cast<std::ptrdiff_t>(base_encoding_count_), known_names_.end());
    changes.last_speaker_uid = last_speaker_uid_;
    changes.last_switch_time = last_switch_time_;
    return changes;
}

void FaceEngine::adopt_session_changes(const SessionChanges& changes) {
    std::lock_guard<std::mutex> lock(mutex_);
    uid_overrides_ = changes.uid_overrides;
    // Drops this engine's own session entries before appending the adopted ones, so adopting twice
    // does not duplicate them.
    known_encodings_.resize(base_encoding_count_ * DESCRIPTOR_SIZE);
    known_uids_.resize(base_encoding_count_);
    known_names_.resize(base_encoding_count_);
    known_encodings_.insert(known_encodings_.end(), changes.encodings.begin(), changes.encodings.end());
    known_uids_.insert(known_uids_.end(), changes.uids.begin(), changes.uids.end());
    known_names_.insert(known_names_.end(), changes.names.begin(), changes.names.end());
    last_speaker_uid_ = changes.last_speaker_uid;
    // This is a raw reading of the other engine's clock, and should_update later subtracts it from
    // this engine's clock.
    last_switch_time_ = changes.last_switch_time;
}

void assign_faces(FaceEngine& engine, const std::string& clicked_uid, const std::vector<Descriptor>& unknown_faces,
                  const std::string& uid, const std::string& name) {
    // With a clicked uid the unknown faces are ignored and only the override is set.
    if (!clicked_uid.empty()) {
        engine.set_uid_override(clicked_uid, uid, name);
        return;
    }
    // Each unknown face becomes its own gallery entry under the chosen speaker and is logged
    // separately.
    for (const Descriptor& face : unknown_faces) engine.add_session_encoding(uid, name, face);
}

std::size_t FaceEngine::gallery_size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return known_uids_.size();
}

std::size_t FaceEngine::base_encoding_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return base_encoding_count_;
}

std::vector<std::string> FaceEngine::known_uids() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return known_uids_;
}

std::map<std::string, std::pair<std::string, std::string>> FaceEngine::uid_overrides() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uid_overrides_;
}

std::string FaceEngine::last_speaker_uid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_speaker_uid_;
}

}  // namespace tarn
