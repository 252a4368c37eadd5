#pragma once
// A release proves its maker: its "SHA256SUMS" lists the SHA-256 of every
// package (and of every file of the Windows package's application folder),
// and "SHA256SUMS.sig" is the detached Ed25519 signature of that file's
// bytes by the release key, whose public half is built into the program.
#include "update/release_record.h"
#include "update/update_system.h"

#include <map>
#include <string>

namespace tarn {

// The lines of a SHA256SUMS text, as sha256sum writes them: 64 hex digits,
// two blanks (or a blank and "*"), the name. A package by its file name;
// a file of the Windows package's application folder as
// "<package file name>/<path in the folder>", separated by "/".
struct ReleaseSums {
    std::map<std::string, std::string> sha256;  // name to lower-case hex

    // The SHA-256 of the name; empty when it is not listed.
    std::string of(const std::string& name) const;
};

// Throws UpdateError for a text that is not such a list: a line of another
// form, an empty or a "." or ".." path part, a name listed twice.
ReleaseSums parse_release_sums(const std::string& text);

// The release key does not vouch for what was fetched.
class SignatureError : public UpdateError {
public:
    using UpdateError::UpdateError;
};

// The sums of a text whose signature the key (hex) vouches for. Throws
// SignatureError when there is no key or the signature is not one of the
// text by that key, UpdateError when the text is no list of sums.
ReleaseSums verified_release_sums(const std::string& text, const std::string& signature,
                                  const std::string& public_key_hex);

// A file's SHA-256 as lower-case hex; empty when it cannot be read.
std::string file_sha256(const std::string& path);

}  // namespace tarn
