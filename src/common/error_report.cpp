#include "error_report.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <typeinfo>

namespace tarn {

namespace {

std::string demangle(const char* name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && text ? text : name;
    std::free(text);
    return out;
}

}  // namespace

void report_escaped_error(const char* where, const std::exception* error) {
    std::fprintf(stderr, "Traceback (%s):\n", where);
    void* frames[64];
    const int count = backtrace(frames, 64);
    char** symbols = backtrace_symbols(frames, count);
    for (int i = 1; i < count && symbols; ++i) std::fprintf(stderr, "  %s\n", symbols[i]);
    std::free(symbols);
    if (error) {
        std::fprintf(stderr, "%s: %s\n", demangle(typeid(*error).name()).c_str(), error->what());
    } else {
        std::fprintf(stderr, "unknown exception\n");
    }
    std::fflush(stderr);
}

}  // namespace tarn
