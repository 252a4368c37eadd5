#pragma once
#include <string>

namespace tarn {

// Writes one diagnostic line to standard output. Lines from several threads
// never interleave. Control characters are left out, so that a name or tag
// from the network can neither break the line nor drive the terminal.
void console_line(const std::string& line);
// Writes text without a line break, for a line finished later.
void console_text(const std::string& text);

// The text without C0 controls, DEL and (UTF-8 encoded) C1 controls.
std::string printable_text(const std::string& text);

}  // namespace tarn
