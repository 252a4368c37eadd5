#pragma once
#include "common/job.h"
#include "update/update_threads.h"

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <functional>
#include <string>

namespace tarn {

// Offers an update, downloads it on a thread of its own with a progress bar,
// installs it on another and quits the application so that the new version
// takes over. An update whose release names no SHA-256 digest is refused
// from the start. Closing the dialog while a download runs cancels the
// download; while the installation runs it cannot be closed. Where the
// system's package installer takes over (Linux), the dialog says where the
// verified package lies and the command that installs it.
class UpdateDialog : public QDialog {
    Q_OBJECT
public:
    using Installer = std::function<InstallResult(const std::string& path)>;

    // install defaults to install_update on env's system.
    explicit UpdateDialog(UpdateInfo info, QWidget* parent = nullptr, UpdateEnvironment env = {},
                          Installer install = {});
    ~UpdateDialog() override;

    const UpdateInfo info;

    void _start_download();
    void _on_download_done(const QString& path);
    void _on_download_failed(const QString& error);
    void on_install_finished(const tarn::InstallResult& result);

    QLabel* title_label() const { return title_; }
    QLabel* version_label() const { return current_; }
    QLabel* notes_label() const { return notes_; }  // nullptr without release notes
    QProgressBar* progress_bar() const { return progress_; }
    QLabel* status_label() const { return status_; }
    QPushButton* later_button() const { return later_; }
    QPushButton* install_button() const { return install_; }
    // The download of the latest attempt while it is owned here.
    UpdateDownloadThread* download_thread() const { return download_.get(); }

public slots:
    void reject() override;

private:
    enum class Stage { Offer, Refused, Downloading, DownloadFailed, Installing, Installed, ManualStep, InstallFailed };

    void set_status(const QString& text, bool failure);
    void stop_listening(QThread* thread);

    UpdateEnvironment env_;
    Installer install_update_;
    Stage stage_ = Stage::Offer;
    QLabel* title_;
    QLabel* current_;
    QLabel* notes_ = nullptr;
    QProgressBar* progress_;
    QLabel* status_;
    QPushButton* later_;
    QPushButton* install_;
    UpdateThreadPtr<UpdateDownloadThread> download_;
    // It cannot be cancelled: a dialog that goes lets it end on its own.
    JobHandle install_job_;
};

}  // namespace tarn
