#pragma once
// The descriptor cache file's format: "TARNFACE", a version, the payload's
// size and SHA-256, then the payload (Qt's data stream).
#include "recognition/face_engine.h"

#include <QByteArray>

#include <optional>
#include <vector>

namespace tarn {

QByteArray encode_encodings_file(const std::vector<SpeakerEncoding>& speakers);
// Nothing when the bytes are not such a file of this program (damaged,
// truncated, foreign, of another version).
std::optional<std::vector<SpeakerEncoding>> decode_encodings_file(const QByteArray& bytes);

}  // namespace tarn
