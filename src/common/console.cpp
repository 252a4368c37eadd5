#include "common/console.h"

#include <cstdio>
#include <mutex>

namespace tarn {

namespace {
std::mutex mutex;

void write(const std::string& text, bool line) {
    const std::string clean = printable_text(text);
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(clean.data(), 1, clean.size(), stdout);
    if (line) std::fputc('\n', stdout);
    std::fflush(stdout);
}
}  // namespace

std::string printable_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) continue;
        // U+0080..U+009F: some terminals take U+009B as the start of an
        // escape sequence.
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                ++i;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    return out;
}

void console_line(const std::string& line) { write(line, true); }

void console_text(const std::string& text) { write(text, false); }

}  // namespace tarn
