// Built into every program of a ThreadSanitizer build with clang only.
// QProcess starts its children with a vfork-style clone (CLONE_VM |
// CLONE_VFORK): the child runs on the parent's memory, thread state
// included, until it executes the program. clang 14's runtime intercepts
// clone and sets up its per-thread state for the child, in the memory the
// parent shares, so that the parent, once resumed, fails the runtime's own
// check and the process dies. Such a child runs no instrumented code and
// ends in exec, so it is started past the interceptor; every other clone
// still goes through it. This definition takes the place of the runtime's
// weak one.
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

extern "C" int __interceptor_clone(int (*fn)(void*), void* stack, int flags, void* arg, int* parent_tid, void* tls,
                                   pid_t* child_tid);

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
    va_list rest;
    va_start(rest, arg);
    int* parent_tid = va_arg(rest, int*);
    void* tls = va_arg(rest, void*);
    pid_t* child_tid = va_arg(rest, pid_t*);
    va_end(rest);
    if (flags & CLONE_VM) {
        using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
        static const auto libc_clone = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
        return libc_clone(fn, stack, flags, arg, parent_tid, tls, child_tid);
    }
    return __interceptor_clone(fn, stack, flags, arg, parent_tid, tls, child_tid);
}
