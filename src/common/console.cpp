#include "console.h"

#include <cstdio>
#include <mutex>

namespace tarn {

namespace {
std::mutex mutex;
}

void console_line(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void console_text(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tarn
