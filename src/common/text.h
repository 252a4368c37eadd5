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

// A confidence of 0 to 1 as the window and the log write it: "87%".
inline QString percent_text(double confidence) { return QString::asprintf("%.0f%%", confidence * 100); }

}  // namespace tarn
