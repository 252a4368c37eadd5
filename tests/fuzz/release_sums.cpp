// A release's SHA256SUMS and its signature as the release host sends them.
// Whatever the bytes, the signature check refuses them unless the key made
// it, and sums that are read hold only names that stay beneath their folder,
// each with one SHA-256 in lower-case hex, and read back unchanged.
#include "update/release_signature.h"
#include "fuzz_check.h"

#include <string>

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // The first 64 bytes as a signature, the rest as the text: no key made it.
    if (bytes.size() >= 64) {
        bool refused = false;
        try {
            verified_release_sums(bytes.substr(64), bytes.substr(0, 64),
                                  "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
        } catch (const SignatureError&) { refused = true; } catch (const UpdateError&) {
        }
        FUZZ_CHECK(refused);
    }
    ReleaseSums sums;
    try {
        sums = parse_release_sums(bytes);
    } catch (const UpdateError&) { return 0; }
    std::string again;
    for (const auto& [name, sha256] : sums.sha256) {
        FUZZ_CHECK(sha256.size() == 64 && sha256.find_first_not_of("0123456789abcdef") == std::string::npos);
        FUZZ_CHECK(!name.empty() && name[0] != '/' && name.back() != '/');
        FUZZ_CHECK(("/" + name + "/").find("/../") == std::string::npos);
        FUZZ_CHECK(("/" + name + "/").find("/./") == std::string::npos);
        FUZZ_CHECK(name.find('\\') == std::string::npos && name.find('\n') == std::string::npos);
        again += sha256 + "  " + name + "\n";
    }
    FUZZ_CHECK(parse_release_sums(again).sha256 == sums.sha256);
    return 0;
}
