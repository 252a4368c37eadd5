#include "common/timeline.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QDateTime>
#include <QSet>

#include <cmath>
#include <optional>

using namespace tarn;

namespace {

QDateTime at(const char* hms) { return QDateTime(QDate(2026, 5, 4), QTime::fromString(hms, "HH:mm:ss")); }

struct Event {
    const char* time;
    const char* uid;  // nullptr: the stage cleared
    const char* program;
    double confidence;
};

struct Expected {
    const char* uid;
    const char* program;
    const char* start;
    const char* end;  // nullptr: still open
    double confidence;
};

}  // namespace

TEST(Timeline, AScriptedDayOfPublicationsAndClears) {
    const Event script[] = {
        {"10:00:00", "anna", "Keynote", 0.81},
        {"10:00:40", "anna", "Keynote", 0.95},  // published again: the segment stays
        {"10:02:00", "ben", "Keynote", 0.77},
        {"10:05:00", nullptr, nullptr, 0},  // cleared: a gap
        {"10:05:30", nullptr, nullptr, 0},  // cleared again: nothing open
        {"10:07:00", "ben", "Keynote", 0.70},
        {"10:09:00", "ben", "Panel", 0.72},  // the programme changed under him
        {"10:12:00", nullptr, nullptr, 0},   // detection stopped
        {"10:11:00", "cleo", "Panel", 0.9},  // a clock set back
    };
    const Expected expected[] = {
        {"anna", "Keynote", "10:00:00", "10:02:00", 0.81}, {"ben", "Keynote", "10:02:00", "10:05:00", 0.77},
        {"ben", "Keynote", "10:07:00", "10:09:00", 0.70},  {"ben", "Panel", "10:09:00", "10:12:00", 0.72},
        {"cleo", "Panel", "10:12:00", nullptr, 0.9},
    };

    Timeline timeline;
    EXPECT_FALSE(timeline.open_segment());
    for (const Event& e : script) {
        if (e.uid) {
            timeline.speaker_published(e.uid, QString(e.uid).toUpper(), e.program, "Hauptbühne", e.confidence,
                                       at(e.time));
        } else {
            timeline.stage_cleared(at(e.time));
        }
    }
    const auto& segments = timeline.segments();
    ASSERT_EQ(segments.size(), std::size(expected));
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const TimelineSegment& s = segments[i];
        const Expected& x = expected[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(s.uid, x.uid);
        EXPECT_EQ(s.name, QString(x.uid).toUpper());
        EXPECT_EQ(s.program, x.program);
        EXPECT_EQ(s.stage, "Hauptbühne");
        EXPECT_EQ(s.start, at(x.start));
        EXPECT_EQ(s.end, x.end ? std::optional<QDateTime>(at(x.end)) : std::nullopt);
        EXPECT_DOUBLE_EQ(s.confidence, x.confidence);
    }
    ASSERT_TRUE(timeline.open_segment());
    EXPECT_EQ(timeline.open_segment()->uid, "cleo");

    const auto last_two = timeline.last(2);
    ASSERT_EQ(last_two.size(), 2u);
    EXPECT_EQ(last_two[0].program, "Panel");
    EXPECT_EQ(last_two[1].uid, "cleo");
    EXPECT_EQ(timeline.last(50).size(), segments.size());

    timeline.stage_cleared(at("10:20:00"));
    EXPECT_FALSE(timeline.open_segment());
}

TEST(SpeakerColour, StableOverRestartsSpreadAndReadable) {
    // A literal: a hash seeded per process (qHash) would pass every other
    // check here and still change the colours with each start; a second
    // speaker catches a palette shifted by one.
    EXPECT_EQ(speaker_colour("spk-anna"), "#475569");
    EXPECT_EQ(speaker_colour("spk-ben"), "#0D9488");

    QSet<QString> used;
    for (int i = 0; i < 40; ++i) {
        const QString colour = speaker_colour(QString("speaker-%1").arg(i));
        const QColor c(colour);
        ASSERT_TRUE(c.isValid()) << colour.toStdString();
        // White names on it, and a clear step from the pale background: a
        // contrast of 3:1 or more against white.
        auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        const double luminance = 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
        EXPECT_GE(1.05 / (luminance + 0.05), 3.0) << colour.toStdString();
        used.insert(colour);
    }
    EXPECT_GE(used.size(), 7) << "forty speakers spread over the palette";
}
