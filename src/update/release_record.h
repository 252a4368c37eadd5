#pragma once
// The release host's latest-release record, read into what the updater needs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

// The release assets that carry the SHA-256 of every package and the
// release key's signature of them (release_signature.h).
inline constexpr const char* SUMS_ASSET = "SHA256SUMS";
inline constexpr const char* SUMS_SIGNATURE_ASSET = "SHA256SUMS.sig";

// An available update.
struct UpdateInfo {
    std::string version;       // the tag without its leading "v"
    std::string changelog;     // the release notes; empty when absent or null
    std::string download_url;  // the chosen asset's "browser_download_url"
    std::string asset_name;
    std::string digest;         // the asset's "digest" ("sha256:<hex>"), empty when absent
    std::string sums_url;       // the SHA256SUMS asset's URL, empty when the release has none
    std::string signature_url;  // the SHA256SUMS.sig asset's URL, likewise

    bool is_signed() const { return !sums_url.empty() && !signature_url.empty(); }
};

// A version as whole numbers; nothing when the text is not one.
using Version = std::vector<std::uint64_t>;
std::optional<Version> _parse_version(const std::string& text);
// Element by element; when one is the start of the other, the shorter is older.
bool version_is_newer(const Version& candidate, const Version& current);

// What a release asset's name must hold for this system (`os` as
// UpdateSystem names it, `deb_arch` the running program's architecture as
// Debian names it): "macOS" or "Windows" anywhere in it, on Linux the end
// "_{deb_arch}.deb" of a Debian package's name. Empty for a system that no
// package serves.
std::string platform_key(const std::string& os, const std::string& deb_arch);
bool asset_is_for(const std::string& name, const std::string& os, const std::string& deb_arch);

// The update that a latest-release record offers this system: nothing when
// the release is not newer or has no asset for it. Throws UpdateError when
// the body is not a usable record.
std::optional<UpdateInfo> parse_release_record(const std::string& body, const std::string& os,
                                               const std::string& deb_arch);

// The SHA-256 that a release asset's "digest" names, as lower-case hex.
// Throws UpdateError when the digest is absent, of another kind or
// malformed.
std::string expected_sha256(const std::string& digest);
// Whether the digest names a SHA-256 that a download can be checked against.
bool has_usable_digest(const std::string& digest);
// Whether the record's digest may stand beside the signed sums: none, or a
// usable SHA-256 (which must then agree with them).
bool digest_acceptable(const std::string& digest);

}  // namespace tarn
