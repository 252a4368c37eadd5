#pragma once
// The download on a thread of its own, with its progress; it reports only
// through its signals. (The check and the installation are one-shot jobs.)
#include "update/installer.h"
#include "update/updater.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

namespace tarn {

// Each reports on the object's own (the GUI) thread what carries a payload
// of our own types (post_to); plain Qt values go as queued signals.
class UpdateThread : public QThread {
    Q_OBJECT
public:
    explicit UpdateThread(QObject* parent = nullptr);

    // Asks the running transfer to end; it does within about 100 ms.
    void cancel() { cancelled_ = true; }
    bool is_cancelled() const { return cancelled_; }

protected:
    std::function<bool()> cancel_flag() const {
        return [this] { return cancelled_.load(); };
    }
    // The destructors' first step: waits for the thread to end.
    void end_thread();

private:
    std::atomic<bool> cancelled_{false};
};

// Lets go of a thread without holding its owner up: cancels it and retires
// it (retire_thread), so that it is deleted once it has ended. The deleter
// of an owner's pointer.
struct RetireUpdateThread {
    void operator()(UpdateThread* thread) const;
};
template <typename T>
using UpdateThreadPtr = std::unique_ptr<T, RetireUpdateThread>;

// One download per object. Downloads of all objects run one at a time.
class UpdateDownloadThread : public UpdateThread {
    Q_OBJECT
public:
    explicit UpdateDownloadThread(UpdateInfo update, UpdateEnvironment env = {}, QObject* parent = nullptr);
    ~UpdateDownloadThread() override;

    const QString url;

signals:
    void progress(int percent);
    void done(const QString& path);
    void failed(const QString& error);

protected:
    void run() override;

private:
    const UpdateInfo update_;
    const UpdateEnvironment env_;
};

}  // namespace tarn
