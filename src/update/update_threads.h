#pragma once
// The release check and the download on threads of their own; they report
// only through their signals.
#include "update/installer.h"
#include "update/updater.h"

#include <QMetaType>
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

// One release check per object.
class UpdateCheckThread : public UpdateThread {
    Q_OBJECT
public:
    explicit UpdateCheckThread(UpdateEnvironment env = {}, QObject* parent = nullptr);
    ~UpdateCheckThread() override;

signals:
    void update_available(const tarn::UpdateInfo& info);
    void no_update();

protected:
    void run() override;

private:
    const UpdateEnvironment env_;
};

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

// One installation per object, off the GUI thread: extraction and the
// signature checks take minutes at worst. It cannot be cancelled; an owner
// that lets go of it leaves it to end on its own.
class UpdateInstallThread : public UpdateThread {
    Q_OBJECT
public:
    using Installer = std::function<InstallResult(const std::string& path)>;
    UpdateInstallThread(QString path, Installer install, QObject* parent = nullptr);
    ~UpdateInstallThread() override;

signals:
    void installed(const tarn::InstallResult& result);

protected:
    void run() override;

private:
    const QString path_;
    const Installer install_;
};

}  // namespace tarn

Q_DECLARE_METATYPE(tarn::UpdateInfo)
Q_DECLARE_METATYPE(tarn::InstallResult)
