/*
 * Turns the day's timeline segments into a CSV table, a video chapter list and one-line log
 * summaries, and writes an export to disk. The helpers in the anonymous namespace are shared by
 * all three formats: they neutralise spreadsheet formulas, quote CSV fields, format local clock
 * times and offsets, and flatten names to one line, with the uid as the fallback title. Every
 * function except write_export builds a string from its segments and touches nothing else.
 */
#include "session/timeline_export.h"

#include "common/file_io.h"

#include <algorithm>

namespace tarn {

namespace {

// Text from the service that a spreadsheet would run as a formula (a name
// "=HYPERLINK(…)") is kept as text by a leading apostrophe.
bool formula_like(const QString& text) { return !text.isEmpty() && QStringLiteral("=+-@\t\r").contains(text.front()); }

// The apostrophe goes on before the quoting test, so a guarded field is quoted only if it also
// holds a comma, quote or line break. For example, a"b becomes "a""b", with the inner quote
// doubled as RFC 4180 requires.
QString csv_field(const QString& raw) {
    const QString text = formula_like(raw) ? QLatin1Char('\'') + raw : raw;
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')) &&
        !text.contains(QLatin1Char('\r'))) {
        return text;
    }
    QString quoted = text;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString clock(const QDateTime& t) { return t.toLocalTime().toString(QStringLiteral("HH:mm:ss")); }

// Hours are not wrapped at 24. For 3725 seconds: 3725/3600 = 1, 3725/60 % 60 = 2, 3725 % 60 = 5,
// giving 01:02:05.
QString hms(qint64 seconds) {
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Names come from the data service and may hold line breaks; a chapter or a
// log line must stay one line.
QString one_line(const QString& text) { return text.simplified(); }

QString title_of(const TimelineSegment& s) {
    const QString name = one_line(s.name);
    return name.isEmpty() ? one_line(s.uid) : name;
}

}  // namespace

QString timeline_csv(const std::vector<TimelineSegment>& segments, const QDateTime& now) {
    const QString crlf = QStringLiteral("\r\n");
    QString out = QStringLiteral("date,start,end,duration,stage,programme,speaker,uid,confidence") + crlf;
    for (const TimelineSegment& s : segments) {
        // An open segment ends at now, but never before its own start. Together with the clamp on
        // the duration, neither an open nor a closed segment can show a negative length.
        const QDateTime end = s.end.value_or(std::max(now, s.start));
        const QStringList row = {
            s.start.toLocalTime().toString(QStringLiteral("yyyy-MM-dd")),
            clock(s.start),
            clock(end),
            QString::number(std::max<qint64>(0, s.start.secsTo(end))),
            csv_field(s.stage),
            csv_field(s.program),
            csv_field(s.name),
            csv_field(s.uid),
            QString::number(s.confidence, 'f', 2),
        };
        out += row.join(QLatin1Char(',')) + crlf;
    }
    return out;
}

// Example with an origin of 0: A at 3 s is first and under the minimum, so it moves to 0. B at 6 s
// is within 10 s of A, and because A is the only chapter, A is renamed to B. C at 40 s is then
// appended. The list ends as {0 B, 40 C}.
QString chapter_list(const std::vector<TimelineSegment>& segments, const QDateTime& origin) {
    struct Chapter {
        qint64 at;
        QString title;
    };
    std::vector<Chapter> chapters;
    for (const TimelineSegment& s : segments) {
        if (s.end && *s.end <= origin) continue;
        const QString title = title_of(s);
        if (title.isEmpty()) continue;
        // A segment that started before the origin but still runs is clamped to 0.
        qint64 at = std::max<qint64>(0, origin.secsTo(s.start));
        if (chapters.empty()) {
            if (at < CHAPTER_MIN_SECONDS) {
                at = 0;
            } else {
                chapters.push_back({0, CHAPTER_LEAD_IN});
            }
        } else if (at - chapters.back().at < CHAPTER_MIN_SECONDS) {
            // One chapter too short and the platforms ignore the whole list.
            if (chapters.size() == 1) {
                chapters.back().title = title;
                continue;
            }
            // When more than one chapter exists, the previous one is dropped and its time goes to
            // the chapter before it.
            chapters.pop_back();
        }
        // After a drop, the new title may equal the one that is now last; the two then merge into
        // one chapter instead of repeating it.
        if (!chapters.empty() && chapters.back().title == title) continue;
        chapters.push_back({at, title});
    }
    QString out;
    for (const Chapter& c : chapters) out += hms(c.at) + QLatin1Char(' ') + c.title + QLatin1Char('\n');
    return out;
}

QStringList timeline_summary_lines(const std::vector<TimelineSegment>& segments) {
    QStringList lines;
    for (const TimelineSegment& s : segments) {
        const QString end = s.end ? clock(*s.end) : QStringLiteral("jetzt");
        QStringList details;
        for (const QString& d : {one_line(s.program), one_line(s.stage)})
            if (!d.isEmpty()) details.append(d);
        // A confidence of 0.873 rounds to "87%".
        details.append(QString::number(qRound(s.confidence * 100)) + QLatin1Char('%'));
        lines.append(QStringLiteral("%1\u2013%2 %3 (%4)")
                         .arg(clock(s.start), end, title_of(s), details.join(QStringLiteral(", "))));
    }
    return lines;
}

Result<void> write_export(const QString& path, const QString& text) {
    return write_file_atomically(path, text.toUtf8().toStdString());
}

}  // namespace tarn
