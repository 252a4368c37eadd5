// The descriptor cache file. An input whose first byte is odd is taken as a
// payload behind a valid header, so that the search gets past the checksum
// into the payload's reader; any other input is taken as a whole file.
#include "fuzz_check.h"
#include "recognition/encodings_file.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QIODevice>

#include <cstring>

using namespace tarn;

namespace {

QByteArray with_header(const QByteArray& payload) {
    QByteArray file("TARNFACE");
    QDataStream header(&file, QIODevice::Append);
    header << quint32(1) << static_cast<quint64>(payload.size());
    file += QCryptographicHash::hash(payload, QCryptographicHash::Sha256);
    return file + payload;
}

// Bit for bit: a file may hold NaN, which equals nothing.
bool same(const std::vector<SpeakerEncoding>& a, const std::vector<SpeakerEncoding>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].bubble_uid != b[i].bubble_uid || a[i].name != b[i].name || a[i].event_id != b[i].event_id ||
            a[i].encodings.size() != b[i].encodings.size()) {
            return false;
        }
        for (std::size_t k = 0; k < a[i].encodings.size(); ++k) {
            if (std::memcmp(a[i].encodings[k].data(), b[i].encodings[k].data(), sizeof(Descriptor)) != 0) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const QByteArray rest(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
    const QByteArray file = (data[0] & 1) ? with_header(rest) : rest;
    const auto speakers = decode_encodings_file(file);
    if (!speakers) return 0;
    const auto again = decode_encodings_file(encode_encodings_file(*speakers));
    FUZZ_CHECK(again);
    FUZZ_CHECK(same(*again, *speakers));
    return 0;
}
