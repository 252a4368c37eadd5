#pragma once
// Who was the stage's published speaker when: the day's segments, fed by
// publications and clears with the times they happened. Owned and used on one
// thread (the GUI thread).
#include <QDateTime>
#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

namespace tarn {

struct TimelineSegment {
    QString uid, name, program, stage;
    QDateTime start;
    std::optional<QDateTime> end;  // none while the speaker is still on
    double confidence = 0;         // at the publication that opened the segment
};

class Timeline {
public:
    // A speaker was set as the stage's active speaker. It ends the open
    // segment and opens one for this speaker; the same speaker published again
    // under the same programme and stage keeps the open segment (and its start
    // and confidence).
    void speaker_published(const QString& uid, const QString& name, const QString& program, const QString& stage,
                           double confidence, const QDateTime& at);
    // The stage was cleared, nobody was published or detection stopped: the
    // open segment ends and a gap begins. Nothing open, nothing happens.
    void stage_cleared(const QDateTime& at);

    const std::vector<TimelineSegment>& segments() const { return segments_; }
    // The newest `count` segments, oldest first.
    std::vector<TimelineSegment> last(std::size_t count) const;
    std::optional<TimelineSegment> open_segment() const;

private:
    // A clock set back during the day never makes a segment end before it
    // began: times are held to the latest one seen.
    QDateTime monotonic(const QDateTime& at);

    std::vector<TimelineSegment> segments_;
    QDateTime latest_;
};

// The speaker's colour ("#RRGGBB") on every painted timeline: a fixed hash of
// the uid into a palette that reads on the light background, so the same
// speaker keeps the colour over restarts. Two speakers may share a colour.
QString speaker_colour(const QString& uid);

}  // namespace tarn
