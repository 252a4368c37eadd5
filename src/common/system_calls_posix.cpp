#include "common/system_calls.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <typeinfo>

namespace tarn {

namespace {

constexpr int MAX_FRAMES = 64;

// The most recent throws of the whole process, newest at `next_record - 1`: an
// exception may be rethrown on another thread (std::rethrow_exception) and
// reported there.
struct ThrowRecord {
    const void* object = nullptr;
    const std::type_info* type = nullptr;
    int count = 0;
    void* frames[MAX_FRAMES] = {};
};
constexpr std::size_t RECORDS = 16;
std::mutex records_mutex;
std::array<ThrowRecord, RECORDS> records;
std::size_t next_record = 0;

void record_throw(void* object, const std::type_info* type, void* const* frames, int count) {
    ThrowRecord record;
    record.object = object;
    record.type = type;
    record.count = std::max(0, count);
    std::copy(frames, frames + record.count, record.frames);
    std::lock_guard<std::mutex> lock(records_mutex);
    records[next_record % RECORDS] = record;
    ++next_record;
}

std::string hex(std::uintptr_t value) {
    char text[2 + 2 * sizeof(value) + 1];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// "function (module+0xoffset)": the offset is what addr2line takes with the
// same build. Return addresses are looked up one byte back: a call that
// never returns (a throw) may be the last instruction of its function.
std::string describe_frame(void* return_address) {
    const auto address = reinterpret_cast<std::uintptr_t>(return_address) - 1;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || !info.dli_fname) return hex(address);
    std::string text;
    if (info.dli_sname) text = readable_type_name(info.dli_sname) + " ";
    const char* slash = std::strrchr(info.dli_fname, '/');
    text += std::string("(") + (slash ? slash + 1 : info.dli_fname) + "+" +
            hex(address - reinterpret_cast<std::uintptr_t>(info.dli_fbase)) + ")";
    return text;
}

std::vector<std::string> describe(void* const* frames, int from, int count) {
    std::vector<std::string> lines;
    for (int i = from; i < count; ++i) lines.push_back(describe_frame(frames[i]));
    return lines;
}

}  // namespace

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
    void* frames[MAX_FRAMES];
    const int count = backtrace(frames, MAX_FRAMES);
    // One more frame to skip: this function's own.
    return describe(frames, skip + 1, count);
}

std::vector<std::string> throw_trace(const void* object, const std::type_info& type) {
    ThrowRecord found;
    {
        std::lock_guard<std::mutex> lock(records_mutex);
        for (std::size_t n = 0; n < RECORDS && n < next_record; ++n) {
            const ThrowRecord& record = records[(next_record - 1 - n) % RECORDS];
            // The type guards against an address reused by a throw that was
            // not recorded.
            if (record.object == object && record.type && *record.type == type) {
                found = record;
                break;
            }
        }
    }
    return found.object ? describe(found.frames, 0, found.count) : std::vector<std::string>();
}

std::string readable_type_name(const char* name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && text ? text : name;
    std::free(text);
    return out;
}

void use_caller_thread_for_linear_algebra() {
    // OpenBLAS where it is the BLAS in use; other libraries have no pool.
    using SetThreads = void (*)(int);
    if (auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) set(1);
}

void release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace tarn

// Every throw of this program passes here first, so that an error report
// can show where it was thrown rather than where it was caught. The real
// function is the next one in the lookup order: the C++ runtime's, or a
// sanitizer's wrapper around it.
// Defined as <cxxabi.h> declares it, so that it matches the compiler's own
// idea of the function.
extern "C" void __cxxabiv1::__cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
    using Throw = void (*)(void*, std::type_info*, void (*)(void*));
    static const auto real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
    if (!real) std::abort();
    // The trace starts at the function that threw: the frames of this one
    // (and of a sanitizer's wrapper around backtrace) are left out.
    void* frames[tarn::MAX_FRAMES + 4];
    const int count = backtrace(frames, tarn::MAX_FRAMES + 4);
    void* const thrower = __builtin_return_address(0);
    int first = 0;
    while (first < count && frames[first] != thrower) ++first;
    if (first == count) first = 0;
    tarn::record_throw(object, type, frames + first, std::min(count - first, tarn::MAX_FRAMES));
    real(object, type, destroy);
    std::abort();  // not reached: the real one does not return
}
