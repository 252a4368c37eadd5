// Saves the configuration, the event history and a descriptor cache over and
// over, version A and version B in turn, until it is killed; the test of
// saves cut short by SIGKILL runs it with HOME pointing at a folder of its
// own.
#include "common/paths.h"
#include "save_records.h"

#include <cstdio>

int main() {
    using namespace tarn;
    if (!ensure_user_dir()) return 1;
    const AppConfig configs[2] = {test::config_record('A'), test::config_record('B')};
    const std::vector<HistoryEntry> histories[2] = {test::history_record('A'), test::history_record('B')};
    const std::vector<SpeakerEncoding> caches[2] = {test::cache_record('A'), test::cache_record('B')};
    for (unsigned n = 0;; ++n) {
        // The test kills it in the middle of a save; a failed one is seen by
        // the test in the files, and the first round must succeed.
        const bool saved = save_config(configs[n % 2]).ok() && save_history(histories[n % 2]).ok() &&
                           save_encodings(test::KILL_CACHE_KEY, caches[n % 2]).ok();
        if (n == 0) {
            if (!saved) return 1;
            std::fputs("saved\n", stderr);
            std::fflush(stderr);
        }
    }
}
