#pragma once
#include <string>

namespace tarn {

// Writes one diagnostic line to standard output. Lines from several threads
// never interleave.
void console_line(const std::string& line);
// Writes text without a line break, for a line finished later.
void console_text(const std::string& text);

}  // namespace tarn
