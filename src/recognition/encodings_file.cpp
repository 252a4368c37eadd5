/*
 * Packs speaker descriptors into a self-checking byte file and reads them back.
 * encode_encodings_file serialises the speakers with QDataStream, then prefixes the magic, a
 * version, the payload length and the payload's SHA-256. decode_encodings_file checks all four
 * before deserialising, and any mismatch yields nothing.
 */
#include "recognition/encodings_file.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QIODevice>

namespace tarn {

namespace {

const QByteArray CACHE_MAGIC("TARNFACE");
constexpr quint32 CACHE_VERSION = 1;
// Magic 8 bytes, version quint32 4, size quint64 8, SHA-256 digest 32, so the payload starts at
// byte 52.
constexpr int HEADER_SIZE = 8 + 4 + 8 + 32;

QByteArray serialise(const std::vector<SpeakerEncoding>& speakers) {
    QByteArray payload;
    QDataStream out(&payload, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << static_cast<quint32>(speakers.size());
    for (const auto& s : speakers) {
        out << QByteArray::fromStdString(s.bubble_uid) << QByteArray::fromStdString(s.name)
            << QByteArray::fromStdString(s.event_id) << static_cast<quint32>(s.encodings.size());
        for (const auto& d : s.encodings)
            for (double v : d) out << v;
    }
    return payload;
}

std::optional<std::vector<SpeakerEncoding>> deserialise(const QByteArray& payload) {
    QDataStream in(payload);
    in.setVersion(QDataStream::Qt_6_4);
    quint32 count = 0;
    in >> count;
    std::vector<SpeakerEncoding> speakers;
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        QByteArray uid, name, key;
        quint32 n = 0;
        in >> uid >> name >> key >> n;
        // Caps each speaker's descriptor count by what the whole payload could hold at 8 bytes per
        // value, so a corrupt count cannot force a huge resize.
        if (in.status() != QDataStream::Ok || n > static_cast<quint32>(payload.size() / (8 * DESCRIPTOR_SIZE))) break;
        SpeakerEncoding s{uid.toStdString(), name.toStdString(), key.toStdString(), {}};
        s.encodings.resize(n);
        for (auto& d : s.encodings)
            for (double& v : d) in >> v;
        speakers.push_back(std::move(s));
    }
    // A short read, trailing bytes or a loop cut off early all reject the payload rather than
    // return a partial list.
    if (in.status() != QDataStream::Ok || !in.atEnd() || speakers.size() != count) return std::nullopt;
    return speakers;
}

}  // namespace

QByteArray encode_encodings_file(const std::vector<SpeakerEncoding>& speakers) {
    const QByteArray payload = serialise(speakers);
    QByteArray file = CACHE_MAGIC;
    QDataStream header(&file, QIODevice::Append);
    header << CACHE_VERSION << static_cast<quint64>(payload.size());
    file += QCryptographicHash::hash(payload, QCryptographicHash::Sha256);
    file += payload;
    return file;
}

std::optional<std::vector<SpeakerEncoding>> decode_encodings_file(const QByteArray& bytes) {
    if (bytes.size() < HEADER_SIZE || !bytes.startsWith(CACHE_MAGIC)) return std::nullopt;
    // Reads the 12 bytes after the magic with QDataStream's default big-endian order, the same
    // order encode_encodings_file appended them in.
    QDataStream header(bytes.mid(8, 12));
    quint32 version = 0;
    quint64 size = 0;
    header >> version >> size;
    const QByteArray payload = bytes.mid(HEADER_SIZE);
    if (version != CACHE_VERSION || size != static_cast<quint64>(payload.size()) ||
        QCryptographicHash::hash(payload, QCryptographicHash::Sha256) != bytes.mid(20, 32)) {
        return std::nullopt;
    }
    return deserialise(payload);
}

}  // namespace tarn
