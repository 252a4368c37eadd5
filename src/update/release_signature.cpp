/*
 * Checks a release's SHA256SUMS against the built-in Ed25519 key with libsodium, parses it into a
 * map from name to digest, and hashes local files so they can be compared with that map.
 * verified_release_sums passes the key and signature checks before it hands the text to
 * parse_release_sums, so it never returns sums from a text the key did not sign.
 */
#include "update/release_signature.h"

#include "update/update_system.h"

#include <sodium.h>

#include <QCryptographicHash>
#include <QFile>
#include <QString>

#include <algorithm>
#include <cctype>

#ifndef TARN_RELEASE_PUBLIC_KEY
#define TARN_RELEASE_PUBLIC_KEY ""
#endif

namespace tarn {

// Taken from the build definition TARN_RELEASE_PUBLIC_KEY when the build gives one.
const char* const RELEASE_PUBLIC_KEY = TARN_RELEASE_PUBLIC_KEY;

namespace {

bool is_hex(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A name is a file name or a relative path of such, never one that could
// climb or be read two ways.
bool usable_name(const std::string& name) {
    // Rejects absolute paths, a trailing slash and any backslash, which Windows would read as a
    // separator.
    if (name.empty() || name.front() == '/' || name.back() == '/' || name.find('\\') != std::string::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? slash : slash - start);
        // Every "/"-separated part is checked, so "a//b", "./a" and "a/../b" fail while
        // "dir/sub/file.dll" passes.
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

std::string ReleaseSums::of(const std::string& name) const {
    const auto it = sha256.find(name);
    return it == sha256.end() ? std::string() : it->second;
}

ReleaseSums parse_release_sums(const std::string& text) {
    ReleaseSums sums;
    std::size_t start = 0;
    int number = 0;
    while (start < text.size()) {
        // Lines end at LF, and a CR before it is dropped below, so CR LF files parse the same.
        // Blank lines are counted too, so messages name the real line.
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const std::string where = "line " + std::to_string(number) + " of " + SUMS_ASSET;
        // 64 hex digits, a blank, then a blank or "*", then at least one name character: hence the
        // minimum of 67.
        if (line.size() < 67 || !is_hex(line.substr(0, 64)) || line[64] != ' ' ||
            (line[65] != ' ' && line[65] != '*')) {
            throw UpdateError(where + " is not \"<SHA-256>  <name>\"");
        }
        const std::string name = line.substr(66);
        for (const char c : name) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                throw UpdateError(where + " names a file with a control character");
        }
        if (!usable_name(name)) throw UpdateError(where + " names no usable file");
        // Digests are stored in lower case to match file_sha256's lower-case hex. A failed emplace
        // means the name was already listed.
        if (!sums.sha256.emplace(name, lower(line.substr(0, 64))).second) {
            throw UpdateError(where + " lists " + name + " a second time");
        }
    }
    return sums;
}

ReleaseSums verified_release_sums(const std::string& text, const std::string& signature,
                                  const std::string& public_key_hex) {
    if (public_key_hex.empty()) throw SignatureError("this build names no release key: no update is installed");
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    std::size_t key_size = 0;
    // The key must be exactly twice crypto_sign_PUBLICKEYBYTES hex digits and decode completely.
    // No characters are ignored, so a separator or stray character fails.
    if (public_key_hex.size() != 2 * sizeof(key) ||
        sodium_hex2bin(key, sizeof(key), public_key_hex.data(), public_key_hex.size(), nullptr, &key_size, nullptr) !=
            0 ||
        key_size != sizeof(key)) {
        throw SignatureError("the built-in release key is malformed");
    }
    if (sodium_init() < 0) throw SignatureError("the signature library cannot start");
    // The signature is the raw detached bytes, exactly crypto_sign_BYTES long, over the whole text
    // as received, so even a changed line end makes it fail.
    if (signature.size() != crypto_sign_BYTES ||
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                    reinterpret_cast<const unsigned char*>(text.data()), text.size(), key) != 0) {
        throw SignatureError(std::string("the release's ") + SUMS_ASSET + " is not signed with the release key");
    }
    return parse_release_sums(text);
}

std::string file_sha256(const std::string& path) {
    QFile file(QString::fromStdString(path));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // A failure to open or to read both give the empty text rather than an error.
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) return {};
    return hash.result().toHex().toStdString();
}

}  // namespace tarn
