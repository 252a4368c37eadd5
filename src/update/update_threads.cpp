/*
 * Runs one update download per UpdateDownloadThread object and lets owners drop a thread without
 * blocking: the deleter cancels and retires it, and the destructor cancels and then waits. A
 * static slot shared by every object makes downloads run one at a time. Each outcome is reported
 * through the done or failed signal.
 */
#include "update/update_threads.h"

#include "common/error_report.h"
#include "common/thread_retire.h"
#include "update/release_signature.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarn {

UpdateThread::UpdateThread(QObject* parent) : QThread(parent) { release_at_thread_end(this); }

void UpdateThread::end_thread() {
    // Waits for run to return before acquire_thread_end, pairing with release_at_thread_end in the
    // constructor.
    wait();
    acquire_thread_end(this);
}

void RetireUpdateThread::operator()(UpdateThread* thread) const {
    if (!thread) return;
    // Cancelled first so that the transfer ends soon instead of the retired thread finishing the
    // whole download.
    thread->cancel();
    retire_thread(std::unique_ptr<QThread>(thread));
}

UpdateDownloadThread::UpdateDownloadThread(UpdateInfo update, UpdateEnvironment env, QObject* parent)
    : UpdateThread(parent),
      url(QString::fromStdString(update.download_url)),
      update_(std::move(update)),
      env_(std::move(env)) {}

UpdateDownloadThread::~UpdateDownloadThread() {
    // Cancelling before end_thread's wait keeps destruction from waiting for a full download.
    cancel();
    end_thread();
}

void UpdateDownloadThread::run() {
    // A download that was let go of may still be ending; the next one waits
    // for it rather than running beside it.
    static std::mutex slot_mutex;
    static std::condition_variable slot_free;
    static bool slot_taken = false;
    {
        std::unique_lock<std::mutex> lock(slot_mutex);
        while (slot_taken) {
            if (is_cancelled()) {
                lock.unlock();
                emit failed("cancelled");
                return;
            }
            // Cancelling only sets a flag and notifies nobody, so the wait wakes every 100 ms to
            // check it.
            slot_free.wait_for(lock, std::chrono::milliseconds(100));
        }
        slot_taken = true;
    }
    // Its destructor frees the slot on every way out of run, including an exception, and wakes all
    // waiting downloads.
    struct Slot {
        ~Slot() {
            {
                std::lock_guard<std::mutex> lock(slot_mutex);
                slot_taken = false;
            }
            slot_free.notify_all();
        }
    } slot;
    const Result<void> ran = run_guarded("UpdateDownloadThread", [this] {
        // A failed download is told in the operator's words where there are
        // such; what is no std::exception is a fault, reported as such.
        try {
            const std::string path = download_update(
                update_, [this](int percent) { emit progress(percent); }, env_, cancel_flag());
            emit done(QString::fromStdString(path));
        } catch (const DigestMismatch&) {
            emit failed(QString::fromUtf8("Die Datei stimmt nicht mit der Prüfsumme der Veröffentlichung überein"));
        } catch (const SignatureError&) {
            emit failed(QString::fromUtf8("Die Veröffentlichung trägt keine gültige Signatur des Herstellers"));
        } catch (const std::exception& e) { emit failed(QString::fromStdString(e.what())); }
    });
    if (!ran) emit failed(QString::fromStdString(ran.error()));
}

}  // namespace tarn
