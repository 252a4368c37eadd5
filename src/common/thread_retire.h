#pragma once
#include <QThread>

#include <memory>

namespace tarn {

// Hands a thread over to end by itself and returns at once: the object is
// deleted on its own thread's owner (the GUI thread) once the thread has
// ended, never before. The caller has asked it to stop, or it ends on its
// own, and has disconnected whatever must not hear from it any more.
void retire_thread(std::unique_ptr<QThread> thread);

// Handed-over threads that are still running; at process end these must not
// see the program's global state torn down under them.
int retired_threads_running();

}  // namespace tarn
