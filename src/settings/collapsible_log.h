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
// lines it received (a conference day has a few thousand).
class CollapsibleLog : public QWidget {
    Q_OBJECT
public:
    static constexpr int MAX_PLAIN_LINES = 50000;

    explicit CollapsibleLog(QWidget* parent = nullptr);

    void set_log(const QString& html, const QString& last_msg = {}, const QString& plain_line = {});
    void _toggle();
    QString _get_log_text() const;
    void _export_log();
    void _send_log();

    // The mail URL for an export text (public for its encoding rules).
    static QUrl mail_url(const QString& export_text, const QDateTime& now);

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

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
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
