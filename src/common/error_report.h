#pragma once
#include "common/result.h"

#include <exception>

namespace tarn {

// Writes an error that escaped a handler or a worker's body to standard
// error, with its kind, its message and the trace of calls from where it was
// thrown (where it was caught when the system does not record throws). Call
// it inside the handler that caught the error; with `error` null it reports
// the error being handled.
void report_escaped_error(const char* where, const std::exception* error);

// The one top-level catch: runs a thread's body (or an event's handler) so
// that nothing escapes it to std::terminate. An exception is reported as
// escaped from `where`, and its message is the failure (`unknown` for one
// that is no std::exception).
template <class Body>
Result<void> run_guarded(const char* where, Body&& body, const char* unknown = "unbekannter Fehler") {
    try {
        body();
        return {};
    } catch (const std::exception& e) {
        report_escaped_error(where, &e);
        return fail(e.what());
    } catch (...) {
        report_escaped_error(where, nullptr);
        return fail(unknown);
    }
}

}  // namespace tarn
