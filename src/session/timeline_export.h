#pragma once
// The day's timeline as files for the people after the event: a table for
// editors and benchmarks, and a chapter list for video platforms.
#include "common/result.h"
#include "common/timeline.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <vector>

namespace tarn {

// RFC 4180 (comma, CRLF, fields quoted when they must be): a header, then one
// row per segment with date, start, end (local, yyyy-MM-dd and HH:mm:ss),
// duration in whole seconds, stage, programme, speaker, uid and confidence
// (0..1, two decimals). A segment still open ends at `now`.
QString timeline_csv(const std::vector<TimelineSegment>& segments, const QDateTime& now);

// One "HH:MM:SS Title" line per chapter, times relative to `origin` (the
// recording's start), as YouTube reads chapters: the first line is 00:00:00,
// lines ascend, no chapter is shorter than CHAPTER_MIN_SECONDS. So:
// - a segment that ended before the origin is left out; one running at the
//   origin starts at 00:00:00;
// - when the first speaker starts CHAPTER_MIN_SECONDS or more after the
//   origin, a lead-in chapter CHAPTER_LEAD_IN opens the list; earlier, that
//   speaker's chapter is moved to 00:00:00;
// - a chapter that the next one would cut short is dropped (its seconds go
//   to the chapter before), and consecutive chapters of one title merge;
// - the title is the name on one line (the uid without a name).
// Empty when no segment reaches past the origin.
inline constexpr qint64 CHAPTER_MIN_SECONDS = 10;
inline const QString CHAPTER_LEAD_IN = QStringLiteral("Beginn");
QString chapter_list(const std::vector<TimelineSegment>& segments, const QDateTime& origin);

// The segments as log lines, "HH:mm:ss–HH:mm:ss Name (Programm, Bühne, 87%)",
// "…–jetzt …" for the open one; one line each whatever the names hold.
QStringList timeline_summary_lines(const std::vector<TimelineSegment>& segments);

// Writes an export as UTF-8 through a temporary file and a rename (an old
// file stays whole on failure).
Result<void> write_export(const QString& path, const QString& text);

}  // namespace tarn
