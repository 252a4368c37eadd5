#pragma once
#include <QString>

namespace tarn {

// The first `count` characters (code points) of a text: a cut never splits a
// surrogate pair, which would leave half a character behind.
inline QString first_characters(const QString& text, qsizetype count) {
    qsizetype units = 0;
    for (qsizetype n = 0; n < count && units < text.size(); ++n) {
        const bool pair = text[units].isHighSurrogate() && units + 1 < text.size() && text[units + 1].isLowSurrogate();
        units += pair ? 2 : 1;
    }
    return text.left(units);
}

}  // namespace tarn
