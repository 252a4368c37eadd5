#pragma once
// Signed releases for the tests and the demo: key pairs made here (never the
// release key, which lives outside the repository), SHA256SUMS texts and
// their detached Ed25519 signatures, as a release is signed.
#include <map>
#include <string>

namespace tarn::standin {

// The release's assets that carry the sums and their signature.
inline constexpr const char* SUMS_NAME = "SHA256SUMS";
inline constexpr const char* SIGNATURE_NAME = "SHA256SUMS.sig";

struct ReleaseKeyPair {
    std::string public_hex;  // 64 hex digits, as the build setting names a key
    std::string secret;      // libsodium's secret key, 64 bytes

    // A fresh random pair, as a test makes its own.
    static ReleaseKeyPair generate();
    // The same pair for the same 32 bytes.
    static ReleaseKeyPair from_seed(const std::string& seed);
    // The detached signature (64 bytes) of the message.
    std::string sign(const std::string& message) const;
};

// The stand-in's demo release key, made from a fixed seed: every stand-in
// signs its demo release with it, and a demo build names its public half.
const ReleaseKeyPair& demo_release_key();

// A SHA256SUMS text as sha256sum writes it: "<hex>  <name>" lines, names in
// order.
std::string release_sums_text(const std::map<std::string, std::string>& files);

}  // namespace tarn::standin
