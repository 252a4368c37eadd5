/*
 * Tests the CollapsibleLog panel: a cut summary line while collapsed, an expandable body, a
 * bounded store of plain lines, a text export with a system header, and a mailto link whose body
 * is cut to a fixed size. The dialog, browser and timeline are reached through replaceable members
 * (choose_save_path, open_url, timeline_lines), so each test swaps in a lambda and runs with no
 * user. Modal message boxes are answered by ModalDriver, which records what they show. Timeline
 * entries supplied through timeline_lines are appended to both the export and the mail, and a
 * failed timeline export is shown in the same form as a failed log export.
 */
#include "common/platform_info.h"
#include "session/timeline_export.h"
#include "settings/collapsible_log.h"
#include "support/full_disk.h"
#include "support/modal_driver.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace tarn;
using test::FullDisk;

// set_log takes the rich text for the log label, the source of the summary line, and a plain line
// to store, in that order, as the checks below bear out.
TEST(LogPanel, SummaryLinesAndToggle) {
    CollapsibleLog log;
    EXPECT_EQ(log.log_text()->text(), "Bereit.");
    EXPECT_FALSE(log.expanded());
    log.set_log("<b>a</b>", QString(60, 'x'), "10:00:00 [INFO] " + QString(60, 'x'));
    // A 60-character summary source is cut to 45 characters.
    EXPECT_EQ(log.summary()->text(), QString(45, 'x'));
    log.set_log("<b>b</b>", "nur Anzeige", "");
    // The plain line from the earlier call is stored and this call's empty one is not.
    EXPECT_EQ(log.plain_lines().size(), 1) << "an empty plain line stores nothing";
    EXPECT_EQ(log.log_text()->text(), "<b>b</b>");

    const QString emoji = QString::fromUtf8("\U0001F600");
    // 44 characters plus an emoji (two UTF-16 units) plus y: the cut counts characters, so the
    // emoji is the 45th and is kept whole while y is dropped.
    log.set_log("", QString(44, 'x') + emoji + "y", "");
    EXPECT_EQ(log.summary()->text(), QString(44, 'x') + emoji) << "45 characters, the last one whole";

    // A click on the bar expands the panel and the arrow points down.
    QTest::mouseClick(log.bar(), Qt::LeftButton);
    EXPECT_TRUE(log.expanded());
    EXPECT_EQ(log.arrow()->text(), QString::fromUtf8("\u25BE"));
    log.set_log("c", "neue Nachricht", "10:00:01 [OK] neue Nachricht");
    // While expanded the summary is not updated, so it still shows the text from before the click.
    EXPECT_EQ(log.summary()->text(), QString(44, 'x') + emoji) << "the summary rests while expanded";
    // _toggle collapses again: the body is hidden and the arrow points right.
    log._toggle();
    EXPECT_FALSE(log.body()->isVisibleTo(&log));
    EXPECT_EQ(log.arrow()->text(), QString::fromUtf8("\u25B8"));
}

// One line past the limit forces a trim. The store stays at or under the limit but keeps more than
// half of it, so lines may be dropped in a batch.
TEST(LogPanel, AWholeDayOfRepeatedLinesStaysBounded) {
    CollapsibleLog log;
    const int total = CollapsibleLog::MAX_PLAIN_LINES + 1;
    for (int i = 0; i < total; ++i) log.set_log("", "", QString::number(i));
    const QStringList& lines = log.plain_lines();
    EXPECT_LE(lines.size(), CollapsibleLog::MAX_PLAIN_LINES);
    EXPECT_GT(lines.size(), CollapsibleLog::MAX_PLAIN_LINES / 2);
    EXPECT_EQ(lines.back(), QString::number(total - 1)) << "the newest line is kept";
    // The kept lines are contiguous and in order, so the first kept number equals total minus the
    // count kept.
    EXPECT_EQ(lines.front(), QString::number(total - lines.size())) << "the oldest go, in order";
}

TEST(LogPanel, ExportTextAndFile) {
    CollapsibleLog log;
    const SystemInfo sys = system_info();
    // The header ends with a rule of 60 '=' characters and a line break.
    const QString header_end = QString(60, '=') + "\n";
    QString text = log._get_log_text();
    QStringList lines = text.split('\n');
    EXPECT_EQ(lines[0], QString::fromUtf8("tarn Speaker Detection \u2014 Log Export"));
    EXPECT_TRUE(lines[1].startsWith("Datum: 20"));
    EXPECT_EQ(lines[2], QString("System: %1 %2 (%3)").arg(sys.system, sys.version, sys.machine));
    // With no lines the text ends with the rule followed by one empty line.
    EXPECT_TRUE(text.endsWith(header_end + "\n")) << "no lines: the header alone";

    log.set_log("", "", "12:00:00 [INFO] Bühne gewählt");
    log.set_log("", "", "12:00:01 [WARN] Kein Programm");
    text = log._get_log_text();
    // Stored lines follow the header joined by '\n', with no line break after the last one.
    EXPECT_TRUE(text.endsWith(header_end + "\n12:00:00 [INFO] Bühne gewählt\n12:00:01 [WARN] Kein Programm"));

    QTemporaryDir dir;
    const QString target = QDir(dir.path()).filePath("out.txt");
    QString proposed;
    // The hook stands in for the file dialog and records the proposed path. Title and filter are
    // checked in passing.
    log.choose_save_path = [&](QWidget*, const QString& title, const QString& p, const QString& filter) {
        EXPECT_EQ(title, "Log exportieren");
        EXPECT_EQ(filter, "Text (*.txt)");
        proposed = p;
        return target;
    };
    log._export_log();
    EXPECT_TRUE(QFileInfo(proposed).fileName().startsWith("tarn_log_"));
    // The proposal is a tarn_log_ file in the home directory.
    EXPECT_EQ(QFileInfo(proposed).absolutePath(), QDir::homePath());
    const std::string written = test::read_file(target);
    // The umlauts must appear as UTF-8 bytes.
    EXPECT_NE(written.find("B\xC3\xBChne gew\xC3\xA4hlt"), std::string::npos) << "UTF-8, no BOM";
    // The file opens with the header's first word, so no byte-order mark precedes it.
    EXPECT_EQ(written.rfind("tarn", 0), 0u);

    // An empty path is how a cancelled dialog reports, and no file is written.
    log.choose_save_path = [](QWidget*, const QString&, const QString&, const QString&) { return QString(); };
    QFile::remove(target);
    log._export_log();
    EXPECT_FALSE(QFileInfo::exists(target)) << "a cancelled dialog writes nothing";
}

TEST(LogPanel, AnExportThatCannotBeWrittenIsReportedAndTheOldFileKept) {
    QTemporaryDir dir;
    const QDir d(dir.path());
    test::write_file(d.filePath("old.txt"), "alter Log");
    d.mkdir("folder.txt");
    struct Case {
        const char* name;
        QString target;
        std::function<std::unique_ptr<FullDisk>()> condition;
    };
    const Case cases[] = {
        {"a full disk", d.filePath("old.txt"), [] { return std::make_unique<FullDisk>(64); }},
        {"a folder that does not exist", d.filePath("missing/out.txt"), [] { return nullptr; }},
        {"a folder in place of the file", d.filePath("folder.txt"), [] { return nullptr; }},
    };
    for (const auto& c : cases) {
        CollapsibleLog log;
        log.set_log("", "", "12:00:00 [INFO] " + QString(200, 'x'));
        log.choose_save_path = [&](QWidget*, const QString&, const QString&, const QString&) { return c.target; };
        QString title, shown;
        // Each dialog is accepted so the modal call returns. A message box's title and text are
        // kept for the checks below.
        test::ModalDriver driver([&](QDialog* dialog) {
            if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
                title = box->windowTitle();
                shown = box->text();
                // Plain text, so a path or error that looks like markup is shown as typed.
                EXPECT_EQ(box->textFormat(), Qt::PlainText);
            }
            dialog->accept();
        });
        {
            // The full-disk condition is in force only around the export call.
            const auto condition = c.condition();
            log._export_log();
        }
        EXPECT_EQ(title, "Log exportieren") << c.name;
        // The message is a fixed sentence, an empty line, then the error, which names the target.
        EXPECT_TRUE(shown.startsWith("Der Log konnte nicht gespeichert werden.\n\n"))
            << c.name << ": " << shown.toStdString();
        EXPECT_TRUE(shown.contains(c.target)) << c.name << ": " << shown.toStdString();
    }
    EXPECT_EQ(test::read_file(d.filePath("old.txt")), "alter Log") << "a failed export leaves the old file whole";
    EXPECT_EQ(d.entryList(QDir::Files), QStringList{"old.txt"}) << "and nothing half-written beside it";
}

TEST(LogPanel, MailEncodingAndCut) {
    const QDateTime when(QDate(2026, 12, 15), QTime(9, 5));
    const QString small = QString::fromUtf8("Zeile ä — ok/1~x_y.z-w&");
    const QUrl url = CollapsibleLog::mail_url(small, when);
    // The subject and body are percent-encoded, while / ~ _ . - stay as they are. The & is encoded
    // as %26 so it cannot start a new query field, and the em dash takes three UTF-8 bytes.
    EXPECT_EQ(url.toEncoded(), "mailto:" + SUPPORT_MAIL_ADDRESS.toLatin1() +
                                   "?subject=tarn%20Speaker%20Detection%20%E2%80%94%20Log%202026-12-15%2009%3A05"
                                   "&body=Zeile%20%C3%A4%20%E2%80%94%20ok/1~x_y.z-w%26");

    // Encoded, this is 1799 + 3 (%0A) + 6 (%C3%A4) = 1808 characters, over the 1800 a body may
    // carry, so it is cut.
    const QString big = QString("A").repeated(1799) + "\n\u00e4";  // 1808 encoded
    // The body is the last '&' field of the URL, with its five-character "body=" dropped.
    const QString body = CollapsibleLog::mail_url(big, when).toEncoded().split('&').last().mid(5);
    // A cut body keeps its first 1500 characters, followed by two line breaks and a bracketed
    // note.
    EXPECT_TRUE(body.startsWith(QString("A").repeated(1500) + "%0A%0A%5B...%20Log%20gek%C3%BCrzt"))
        << body.right(120).toStdString();
    EXPECT_TRUE(body.endsWith("anh%C3%A4ngen%20...%5D"));

    // The cut counts characters: a character outside the BMP (two UTF-16
    // units) at the edge is kept whole, never half.
    const QString emoji = QString::fromUtf8("\U0001F600");
    const QByteArray encoded_emoji = "%F0%9F%98%80";
    // In both cases the 1500 characters kept end with a whole emoji: the 1500th character is an
    // emoji, once after 1499 A and once in a run of 1600.
    const std::pair<QString, QByteArray> cuts[] = {
        {QString("A").repeated(1499) + emoji + QString("B").repeated(400),
         QByteArray("A").repeated(1499) + encoded_emoji + "%0A%0A%5B"},
        {emoji.repeated(1600), encoded_emoji.repeated(1500) + "%0A%0A%5B"},
    };
    for (const auto& [text, start] : cuts) {
        const QByteArray cut = CollapsibleLog::mail_url(text, when).toEncoded().split('&').last().mid(5);
        EXPECT_TRUE(cut.startsWith(start)) << cut.left(start.size() + 20).right(80).toStdString();
    }

    // A body of exactly 1800 encoded characters is not cut.
    const QString exactly = QString("A").repeated(1800);
    EXPECT_EQ(CollapsibleLog::mail_url(exactly, when).toEncoded().split('&').last().mid(5), exactly.toLatin1())
        << "1800 encoded characters go whole";

    CollapsibleLog log;
    QUrl opened;
    // The hook stands in for opening the mail program and reports success.
    log.open_url = [&](const QUrl& u) {
        opened = u;
        return true;
    };
    log._send_log();
    EXPECT_EQ(opened.scheme(), "mailto");
}

namespace {

// Decodes the mail body, the last '&' field of the URL without its "body=".
QString mail_body(const QUrl& url) { return QUrl::fromPercentEncoding(url.toEncoded().split('&').last().mid(5)); }

}  // namespace

TEST(LogPanel, ExportAndMailEndWithTheTimelinesLastEntries) {
    CollapsibleLog log;
    log.set_log("", "", "12:00:00 [INFO] Bühne gewählt");
    QStringList entries;
    // The timeline is read through this hook each time text is built, so changing entries later
    // changes the output.
    log.timeline_lines = [&] { return entries; };
    // With no entries no timeline heading is added.
    EXPECT_TRUE(log._get_log_text().endsWith("[INFO] Bühne gewählt")) << "no entries, no section";

    for (int i = 0; i < 8; ++i)
        entries << QString::fromUtf8("10:%1:00\u201310:%1:30 Sprecher %1 (Keynote, Hauptbühne, 90%)")
                       .arg(i, 2, 10, QChar('0'));
    const QString heading = QString::fromUtf8("Zeitleiste \u2014 letzte Einträge\n");
    // In the export every entry follows the log after an empty line and a heading.
    EXPECT_TRUE(log._get_log_text().endsWith("[INFO] Bühne gewählt\n\n" + heading + entries.join('\n')));

    QUrl opened;
    log.open_url = [&](const QUrl& u) {
        opened = u;
        return true;
    };
    // The mail keeps only the last TIMELINE_LINES_IN_MAIL of the eight entries.
    const QString newest = heading + entries.mid(8 - CollapsibleLog::TIMELINE_LINES_IN_MAIL).join('\n');
    log._send_log();
    EXPECT_TRUE(mail_body(opened).endsWith("[INFO] Bühne gewählt\n\n" + newest)) << mail_body(opened).toStdString();
    EXPECT_FALSE(mail_body(opened).contains(entries[0])) << "the mail carries the newest entries only";

    // A long log is cut for the mail; the timeline stays after the note.
    for (int i = 0; i < 60; ++i)
        log.set_log("", "", QString("12:01:%1 [INFO] ").arg(i, 2, 10, QChar('0')) + QString(40, 'x'));
    // Sixty long lines push the log past the mail limit. The cut applies to the log alone, and the
    // timeline section comes whole after the note.
    log._send_log();
    const QString body = mail_body(opened);
    EXPECT_TRUE(body.contains(QString::fromUtf8("[... Log gekürzt"))) << body.toStdString();
    EXPECT_TRUE(body.endsWith(QString::fromUtf8("anhängen ...]\n\n") + newest)) << body.right(400).toStdString();
}

TEST(LogPanel, TheTimelineButtonAsksTheWindow) {
    CollapsibleLog log;
    log.show();
    // The button lives in the body, so the panel is expanded first.
    log._toggle();
    auto* button = log.findChild<QPushButton*>("exportTimeline");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text(), "Zeitleiste exportieren");
    // The panel only emits the request, and the window that receives it does the export.
    QSignalSpy asked(&log, &CollapsibleLog::export_timeline_requested);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(asked.count(), 1);
}

TEST(LogPanel, ATimelineExportThatCannotBeWrittenIsShownAsTheLogsIs) {
    QTemporaryDir dir;
    const QString target = QDir(dir.path()).filePath("missing/zeitleiste.csv");
    struct Shown {
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        Qt::TextFormat format = Qt::AutoText;
        QMessageBox::StandardButtons buttons;
    };
    // The driver exists only while act runs, so it answers the message box that act raises.
    auto capture = [](Shown& shown, const std::function<void()>& act) {
        test::ModalDriver driver([&](QDialog* dialog) {
            if (auto* box = qobject_cast<QMessageBox*>(dialog))
                shown = {box->windowTitle(), box->text(), box->icon(), box->textFormat(), box->standardButtons()};
            dialog->accept();
        });
        act();
    };
    CollapsibleLog log;
    Shown log_failure, timeline_failure;
    log.choose_save_path = [&](QWidget*, const QString&, const QString&, const QString&) { return target; };
    capture(log_failure, [&] { log._export_log(); });

    // Writing into a folder that does not exist gives a real error text naming the target.
    const Result<void> written = write_export(target, timeline_csv({}, QDateTime::currentDateTime()));
    ASSERT_FALSE(written);
    const QString error = QString::fromStdString(written.error());
    capture(timeline_failure, [&] {
        // The timeline failure goes through the same method, with its own title and sentence.
        log.show_export_failure("Zeitleiste exportieren", "Die Zeitleiste konnte nicht gespeichert werden.", error);
    });
    EXPECT_EQ(timeline_failure.title, "Zeitleiste exportieren");
    EXPECT_EQ(timeline_failure.text, "Die Zeitleiste konnte nicht gespeichert werden.\n\n" + error);
    EXPECT_TRUE(timeline_failure.text.contains(target));
    // Icon, text format and buttons must match those of the log's own failure, and the icon is a
    // warning.
    EXPECT_EQ(timeline_failure.icon, log_failure.icon);
    EXPECT_EQ(timeline_failure.format, log_failure.format);
    EXPECT_EQ(timeline_failure.buttons, log_failure.buttons);
    EXPECT_EQ(timeline_failure.icon, QMessageBox::Warning);
}
