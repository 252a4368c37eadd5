/*
 * Makes Ed25519 key pairs with libsodium, either random or from a 32-byte seed, signs messages
 * with detached signatures, and builds SHA-256 sums texts. Each public entry point calls
 * start_sodium first, because libsodium must be initialised before any other call. pair_of turns
 * the raw key buffers into the ReleaseKeyPair form: a hex public key and raw secret bytes.
 * demo_release_key hashes a fixed phrase with SHA-256 to get its seed and keeps the resulting pair
 * in a function-local static.
 */
#include "standin/release_signing.h"

#include <sodium.h>

#include <QByteArray>
#include <QCryptographicHash>

#include <stdexcept>

namespace tarn::standin {

namespace {

// sodium_init returns 1 when it was already initialised, and only a negative result means failure,
// so calling it before every operation is harmless.
void start_sodium() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

ReleaseKeyPair pair_of(const unsigned char* pk, const unsigned char* sk) {
    ReleaseKeyPair pair;
    // The 32-byte public key becomes 64 lowercase hex digits.
    pair.public_hex = QByteArray(reinterpret_cast<const char*>(pk), crypto_sign_PUBLICKEYBYTES).toHex().toStdString();
    pair.secret.assign(reinterpret_cast<const char*>(sk), crypto_sign_SECRETKEYBYTES);
    return pair;
}

}  // namespace

ReleaseKeyPair ReleaseKeyPair::generate() {
    start_sodium();
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    return pair_of(pk, sk);
}

ReleaseKeyPair ReleaseKeyPair::from_seed(const std::string& seed) {
    start_sodium();
    // A seed of any other length is rejected rather than padded or cut.
    if (seed.size() != crypto_sign_SEEDBYTES) throw std::invalid_argument("a seed is 32 bytes");
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
    return pair_of(pk, sk);
}

std::string ReleaseKeyPair::sign(const std::string& message) const {
    start_sodium();
    unsigned char signature[crypto_sign_BYTES];
    // The signature-length output is nullptr because a detached Ed25519 signature is always
    // crypto_sign_BYTES (64) long; secret must hold the 64-byte key that generate or from_seed
    // produced.
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(secret.data()));
    return std::string(reinterpret_cast<const char*>(signature), sizeof(signature));
}

const ReleaseKeyPair& demo_release_key() {
    // A SHA-256 digest is exactly 32 bytes, so from_seed's length check passes; the static is
    // built once, even under concurrent first calls.
    static const ReleaseKeyPair pair = ReleaseKeyPair::from_seed(
        QCryptographicHash::hash("tarn-standin demo release key: tests and demos only", QCryptographicHash::Sha256)
            .toStdString());
    return pair;
}

std::string release_sums_text(const std::map<std::string, std::string>& files) {
    std::string text;
    // std::map yields names in sorted order, so the same files always give the same text, for
    // example "<64 hex digits>  a.txt\n" for a file named a.txt.
    for (const auto& [name, bytes] : files) {
        text += QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
                    .toHex()
                    .toStdString() +
                "  " + name + "\n";
    }
    return text;
}

}  // namespace tarn::standin
