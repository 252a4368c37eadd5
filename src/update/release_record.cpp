/*
 * Turns the release host's latest-release JSON into an UpdateInfo. parse_release_record first
 * rejects over-deep or malformed JSON. read_release then keeps only a tag newer than APP_VERSION,
 * takes the first asset whose name matches platform_key for this system, and gathers the
 * SHA256SUMS and signature URLs from the same asset list. The remaining functions check digests,
 * parse and compare versions, and match asset names.
 */
#include "update/release_record.h"

#include "common/console.h"
#include "common/json_text.h"
#include "common/version.h"
#include "update/update_system.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <limits>

namespace tarn {

using nlohmann::json;

namespace {

// Drops every leading "v", not just one. "vv1.2" gives "1.2", and "vvv" gives the empty text,
// which _parse_version then rejects.
std::string strip_v(const std::string& tag) {
    const auto first = tag.find_first_not_of('v');
    return first == std::string::npos ? std::string() : tag.substr(first);
}

// Text of an optional text field; nothing for absent or null; throws for
// anything else.
std::string text_field(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (!it->is_string()) throw UpdateError(std::string("\"") + key + "\" is not text");
    return it->get<std::string>();
}

std::optional<UpdateInfo> read_release(const json& record, const std::string& os, const std::string& deb_arch) {
    if (!record.is_object()) throw UpdateError("the answer is not a release record");
    const std::string tag = text_field(record, "tag_name");
    const auto version = _parse_version(tag);
    if (!version) throw UpdateError("invalid version: '" + tag + "'");
    // Equal versions are not newer, so a release of the running version offers nothing.
    if (!version_is_newer(*version, *_parse_version(APP_VERSION))) return std::nullopt;

    const std::string key = platform_key(os, deb_arch);
    const json* chosen = nullptr;
    // An absent or null "assets" leaves chosen null, which leads to the no-asset message.
    // Non-object entries are skipped, and the first matching name wins.
    if (auto assets = record.find("assets"); assets != record.end() && !assets->is_null()) {
        if (!assets->is_array()) throw UpdateError("\"assets\" is not a list");
        for (const auto& asset : *assets) {
            if (!asset.is_object()) continue;
            if (asset_is_for(text_field(asset, "name"), os, deb_arch)) {
                chosen = &asset;
                break;
            }
        }
    }
    // A chosen asset without a download URL is reported the same way as no matching asset.
    const std::string url = chosen ? text_field(*chosen, "browser_download_url") : std::string();
    if (url.empty()) {
        // On a system that platform_key does not serve, the message names the os text itself.
        console_line("  Update " + tag + " found but no asset for " + (key.empty() ? os : key));
        return std::nullopt;
    }
    UpdateInfo info;
    info.version = strip_v(tag);
    info.changelog = text_field(record, "body");
    info.download_url = url;
    info.asset_name = text_field(*chosen, "name");
    info.digest = text_field(*chosen, "digest");
    // The sums and their signature by their exact names: the first of each.
    for (const auto& asset : record.at("assets")) {
        if (!asset.is_object()) continue;
        const std::string name = text_field(asset, "name");
        // Each URL is filled once: the first asset of that exact name with a non-empty URL wins,
        // and a later duplicate cannot replace it.
        if (name == SUMS_ASSET && info.sums_url.empty()) {
            info.sums_url = text_field(asset, "browser_download_url");
        } else if (name == SUMS_SIGNATURE_ASSET && info.signature_url.empty()) {
            info.signature_url = text_field(asset, "browser_download_url");
        }
    }
    return info;
}

}  // namespace

std::optional<UpdateInfo> parse_release_record(const std::string& body, const std::string& os,
                                               const std::string& deb_arch) {
    // too_deep is checked first, so an over-deep answer gets its own message rather than "not
    // JSON".
    bool too_deep = false;
    const json record = parse_outside_json<json>(body, &too_deep);
    if (too_deep) throw UpdateError("the answer is nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
    if (record.is_discarded()) throw UpdateError("the answer is not JSON");
    return read_release(record, os, deb_arch);
}

std::string expected_sha256(const std::string& digest) {
    const std::string prefix = "sha256:";
    // For example, "sha256:" followed by 64 upper-case hex digits gives the same digits in lower
    // case. "sha512:…" fails the prefix test, and 63 or 65 digits fail the length test.
    if (digest.empty()) throw UpdateError("the release names no digest for the package");
    if (digest.rfind(prefix, 0) != 0)
        throw UpdateError("the release names no SHA-256 digest for the package: " + digest);
    std::string hex = digest.substr(prefix.size());
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
        throw UpdateError("the release names a malformed SHA-256 digest: " + digest);
    }
    return hex;
}

// Splits on every dot, so the empty pieces of "1..2", "1." or ".1" fail, as do signs and spaces.
// "v1.10.3" gives {1, 10, 3}.
std::optional<Version> _parse_version(const std::string& text) {
    const std::string rest = strip_v(text);
    Version version;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(rest.find('.', start), rest.size());
        const std::string piece = rest.substr(start, end - start);
        if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        std::uint64_t value = 0;
        for (char c : piece) {
            const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, so a piece never wraps: 18446744073709551615 parses, and
            // 18446744073709551616 returns nothing.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
        }
        version.push_back(value);
        if (end == rest.size()) break;
        start = end + 1;
    }
    return version;
}

bool has_usable_digest(const std::string& digest) {
    try {
        return !expected_sha256(digest).empty();
    } catch (const UpdateError&) { return false; }
}

// An empty digest is accepted here, though expected_sha256 throws on it. A non-empty digest must
// be a well-formed SHA-256.
bool digest_acceptable(const std::string& digest) { return digest.empty() || has_usable_digest(digest); }

// std::vector's lexicographic order: {1,8} is older than {1,8,0}, and {1,10} is newer than {1,9}.
bool version_is_newer(const Version& candidate, const Version& current) { return current < candidate; }

std::string platform_key(const std::string& os, const std::string& deb_arch) {
    if (os == "Darwin") return "macOS";
    if (os == "Windows") return "Windows";
    if (os == "Linux" && !deb_arch.empty()) return "_" + deb_arch + ".deb";
    return {};
}

bool asset_is_for(const std::string& name, const std::string& os, const std::string& deb_arch) {
    const std::string key = platform_key(os, deb_arch);
    if (key.empty()) return false;
    // On Linux the name must end in the key and have something before it, so "app_amd64.deb"
    // matches and "_amd64.deb" alone does not. Elsewhere the key may sit anywhere, as in
    // "app-macOS.dmg".
    if (os == "Linux") return name.size() > key.size() && name.compare(name.size() - key.size(), key.size(), key) == 0;
    return name.find(key) != std::string::npos;
}

}  // namespace tarn
