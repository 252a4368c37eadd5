#pragma once
// Two versions, A and B, of every file the program saves, large enough that
// writing one takes a while: what a process saves when it is killed.
#include "common/app_config.h"
#include "recognition/face_engine.h"

#include <string>
#include <vector>

namespace tarn::test {

inline constexpr const char* KILL_CACHE_KEY = "prog-kill";

inline AppConfig config_record(char version) {
    AppConfig config;
    config.set("event_name", std::string(1u << 20, version));
    config.set("stage_name", std::string("Bühne ") + version);
    return config;
}

inline std::vector<HistoryEntry> history_record(char version) {
    std::vector<HistoryEntry> entries;
    for (int i = 0; i < 5; ++i) {
        entries.push_back({std::string(1, version) + std::to_string(i), std::string(200000, version)});
    }
    return entries;
}

inline std::vector<SpeakerEncoding> cache_record(char version) {
    std::vector<SpeakerEncoding> speakers;
    for (int s = 0; s < 40; ++s) {
        SpeakerEncoding e{std::string(1, version) + std::to_string(s), "Name", KILL_CACHE_KEY, {}};
        for (int d = 0; d < 25; ++d) {
            Descriptor descriptor;
            for (std::size_t k = 0; k < descriptor.size(); ++k) {
                descriptor[k] = version * 0.001 + s + d * 1e-3 + static_cast<double>(k) * 1e-6;
            }
            e.encodings.push_back(descriptor);
        }
        speakers.push_back(std::move(e));
    }
    return speakers;
}

}  // namespace tarn::test
