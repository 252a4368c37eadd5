#pragma once
#include <exception>

namespace tarn {

// Writes an error that escaped a handler or a worker's body to standard
// error, with its kind, its message and the trace of calls from where it was
// thrown (where it was caught when the system does not record throws). Call
// it inside the handler that caught the error; with `error` null it reports
// the error being handled.
void report_escaped_error(const char* where, const std::exception* error);

// Runs a thread's body so that nothing escapes it to std::terminate: an
// exception is reported as escaped from `where`. False when one escaped.
template <class Body>
bool run_guarded(const char* where, Body&& body) {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        report_escaped_error(where, &e);
    } catch (...) {
        report_escaped_error(where, nullptr);
    }
    return false;
}

}  // namespace tarn
