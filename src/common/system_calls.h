#pragma once
// The few calls that differ between operating systems. Each family has its
// own implementation file: system_calls_posix.cpp (Linux, macOS) and
// system_calls_win.cpp (Windows).
#include <string>
#include <typeinfo>
#include <vector>

namespace tarn {

// The absolute path of the running program's executable; "" when the system
// does not tell.
std::string executable_path();

// The calling thread's stack, innermost first, one readable frame per entry;
// the first `skip` frames (the caller's own) are left out.
std::vector<std::string> call_trace(int skip);

// The stack where the exception object at `object` (its most derived
// address) of the given type was thrown, innermost first; empty where the
// system does not record throws or this one was not recorded.
std::vector<std::string> throw_trace(const void* object, const std::type_info& type);

// Keeps the linear-algebra library's work on the thread that asks for it.
// The program runs its own threads on every core already; the library's
// thread pool would only compete with them, and its threads are joined at
// process end even while one of ours still computes.
void use_caller_thread_for_linear_algebra();

// Hands memory that the allocator keeps free back to the system. Encoding a
// programme's photos on short-lived threads leaves tens of megabytes free in
// their allocation arenas; over a day of programme changes that would look
// like a leak.
void release_free_memory();

// A type name as the compiler's type information gives it, made readable.
std::string readable_type_name(const char* name);

}  // namespace tarn
