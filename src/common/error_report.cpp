#include "error_report.h"

#include "system_calls.h"

#include <cstdio>
#include <string>
#include <typeinfo>

namespace tarn {

void report_escaped_error(const char* where, const std::exception* error) {
    std::fprintf(stderr, "Traceback (%s):\n", where);
    for (const std::string& frame : call_trace(1)) std::fprintf(stderr, "  %s\n", frame.c_str());
    if (error) {
        std::fprintf(stderr, "%s: %s\n", readable_type_name(typeid(*error).name()).c_str(), error->what());
    } else {
        std::fprintf(stderr, "unknown exception\n");
    }
    std::fflush(stderr);
}

}  // namespace tarn
