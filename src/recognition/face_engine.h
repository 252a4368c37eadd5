#pragma once
#include "common/image_io.h"
#include "common/records.h"
#include "common/result.h"
#include "common/settings.h"
#include "recognition/face_models.h"

#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarn {

// The descriptors of one speaker's photo.
struct SpeakerEncoding {
    std::string bubble_uid;
    std::string name;
    std::string event_id;  // the cache key it was built under
    std::vector<Descriptor> encodings;
    bool operator==(const SpeakerEncoding& o) const {
        return bubble_uid == o.bubble_uid && name == o.name && event_id == o.event_id && encodings == o.encodings;
    }
};

// One recognition result, as the switch rule reads it.
struct DetectionResult {
    std::string speaker_uid;
    std::string speaker_name;
    double confidence = 0;
    int face_count = 0;
    double processing_ms = 0;
};

// The best gallery entry for one live face, overrides applied.
struct FaceMatch {
    bool found = false;  // the gallery was not empty
    double distance = 0;
    std::string uid;
    std::string name;
};

// What the operator changed in an engine, and whom it confirmed last: what a
// reload of the same programme item carries over to its new engine.
struct SessionChanges {
    std::map<std::string, std::pair<std::string, std::string>> uid_overrides;
    std::vector<double> encodings;  // flat, DESCRIPTOR_SIZE values per entry
    std::vector<std::string> uids, names;
    std::string last_speaker_uid;
    std::optional<double> last_switch_time;
};

// The gallery of one programme item's speakers and the switch rule. Shared by
// the GUI thread and the detection worker: every field is guarded by one lock.
class FaceEngine {
public:
    using Clock = std::function<double()>;  // seconds, monotonic

    explicit FaceEngine(const std::vector<SpeakerEncoding>& speakers,
                        double confidence_threshold = settings::confidence_threshold.fallback,
                        double cooldown_seconds = settings::cooldown_seconds.fallback, Clock clock = {});

    const double confidence_threshold;
    const double cooldown_seconds;

    // Matches every face of one analysis against one consistent state of
    // gallery and overrides: one distance pass over the flat gallery per face,
    // the first entry winning a tie.
    std::vector<FaceMatch> match(const std::vector<Descriptor>& faces) const;

    bool should_update(const DetectionResult& result) const;
    void confirm_update(const std::string& uid);
    void clear_last_speaker();
    // From now on a face matched to from_uid, or shown as from_uid through an
    // earlier override, is reported as to_uid with to_name.
    void set_uid_override(const std::string& from_uid, const std::string& to_uid, const std::string& to_name);
    void add_session_encoding(const std::string& speaker_uid, const std::string& speaker_name,
                              const Descriptor& encoding);
    void reset_session_overrides();
    // A manual assignment is in force: an override or a session descriptor.
    bool has_session_changes() const;
    SessionChanges session_changes() const;
    // Replaces this engine's session changes and last confirmed speaker;
    // both engines must read the same clock.
    void adopt_session_changes(const SessionChanges& changes);

    std::size_t gallery_size() const;
    std::size_t base_encoding_count() const;
    std::vector<std::string> known_uids() const;
    std::map<std::string, std::pair<std::string, std::string>> uid_overrides() const;
    std::string last_speaker_uid() const;

private:
    mutable std::mutex mutex_;
    Clock clock_;
    std::vector<double> known_encodings_;  // flat, DESCRIPTOR_SIZE values per entry
    std::vector<std::string> known_uids_;
    std::vector<std::string> known_names_;
    std::size_t base_encoding_count_ = 0;
    std::map<std::string, std::pair<std::string, std::string>> uid_overrides_;
    std::string last_speaker_uid_;
    std::optional<double> last_switch_time_;  // nothing: never switched (time zero)
};

// The operator's assignment of faces to a speaker: a clicked face that
// showed a uid is overridden to the speaker; otherwise every unrecognised
// face of the analysis is added to the gallery under the speaker.
void assign_faces(FaceEngine& engine, const std::string& clicked_uid, const std::vector<Descriptor>& unknown_faces,
                  const std::string& uid, const std::string& name);

// The descriptor cache, one file per key in the per-user "face_cache" folder.
QString encodings_cache_path(const std::string& event_id);
Result<void> save_encodings(const std::string& event_id, const std::vector<SpeakerEncoding>& speakers);
// Nothing when no file exists. A file that is not a cache file of this
// program (damaged, truncated, foreign, unreadable, huge) is reported and
// treated as absent.
std::optional<std::vector<SpeakerEncoding>> load_encodings(const std::string& event_id);

}  // namespace tarn
