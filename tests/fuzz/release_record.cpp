// The release host's latest-release record. The first byte picks the
// system (Linux on amd64); the rest is the body. A record is refused with
// UpdateError or gives an update that is newer than this program and
// carries an asset for the system.
#include "common/version.h"
#include "fuzz_check.h"
#include "update/release_record.h"
#include "update/update_system.h"

#include <string>

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* const SYSTEMS[] = {"Windows", "Darwin", "Linux"};
    const std::string os = SYSTEMS[data[0] % 3];
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::optional<UpdateInfo> info;
    try {
        info = parse_release_record(body, os, "amd64");
    } catch (const UpdateError&) { return 0; }
    if (!info) return 0;
    const auto version = _parse_version(info->version);
    FUZZ_CHECK(version);
    FUZZ_CHECK(version_is_newer(*version, *_parse_version(APP_VERSION)));
    FUZZ_CHECK(!info->download_url.empty());
    FUZZ_CHECK(asset_is_for(info->asset_name, os, "amd64"));
    try {
        FUZZ_CHECK(expected_sha256(info->digest).size() == 64);
        FUZZ_CHECK(has_usable_digest(info->digest));
    } catch (const UpdateError&) { FUZZ_CHECK(!has_usable_digest(info->digest)); }
    return 0;
}
