#include "common/system_calls.h"

#include <windows.h>
// dbghelp.h needs windows.h first.
#include <dbghelp.h>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>

namespace tarn {

std::string executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    // The narrow form in the system's code page: the paths built from it go
    // to narrow file APIs (std::ifstream, dlib), which read that code page.
    try {
        return std::filesystem::path(path).string();
    } catch (const std::exception&) { return {}; }
}

std::vector<std::string> call_trace(int skip) {
    // The symbol handler is neither thread-safe nor cheap to set up.
    static std::mutex mutex;
    static bool symbols_ready = false;
    std::lock_guard<std::mutex> lock(mutex);
    const HANDLE process = GetCurrentProcess();
    if (!symbols_ready) {
        SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
        symbols_ready = SymInitialize(process, nullptr, TRUE) != FALSE;
    }
    void* frames[64];
    const USHORT count = CaptureStackBackTrace(static_cast<DWORD>(skip + 1), 64, frames, nullptr);
    alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + MAX_SYM_NAME];
    std::vector<std::string> lines;
    for (USHORT i = 0; i < count; ++i) {
        char address[32];
        std::snprintf(address, sizeof(address), "0x%llx",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[i])));
        auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
        symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
        symbol->MaxNameLen = MAX_SYM_NAME;
        DWORD64 offset = 0;
        if (symbols_ready && SymFromAddr(process, reinterpret_cast<DWORD64>(frames[i]), &offset, symbol)) {
            lines.push_back(std::string(symbol->Name) + " [" + address + "]");
        } else {
            lines.emplace_back(address);
        }
    }
    return lines;
}

// Throws are not recorded here: the report falls back to where the error was
// caught.
std::vector<std::string> throw_trace(const void*, const std::type_info&) { return {}; }

std::string readable_type_name(const char* name) {
#if defined(__GNUC__)
    int status = 0;
    char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && text ? text : name;
    std::free(text);
    return out;
#else
    return name;  // MSVC's type names are readable already
#endif
}

void use_caller_thread_for_linear_algebra() {}

void release_free_memory() {}

}  // namespace tarn
