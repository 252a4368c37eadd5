// The signed sums of a release: read as sha256sum writes them, and taken
// only with the release key's signature of their very bytes.
#include "update/release_signature.h"
#include "update_fixtures.h"

#include <gtest/gtest.h>

using namespace tarn;

namespace {

// Sixty-four hex characters make one SHA-256 in hex. Every digest below is this long, and a
// shorter, longer or non-hex one is refused.
const std::string A(64, 'a');
// Mixes upper and lower case hex so the test can show that a parsed digest comes back in lower
// case.
const std::string B = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789ABCDEF";

}  // namespace

TEST(ReleaseSums, ReadAsSha256sumWritesThem) {
    // Four forms sha256sum writes are used: two spaces for text mode, a space and '*' for binary
    // mode, a CRLF line end and a blank line. The last line has no newline and names a path inside
    // an archive with a space in it.
    const ReleaseSums sums = parse_release_sums(A + "  tarn_1.8.0_amd64.deb\n" + B + " *tarn-1.8.0-Windows.zip\r\n\n" +
                                                A + "  tarn-1.8.0-Windows.zip/plugins/platforms/q windows.dll");
    // The blank line yields no entry, so four physical lines give three sums.
    EXPECT_EQ(sums.sha256.size(), 3u);
    EXPECT_EQ(sums.of("tarn_1.8.0_amd64.deb"), A);
    EXPECT_EQ(sums.of("tarn-1.8.0-Windows.zip"), "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")
        << "binary marker taken, hex in lower case";
    EXPECT_EQ(sums.of("tarn-1.8.0-Windows.zip/plugins/platforms/q windows.dll"), A);
    // An unlisted name gives an empty string rather than an error, and empty text gives an empty
    // list.
    EXPECT_EQ(sums.of("missing"), "");
    EXPECT_TRUE(parse_release_sums("").sha256.empty());

    // Each text must throw UpdateError: a single blank separator, a 63-digit digest, a non-hex
    // digit, an empty name, an absolute path, '..', '.', an empty path segment, backslashes, a
    // tab, a name listed twice even with another digest, and sha256sum's escaped form with a
    // leading backslash.
    const std::string refused[] = {
        A + " one blank.deb",
        A.substr(1) + "  short.deb",
        std::string(63, 'a') + "g  not-hex.deb",
        A + "  ",
        A + "  /absolute.deb",
        A + "  pkg.zip/../../escape.dll",
        A + "  pkg.zip/./x.dll",
        A + "  pkg.zip//x.dll",
        A + "  pkg.zip\\\\x.dll",
        A + "  tab\tname.deb",
        A + "  twice.deb\n" + B + "  twice.deb",
        "\\" + A + "  escaped\\nname",
    };
    // SCOPED_TRACE puts the refused text into any failure message.
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parse_release_sums(text), UpdateError);
    }
}

// Sums are taken only when the given public key verifies the signature over exactly these bytes.
// Any change to the text, the signature or the key throws SignatureError.
TEST(ReleaseSignature, OnlyTheReleaseKeysSignatureOfTheVeryBytes) {
    const standin::ReleaseKeyPair& key = test::release_key();
    const standin::ReleaseKeyPair other = standin::ReleaseKeyPair::generate();
    const std::string text = A + "  tarn_1.8.0_amd64.deb\n";
    // The signature covers the trailing newline too, so the text must be passed on byte for byte.
    const std::string signature = key.sign(text);
    EXPECT_EQ(verified_release_sums(text, signature, key.public_hex).of("tarn_1.8.0_amd64.deb"), A);

    std::string flipped = signature;
    // Flipping the lowest bit of one signature character must be enough to make it invalid.
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    // An upper-cased copy of the key shows that the key's hex is read in either case.
    std::string upper = key.public_hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        std::string text, signature, key;
    };
    // Each case breaks one of the three inputs. A signature is accepted only at its exact length,
    // and an empty, short or non-hex key is refused like a wrong one.
    const Case cases[] = {
        {"another key's signature", text, other.sign(text), key.public_hex},
        {"checked against another key", text, signature, other.public_hex},
        {"one more line", text + B + "  qt.conf\n", signature, key.public_hex},
        {"one bit of the signature", text, flipped, key.public_hex},
        {"a cut signature", text, signature.substr(0, 63), key.public_hex},
        {"a longer signature", text, signature + "x", key.public_hex},
        {"no signature", text, "", key.public_hex},
        {"no key built in", text, signature, ""},
        {"a key too short", text, signature, key.public_hex.substr(2)},
        {"a key that is not hex", text, signature, std::string(64, 'z')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(verified_release_sums(c.text, c.signature, c.key), SignatureError);
    }
    EXPECT_NO_THROW(verified_release_sums(text, signature, upper)) << "hex of either case";
    // A good signature is not enough on its own: the verified text is still parsed, so signed text
    // that is not a list of sums throws UpdateError.
    EXPECT_THROW(verified_release_sums("not sums\n", key.sign("not sums\n"), key.public_hex), UpdateError)
        << "a signed text must still be a list of sums";
}
