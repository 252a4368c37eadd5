#pragma once
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>

namespace tarn {

#ifndef TARN_SUPPORT_MAIL_ADDRESS
#define TARN_SUPPORT_MAIL_ADDRESS "support@tarn.events"
#endif
inline const QString SUPPORT_MAIL_ADDRESS = TARN_SUPPORT_MAIL_ADDRESS;

// The log at the bottom of the window: a one-line bar, expandable to the
// recent lines with export and mail. It keeps the last MAX_PLAIN_LINES plain
// lines it received (a conference day has a few thousand). The export and the
// mail end with the speaking timeline's last entries when the window gives
// them.
class CollapsibleLog : public QWidget {
    Q_OBJECT
public:
    static constexpr int MAX_PLAIN_LINES = 50000;
    // Of the timeline's lines, the mail carries only the newest: a mail URL
    // must stay short.
    static constexpr int TIMELINE_LINES_IN_MAIL = 5;

    explicit CollapsibleLog(QWidget* parent = nullptr);

    void set_log(const QString& html, const QString& last_msg = {}, const QString& plain_line = {});
    void _toggle();
    QString _get_log_text() const;
    void _export_log();
    void _send_log();

    // The mail URL for an export text (public for its encoding rules); the
    // tail follows the text, and stays when the text is cut.
    static QUrl mail_url(const QString& export_text, const QDateTime& now, const QString& tail = {});

    // A failed export said as the log's own is: a warning box, the reason as
    // plain text.
    void show_export_failure(const QString& title, const QString& message, const QString& reason);

    bool expanded() const { return expanded_; }
    const QStringList& plain_lines() const { return lines_; }
    QLabel* summary() const { return summary_; }
    QLabel* arrow() const { return arrow_; }
    QLabel* log_text() const { return text_; }
    QWidget* body() const { return body_; }
    QWidget* bar() const { return bar_; }
    QScrollArea* scroll() const { return scroll_; }

    // The platform's save dialog and URL handler; tests replace them.
    std::function<QString(QWidget*, const QString& title, const QString& proposed, const QString& filter)>
        choose_save_path;
    std::function<bool(const QUrl&)> open_url;
    // The timeline's last entries, oldest first, one line each; unset or
    // empty adds nothing.
    std::function<QStringList()> timeline_lines;

signals:
    // "Zeitleiste exportieren": the window asks where and writes the files.
    void export_timeline_requested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString log_part() const;
    static QString timeline_section(const QStringList& lines);

    bool expanded_ = false;
    QStringList lines_;
    QWidget* bar_;
    QLabel* arrow_;
    QLabel* summary_;
    QWidget* body_;
    QScrollArea* scroll_;
    QLabel* text_;
};

}  // namespace tarn
