#pragma once
#include <exception>

namespace tarn {

// Writes an error that escaped a handler or a worker's body to standard
// error, with its kind, its message and the trace of calls.
void report_escaped_error(const char* where, const std::exception* error);

}  // namespace tarn
