/*
 * Runs an update through the stages kept in stage_: Offer, then Downloading on an
 * UpdateDownloadThread, then Installing as a background job, ending in Installed, ManualStep or
 * InstallFailed. A failed download goes to DownloadFailed, from which the install button retries.
 * A release that is unsigned or whose digest is not acceptable is set to Refused in the
 * constructor and can only be closed. The stage decides which buttons are enabled and whether
 * reject closes the window, and the download thread's signals are cut off when the dialog is
 * closed mid-download or destroyed.
 */
#include "update/update_dialog.h"

#include "common/version.h"
#include "ui/theme.h"
#include "update/installer.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace tarn {

UpdateDialog::UpdateDialog(UpdateInfo info_, QWidget* parent, UpdateEnvironment env, Installer install)
    : QDialog(parent), info(std::move(info_)), env_(std::move(env)), install_update_(std::move(install)) {
    // The default installer captures the system and version by value, so the job running it later
    // does not reach back into the dialog.
    if (!install_update_) {
        install_update_ = [system = env_.system, version = info.version](const std::string& path) {
            return install_update(path, version, system);
        };
    }
    setWindowTitle(QString::fromUtf8("Update verfügbar"));
    setFixedWidth(480);
    setStyleSheet(QSS());

    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(28, 24, 28, 24);
    col->setSpacing(14);

    title_ = new QLabel("Update auf v" + QString::fromStdString(info.version));
    title_->setTextFormat(Qt::PlainText);
    set_classes(title_, "update-title");
    col->addWidget(title_);
    current_ = new QLabel(QString("Aktuelle Version: v%1").arg(APP_VERSION));
    set_classes(current_, "update-version");
    col->addWidget(current_);

    const QString notes = QString::fromStdString(info.changelog).trimmed();
    if (!notes.isEmpty()) {
        // Release notes come from the network: plain text, never markup.
        notes_ = new QLabel(notes);
        notes_->setTextFormat(Qt::PlainText);
        notes_->setWordWrap(true);
        notes_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        set_classes(notes_, "release-notes");
        auto* scroll = new QScrollArea;
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setMaximumHeight(160);
        scroll->viewport()->setAutoFillBackground(false);
        scroll->setWidget(notes_);
        col->addWidget(scroll);
    }

    progress_ = new QProgressBar;
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(8);
    set_classes(progress_, "download");
    progress_->hide();
    col->addWidget(progress_);

    status_ = new QLabel;
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    set_classes(status_, "update-status");
    // Clears any error state before the label is first shown; it stays hidden until a download
    // starts or the offer is refused.
    set_status("", false);
    status_->hide();
    col->addWidget(status_);

    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addStretch(1);
    later_ = new QPushButton(QString::fromUtf8("Später"));
    later_->setCursor(Qt::PointingHandCursor);
    set_classes(later_, "update-later");
    install_ = new QPushButton("Jetzt aktualisieren");
    install_->setCursor(Qt::PointingHandCursor);
    install_->setDefault(true);
    set_classes(install_, "update-install");
    row->addWidget(later_);
    row->addWidget(install_);
    col->addLayout(row);

    connect(later_, &QPushButton::clicked, this, &UpdateDialog::reject);
    connect(install_, &QPushButton::clicked, this, &UpdateDialog::_start_download);

    // Without the release key's signature nothing proves who made the
    // package; a digest of another kind cannot be checked.
    const QString refusal = !info.is_signed()
                                ? QString::fromUtf8(
                                      "Dieses Update wird nicht installiert: Die Veröffentlichung ist nicht "
                                      "signiert. Bitte manuell aktualisieren.")
                            : !digest_acceptable(info.digest)
                                ? QString::fromUtf8(
                                      "Dieses Update wird nicht installiert: Die Veröffentlichung nennt keine "
                                      "SHA-256-Prüfsumme für das Paket. Bitte manuell aktualisieren.")
                                : QString();
    // A refusal leaves stage_ at Refused, which _start_download never accepts, and turns the later
    // button into the only way out.
    if (!refusal.isEmpty()) {
        stage_ = Stage::Refused;
        install_->setEnabled(false);
        later_->setText(QString::fromUtf8("Schließen"));
        status_->show();
        set_status(refusal, true);
    }
}

// A download still owned here is disconnected first, so the thread, which the deleter only cancels
// and retires, cannot deliver a signal into a destroyed dialog.
UpdateDialog::~UpdateDialog() {
    if (download_) stop_listening(download_.get());
}

// The dialog's own connections only: the thread keeps those that mark its
// end (release_at_thread_end) and retire it.
void UpdateDialog::stop_listening(QThread* thread) {
    // Removes every connection from the thread to the dialog and to the progress bar, whatever the
    // signal.
    disconnect(thread, nullptr, this, nullptr);
    disconnect(thread, nullptr, progress_, nullptr);
}

void UpdateDialog::set_status(const QString& text, bool failure) {
    status_->setText(text);
    set_state(status_, failure ? "error" : "");
}

void UpdateDialog::_start_download() {
    // Ignores repeated clicks and any call in other stages, such as Refused or Installing.
    if (stage_ != Stage::Offer && stage_ != Stage::DownloadFailed) return;
    stage_ = Stage::Downloading;
    install_->setEnabled(false);
    later_->setEnabled(false);
    progress_->show();
    status_->show();
    set_status("Lade Update herunter...", false);
    adjustSize();  // room for the new lines, the notes keep theirs

    // Resetting runs RetireUpdateThread on the earlier thread, which cancels and retires it
    // without waiting, before the new one is made.
    download_.reset();  // an earlier attempt has ended: it reported
    download_.reset(new UpdateDownloadThread(info, env_));
    // The signals are emitted on the worker thread and the receivers live on the GUI thread, so
    // these connections are queued and the slots run on the GUI thread.
    connect(download_.get(), &UpdateDownloadThread::progress, progress_, &QProgressBar::setValue);
    connect(download_.get(), &UpdateDownloadThread::done, this, &UpdateDialog::_on_download_done);
    connect(download_.get(), &UpdateDownloadThread::failed, this, &UpdateDialog::_on_download_failed);
    download_->start();
}

// Both buttons stay disabled for the whole installation, and reject ignores Installing, so the
// window cannot be closed until on_install_finished runs.
void UpdateDialog::_on_download_done(const QString& path) {
    stage_ = Stage::Installing;
    install_->setEnabled(false);
    later_->setEnabled(false);
    set_status("Installiere Update...", false);
    // Extraction and the signature checks run elsewhere; the window stays
    // alive meanwhile, and closing stays blocked until the result is in.
    install_job_ = start_job<InstallResult>(
        this, "UpdateInstall",
        [install = install_update_, path = path.toStdString()](const JobControl&) { return install(path); },
        [this](InstallResult result) { on_install_finished(result); },
        // A fault of the installer (reported) installed nothing.
        [this](const QString&) { on_install_finished(InstallResult{}); });
}

// Installed returns early, keeping the buttons disabled while the application quits after one
// second. The other outcomes fall through to make the status selectable and turn the later button
// into an enabled close button.
void UpdateDialog::on_install_finished(const InstallResult& result) {
    using Outcome = InstallResult::Outcome;
    const QString command = result.command;
    switch (result.outcome) {
        case Outcome::Installed:
            stage_ = Stage::Installed;
            set_status(QString::fromUtf8("Update installiert \u2014 App startet neu..."), false);
            QTimer::singleShot(1000, qApp, &QCoreApplication::quit);
            return;
        case Outcome::ManualStep:
            stage_ = Stage::ManualStep;
            set_status(QString::fromUtf8("Das geprüfte Paket liegt unter %1\nInstallieren im Terminal mit:\n%2")
                           .arg(result.package, command),
                       false);
            break;
        case Outcome::Failed:
            stage_ = Stage::InstallFailed;
            set_status("Installation fehlgeschlagen. Bitte manuell aktualisieren.", true);
            break;
    }
    // The command is there to be copied.
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    later_->setText(QString::fromUtf8("Schließen"));
    later_->setEnabled(true);
    adjustSize();
}

// Re-enables both buttons and relabels install as a retry; _start_download accepts DownloadFailed,
// so a new thread replaces this one.
void UpdateDialog::_on_download_failed(const QString& error) {
    stage_ = Stage::DownloadFailed;
    set_status("Download fehlgeschlagen: " + error, true);
    install_->setText("Erneut versuchen");
    install_->setEnabled(true);
    later_->setEnabled(true);
}

void UpdateDialog::reject() {
    // Escape, the window's close button and the later button all end here, so Installing blocks
    // every way of closing.
    if (stage_ == Stage::Installing) return;
    // A running download is disconnected before the reset cancels and retires it, so its later
    // done or failed signal is never handled.
    if (stage_ == Stage::Downloading && download_) {
        // Its result must never reach this dialog; the thread ends on its own.
        stop_listening(download_.get());
        download_.reset();
    }
    QDialog::reject();
}

}  // namespace tarn
