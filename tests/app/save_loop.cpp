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
        save_config(configs[n % 2]);
        save_history(histories[n % 2]);
        save_encodings(test::KILL_CACHE_KEY, caches[n % 2]);
        if (n == 0) {
            std::fputs("saved\n", stderr);
            std::fflush(stderr);
        }
    }
}
