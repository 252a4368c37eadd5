#include "system_calls.h"

#include <cxxabi.h>
#include <execinfo.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace tarn {

std::string executable_path() {
    std::error_code error;
#if defined(__APPLE__)
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
    path.resize(path.find('\0') == std::string::npos ? path.size() : path.find('\0'));
    const auto resolved = std::filesystem::canonical(path, error);
#else
    const auto resolved = std::filesystem::read_symlink("/proc/self/exe", error);
#endif
    return error ? std::string() : resolved.string();
}

std::vector<std::string> call_trace(int skip) {
    void* frames[64];
    const int count = backtrace(frames, 64);
    char** symbols = backtrace_symbols(frames, count);
    std::vector<std::string> lines;
    // One more frame to skip: this function's own.
    for (int i = skip + 1; i < count && symbols; ++i) lines.emplace_back(symbols[i]);
    std::free(symbols);
    return lines;
}

std::string readable_type_name(const char* name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && text ? text : name;
    std::free(text);
    return out;
}

}  // namespace tarn
