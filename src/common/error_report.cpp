#include "common/error_report.h"

#include "common/system_calls.h"

#include <cstdio>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

namespace tarn {

namespace {

void write_report(const char* where, const std::exception* known, const std::vector<std::string>& here) {
    std::vector<std::string> frames;
    if (known) frames = throw_trace(dynamic_cast<const void*>(known), typeid(*known));
    const bool thrown_at = !frames.empty();
    if (!thrown_at) frames = here;
    std::fprintf(stderr, "Traceback (%s):\n", where);
    for (const std::string& frame : frames) std::fprintf(stderr, "  %s\n", frame.c_str());
    if (!thrown_at) std::fprintf(stderr, "  (where it was caught: the place of the throw is not known)\n");
    if (known) {
        std::fprintf(stderr, "%s: %s\n", readable_type_name(typeid(*known).name()).c_str(), known->what());
    } else {
        std::fprintf(stderr, "unknown exception\n");
    }
}

}  // namespace

void report_escaped_error(const char* where, const std::exception* error) {
    // Called from catch handlers: nothing may leave it, not even a failed
    // allocation while the report is written.
    try {
        const std::vector<std::string> here = call_trace(1);
        const std::exception_ptr current = error ? nullptr : std::current_exception();
        if (error || !current) {
            write_report(where, error, here);
        } else {
            // Reported inside the handler: where the runtime hands out a copy
            // of the exception, it lives only as long as this handler.
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) { write_report(where, &e, here); } catch (...) {
                write_report(where, nullptr, here);
            }
        }
    } catch (...) { std::fprintf(stderr, "Traceback (%s): the report itself failed\n", where); }
    std::fflush(stderr);
}

}  // namespace tarn
