/*
 * A log panel with a clickable bar that expands a scrollable rich-text view. It keeps a capped
 * plain-text copy of the lines for exporting, and offers saving the log, requesting a timeline
 * export and mailing the log. The window feeds it through set_log. When timeline_lines is set, it
 * supplies the timeline summary lines that are appended to the saved file and to the mail.
 * choose_save_path and open_url are function members, set here to the Qt file dialog and desktop
 * services, so they can be replaced.
 */
#include "settings/collapsible_log.h"

#include "common/file_io.h"
#include "common/platform_info.h"
#include "common/text.h"
#include "ui/theme.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace tarn {

namespace {

// Percent-encodes everything except unreserved characters and the slash, so line breaks and
// non-ASCII text become %XX sequences fit for a mailto query.
QString encode(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text, "/")); }

}  // namespace

CollapsibleLog::CollapsibleLog(QWidget* parent) : QWidget(parent) {
    choose_save_path = [](QWidget* parent, const QString& title, const QString& proposed, const QString& filter) {
        return QFileDialog::getSaveFileName(parent, title, proposed, filter);
    };
    open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    bar_ = new QWidget(this);
    bar_->setObjectName("logBar");
    bar_->setAttribute(Qt::WA_StyledBackground, true);
    bar_->setCursor(Qt::PointingHandCursor);
    auto* bar_row = new QHBoxLayout(bar_);
    bar_row->setContentsMargins(14, 9, 14, 9);
    arrow_ = new QLabel(QString::fromUtf8("\u25B8"), bar_);
    set_classes(arrow_, "small");
    auto* caption = new QLabel("LOG", bar_);
    set_classes(caption, "caption");
    summary_ = new QLabel(bar_);
    summary_->setTextFormat(Qt::PlainText);  // messages carry names and service answers
    set_classes(summary_, "note");
    bar_row->addWidget(arrow_);
    bar_row->addWidget(caption);
    bar_row->addStretch(1);
    bar_row->addWidget(summary_);
    // The bar's own mouse presses reach eventFilter, which makes the whole bar one toggle.
    bar_->installEventFilter(this);
    outer->addWidget(bar_);

    body_ = new QWidget(this);
    body_->setObjectName("logBody");
    body_->setAttribute(Qt::WA_StyledBackground, true);
    auto* body_layout = new QVBoxLayout(body_);
    body_layout->setContentsMargins(14, 8, 14, 12);
    body_layout->setSpacing(6);
    scroll_ = new QScrollArea(body_);
    scroll_->setWidgetResizable(true);
    scroll_->setMaximumHeight(180);
    scroll_->setFrameShape(QFrame::NoFrame);
    set_classes(scroll_, "log");
    // Each set_log replaces this text whole with the window's HTML, which is why the label is rich
    // text while the summary is plain.
    text_ = new QLabel(QString::fromUtf8("Bereit."));
    text_->setTextFormat(Qt::RichText);
    text_->setWordWrap(true);
    text_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    set_classes(text_, "log-text");
    scroll_->setWidget(text_);
    body_layout->addWidget(scroll_);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    buttons->setAlignment(Qt::AlignLeft);
    auto* export_button = new QPushButton("Export", body_);
    export_button->setToolTip("Log als Textdatei speichern");
    auto* timeline_button = new QPushButton("Zeitleiste exportieren", body_);
    timeline_button->setObjectName("exportTimeline");
    timeline_button->setToolTip("Zeitleiste als CSV-Tabelle und Kapitelliste speichern");
    auto* send_button = new QPushButton("Log an tarn senden", body_);
    send_button->setToolTip(QString("Log per E-Mail an %1 senden").arg(SUPPORT_MAIL_ADDRESS));
    for (auto* b : {export_button, timeline_button, send_button}) {
        set_classes(b, "log-button");
        buttons->addWidget(b);
    }
    connect(export_button, &QPushButton::clicked, this, &CollapsibleLog::_export_log);
    connect(timeline_button, &QPushButton::clicked, this, &CollapsibleLog::export_timeline_requested);
    connect(send_button, &QPushButton::clicked, this, &CollapsibleLog::_send_log);
    body_layout->addLayout(buttons);
    // Starts collapsed, matching expanded_ and the right-pointing arrow.
    body_->hide();
    outer->addWidget(body_);
}

bool CollapsibleLog::eventFilter(QObject* watched, QEvent* event) {
    // The press is consumed here; every other event on the bar, or on anything else, goes to the
    // default handling.
    if (watched == bar_ && event->type() == QEvent::MouseButtonPress) {
        _toggle();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void CollapsibleLog::set_log(const QString& html, const QString& last_msg, const QString& plain_line) {
    text_->setText(html);
    if (!plain_line.isEmpty()) {
        lines_.append(plain_line);
        // A camera that stays gone for hours repeats its lines every second;
        // the newest lines matter most, in memory and in the export.
        if (lines_.size() > MAX_PLAIN_LINES) lines_.remove(0, lines_.size() - MAX_PLAIN_LINES * 9 / 10);
    }
    // The summary is only refreshed while collapsed, and _toggle does not refresh it. After
    // collapsing, it still shows the message from before the panel was expanded.
    if (!expanded_) {
        summary_->setText(first_characters(last_msg, 45));
    } else {
        // The scroll is deferred so it runs after the new text has been laid out; reading the
        // maximum at once would use the old height.
        QTimer::singleShot(10, this,
                           [this] { scroll_->verticalScrollBar()->setValue(scroll_->verticalScrollBar()->maximum()); });
    }
}

void CollapsibleLog::_toggle() {
    expanded_ = !expanded_;
    body_->setVisible(expanded_);
    arrow_->setText(QString::fromUtf8(expanded_ ? "\u25BE" : "\u25B8"));
}

QString CollapsibleLog::log_part() const {
    const SystemInfo sys = system_info();
    QStringList out = {QString::fromUtf8("tarn Speaker Detection \u2014 Log Export"),
                       "Datum: " + QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss"),
                       QString("System: %1 %2 (%3)").arg(sys.system, sys.version, sys.machine), QString(60, '='),
                       QString()};
    out += lines_;
    // The extra empty string keeps the join ending in a blank line after the rule even when no
    // line was logged.
    if (lines_.isEmpty()) out.append(QString());
    return out.join('\n');
}

QString CollapsibleLog::timeline_section(const QStringList& lines) {
    // An empty section tells the caller to add no separator.
    if (lines.isEmpty()) return {};
    return QString::fromUtf8("Zeitleiste \u2014 letzte Eintr\u00e4ge\n") + lines.join('\n');
}

QString CollapsibleLog::_get_log_text() const {
    const QString section = timeline_section(timeline_lines ? timeline_lines() : QStringList());
    return section.isEmpty() ? log_part() : log_part() + "\n\n" + section;
}

void CollapsibleLog::_export_log() {
    const QString stamp = QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss");
    const QString proposed = QDir::home().filePath("tarn_log_" + stamp + ".txt");
    const QString path = choose_save_path(this, "Log exportieren", proposed, "Text (*.txt)");
    if (path.isEmpty()) return;
    QString text = _get_log_text();
#if defined(_WIN32)
    // On Windows, the saved file uses CRLF line endings; the log text itself keeps plain newlines.
    text.replace("\n", "\r\n");
#endif
    // The operator asked for the file and may rely on it: a full disk or a
    // read-only folder is said at once, and an old file stays whole.
    if (const Result<void> written = write_file_atomically(path, text.toUtf8().toStdString()); !written) {
        show_export_failure("Log exportieren", "Der Log konnte nicht gespeichert werden.",
                            QString::fromStdString(written.error()));
    }
}

void CollapsibleLog::show_export_failure(const QString& title, const QString& message, const QString& reason) {
    QMessageBox box(QMessageBox::Warning, title, message + "\n\n" + reason, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// The length limit is checked on the encoded body. When it is over 1800 characters, the export is
// cut to its first 1500 characters before encoding and a note is added. The timeline tail is never
// shortened, so the result can still be longer than 1800.
QUrl CollapsibleLog::mail_url(const QString& export_text, const QDateTime& now, const QString& tail) {
    const QString subject =
        encode(QString::fromUtf8("tarn Speaker Detection \u2014 Log ") + now.toString("yyyy-MM-dd HH:mm"));
    const QString after = tail.isEmpty() ? QString() : "\n\n" + tail;
    QString body = encode(export_text + after);
    if (body.size() > 1800) {
        body =
            encode(first_characters(export_text, 1500) +
                   QString::fromUtf8("\n\n[... Log gekürzt \u2014 bitte vollständigen Log per 'Export' anhängen ...]") +
                   after);
    }
    // The encoded parts are pure ASCII, so toLatin1 loses nothing, and StrictMode parses them
    // exactly as encoded.
    return QUrl::fromEncoded(
        QString("mailto:%1?subject=%2&body=%3").arg(SUPPORT_MAIL_ADDRESS, subject, body).toLatin1(), QUrl::StrictMode);
}

void CollapsibleLog::_send_log() {
    const QStringList lines = timeline_lines ? timeline_lines() : QStringList();
    // The mail carries only the newest TIMELINE_LINES_IN_MAIL timeline lines, to keep the body
    // short; the saved file carries them all.
    const QStringList newest = lines.mid(std::max<qsizetype>(0, lines.size() - TIMELINE_LINES_IN_MAIL));
    open_url(mail_url(log_part(), QDateTime::currentDateTime(), timeline_section(newest)));
}

}  // namespace tarn
