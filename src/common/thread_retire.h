#pragma once
#include "common/handover.h"

#include <QThread>

#include <memory>

namespace tarn {

// Hands a thread over to end by itself and returns at once: the object is
// deleted on its own thread's owner (the GUI thread) once the thread has
// ended, never before. The caller has asked it to stop, or it ends on its
// own, and has disconnected whatever must not hear from it any more. The
// thread released its end (release_at_thread_end). The one registry of such
// threads: those still running when the application object goes are
// waited for then, 2 s at most in all.
void retire_thread(std::unique_ptr<QThread> thread);

// A thread's end as a hand-over that ThreadSanitizer sees: Qt says that a
// thread has ended (wait(), isFinished(), finished()) through locks the
// detector does not know, so whatever reads or destroys what the thread
// wrote would look like a race. The thread releases itself as the last
// thing it does: called once, before the thread starts. Every thread object
// of the program does this (the job helper for its threads, the QThread
// subclasses in their constructors). It is a connection to finished(): an
// owner that lets go of a thread disconnects its own receivers only.
void release_at_thread_end(QThread* thread);

// After the thread is known to have ended, before anything it wrote is read
// or destroyed (the destructor of a QThread subclass, after its wait()).
inline void acquire_thread_end(const QThread* thread) { handover_acquire(thread); }

// Handed-over threads that are still running; at process end these must not
// see the program's global state torn down under them.
int retired_threads_running();

}  // namespace tarn
