// The day's timeline as the window exports it: the chapters' origin asked
// of the operator, the table and the chapter list written beside each other.
#include "app/tarn_speaker_app.h"

#include "session/timeline_export.h"

#include <QDateTimeEdit>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tarn {

namespace {

// Where the chapter list's 00:00:00 lies: the recording's start, which the
// operator knows best; detection's start unless told otherwise.
std::optional<QDateTime> ask_chapter_start(QWidget* parent, const QDateTime& proposed) {
    // A modal dialog on the stack; the widgets below are its children and go with it on return.
    QDialog dialog(parent);
    dialog.setObjectName("chapterStart");
    dialog.setWindowTitle("tarn \u00b7 Zeitleiste exportieren");
    dialog.setMinimumWidth(420);
    dialog.setStyleSheet(QSS());
    set_classes(&dialog, "tinted");
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(24, 22, 24, 22);
    layout->setSpacing(12);
    auto* title = new QLabel("Zeitleiste exportieren", &dialog);
    set_classes(title, "dialog-title");
    layout->addWidget(title);
    auto* hint = new QLabel(QString::fromUtf8("Eine CSV-Tabelle und daneben eine Kapitelliste für Videoplattformen. "
                                              "Die Kapitel zählen ab dem Beginn der Aufzeichnung; vorgegeben ist "
                                              "der Start der Detection."),
                            &dialog);
    hint->setWordWrap(true);
    set_classes(hint, "dialog-hint");
    layout->addWidget(hint);
    // The field starts at the proposed time and is edited by typing, to the second, in the
    // day.month.year format shown.
    auto* start = new QDateTimeEdit(proposed, &dialog);
    start->setObjectName("chapterOrigin");
    start->setDisplayFormat("dd.MM.yyyy HH:mm:ss");
    start->setButtonSymbols(QAbstractSpinBox::NoButtons);
    layout->addWidget(start);
    auto* buttons = new QHBoxLayout;
    auto* cancel = new GradientButton("Abbrechen", "ghost", &dialog);
    auto* confirm = new GradientButton(QString::fromUtf8("Exportieren \u2192"), "primary", &dialog);
    confirm->setObjectName("confirmExport");
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    QObject::connect(confirm, &QPushButton::clicked, &dialog, &QDialog::accept);
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    buttons->addWidget(confirm);
    layout->addLayout(buttons);
    // Cancelling or closing gives no value, and the caller then exports nothing.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return start->dateTime();
}

}  // namespace

void TarnSpeakerApp::export_timeline() {
    const Timeline& timeline = session_->timeline();
    const QDateTime now = QDateTime::currentDateTime();
    // The proposed origin is detection's first start; failing that, the first segment's start, or
    // now when the timeline is empty.
    QDateTime proposed = session_->detection_first_started();
    if (!proposed.isValid()) proposed = timeline.segments().empty() ? now : timeline.segments().front().start;
    const auto origin = ask_chapter_start(this, proposed);
    if (!origin) return;
    // One reading of now, in yyyyMMdd_HHmmss form, names the default file, and the same now is
    // passed to timeline_csv.
    const QString stamp = now.toString("yyyyMMdd_HHmmss");
    const QString path = log_widget->choose_save_path(
        this, "Zeitleiste exportieren", QDir::home().filePath("tarn_zeitleiste_" + stamp + ".csv"), "CSV (*.csv)");
    // An empty path ends the export with nothing written.
    if (path.isEmpty()) return;
    // The chapter list lies beside the table.
    const QFileInfo csv(path);
    // E.g. talk.csv gives talk_kapitel.txt in the same folder; completeBaseName keeps inner dots,
    // so a.b.csv gives a.b_kapitel.txt.
    const QString chapters = csv.dir().filePath(csv.completeBaseName() + "_kapitel.txt");
    // The table is written first; the first failure is shown and ends the export, so a failed
    // table leaves no chapter list, while a failed chapter list leaves the table already written.
    for (const auto& [file, text] : {std::pair{path, timeline_csv(timeline.segments(), now)},
                                     std::pair{chapters, chapter_list(timeline.segments(), *origin)}}) {
        if (const Result<void> written = write_export(file, text); !written) {
            log_widget->show_export_failure("Zeitleiste exportieren", "Die Zeitleiste konnte nicht gespeichert werden.",
                                            QString::fromStdString(written.error()));
            return;
        }
    }
    // Logged only when both files were written.
    _log("Zeitleiste exportiert: " + path, LogLevel::Success);
}

}  // namespace tarn
