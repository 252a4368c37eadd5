// "config.json" and "event_history.json" as the program reads them: any text
// is either refused with a reason or gives a record that is saved and read
// back unchanged.
#include "common/app_config.h"
#include "fuzz_check.h"

#include <string>

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    if (const auto config = parse_config_text(text)) {
        for (const auto& item : config->values().items()) {
            // The typed getters take whatever type the file holds.
            config->get_string(item.key());
            config->get_double(item.key(), 0);
            config->get_int(item.key(), 0);
            config->get_bool(item.key(), false);
        }
        const std::string saved = format_json(config->values());
        const auto again = parse_config_text(saved);
        FUZZ_CHECK(again);
        FUZZ_CHECK(again->values() == config->values());
        FUZZ_CHECK(format_json(again->values()) == saved);
    } else {
        FUZZ_CHECK(!config.error().empty());
    }

    if (const auto entries = parse_history_text(text)) {
        const std::string saved = format_history(*entries);
        const auto again = parse_history_text(saved);
        FUZZ_CHECK(again);
        FUZZ_CHECK(again->size() == std::min(entries->size(), HISTORY_MAX));
        for (std::size_t i = 0; i < again->size(); ++i) FUZZ_CHECK((*again)[i] == (*entries)[i]);
    } else {
        FUZZ_CHECK(!entries.error().empty());
    }
    return 0;
}
