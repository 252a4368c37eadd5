#pragma once
#include <string>

namespace tarn {

// Writes one diagnostic line to standard output. Lines from several threads
// never interleave.
void console_line(const std::string& line);

}  // namespace tarn
