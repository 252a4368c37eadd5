#include "error_report.h"

#include "system_calls.h"

#include <cstdio>
#include <string>
#include <typeinfo>

namespace tarn {

namespace {

// The exception being handled, when it is a std::exception (a handler that
// caught everything passes none).
const std::exception* handled_exception() {
    const std::exception_ptr current = std::current_exception();
    if (!current) return nullptr;
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return &e;  // lives on: `current` and the outer handler hold it
    } catch (...) {
    }
    return nullptr;
}

}  // namespace

void report_escaped_error(const char* where, const std::exception* error) {
    const std::exception* known = error ? error : handled_exception();
    std::vector<std::string> frames;
    if (known) frames = throw_trace(dynamic_cast<const void*>(known), typeid(*known));
    const bool thrown_at = !frames.empty();
    if (!thrown_at) frames = call_trace(1);
    std::fprintf(stderr, "Traceback (%s):\n", where);
    for (const std::string& frame : frames) std::fprintf(stderr, "  %s\n", frame.c_str());
    if (!thrown_at) std::fprintf(stderr, "  (where it was caught: the place of the throw is not known)\n");
    if (known) {
        std::fprintf(stderr, "%s: %s\n", readable_type_name(typeid(*known).name()).c_str(), known->what());
    } else {
        std::fprintf(stderr, "unknown exception\n");
    }
    std::fflush(stderr);
}

}  // namespace tarn
