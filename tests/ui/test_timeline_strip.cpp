/*
 * Tests the timeline strip, a scrolling canvas of speaker segments, through a fixture that swaps
 * the strip's now function for a clock field the test sets. Moving the clock and calling on_tick
 * therefore stands in for time passing. The tests cover segment geometry and colours, the live
 * timer of an open segment, tooltip text, following the live end unless the operator has scrolled
 * back, and the choice of scale for short and long days.
 */
#include "ui/timeline_strip.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHelpEvent>
#include <QScrollBar>
#include <QTextDocument>
#include <QToolTip>
#include <QWheelEvent>

using namespace tarn;

namespace {

// Every time falls on the same fixed day, so only hours and minutes vary between segments.
QDateTime at(int h, int m) { return QDateTime(QDate(2026, 5, 4), QTime(h, m)); }

// Only uid, name, start and end vary, and the other fields are held constant. An end of nullopt
// marks the segment as still open.
TimelineSegment segment(const QString& uid, const QString& name, QDateTime start, std::optional<QDateTime> end) {
    return TimelineSegment{uid, name, "Keynote", "Hauptbühne", start, end, 0.9};
}

bool near(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 &&
           std::abs(a.blue() - b.blue()) <= 3;
}

// A strip on the offscreen screen whose clock stands where the test puts it.
struct StripFixture : ::testing::Test {
    TimelineStrip strip;
    QDateTime clock = at(10, 40);
    void SetUp() override {
        // Captures this rather than a copy of clock, so each later assignment to clock is seen on
        // the next call.
        strip.now = [this] { return clock; };
        // A width of 400 is narrow enough that a ten-hour day overflows and scrolls.
        strip.resize(400, strip.height());
        strip.show();
    }
    // segment_rect is in canvas coordinates, but grab() renders the whole strip, so the point has
    // to be mapped into strip coordinates first.
    QColor pixel(QPointF canvas_pos) {
        const QPoint p = strip.canvas()->mapTo(&strip, canvas_pos.toPoint());
        return strip.grab().toImage().pixelColor(p);
    }
};

}  // namespace

TEST_F(StripFixture, PaintsSegmentsInTheirColoursAndGapsBlank) {
    strip.set_segments({segment("a", "A", at(10, 0), at(10, 20)), segment("b", "B", at(10, 30), std::nullopt)});
    const QRectF a = strip.segment_rect(0), b = strip.segment_rect(1);
    // A 20-minute segment spans 20 times pixels_per_minute; at 2 pixels per minute that would be
    // 40 pixels, within 1 pixel.
    EXPECT_NEAR(a.width(), 20 * strip.pixels_per_minute(), 1);
    EXPECT_NEAR(b.left() - a.right(), 10 * strip.pixels_per_minute(), 1);
    // Away from the names, which are painted from the left.
    const QColor in_a = pixel({a.right() - 8, a.center().y()});
    const QColor in_b = pixel({b.right() - 8, b.center().y()});
    const QColor in_gap = pixel({(a.right() + b.left()) / 2, a.center().y()});
    EXPECT_TRUE(near(in_a, QColor(speaker_colour("a")))) << in_a.name().toStdString();
    EXPECT_TRUE(near(in_b, QColor(speaker_colour("b")))) << in_b.name().toStdString();
    // The midpoint of the ten-minute gap must match neither segment's colour, and segment_at below
    // must find nothing there.
    EXPECT_FALSE(near(in_gap, in_a) || near(in_gap, in_b)) << in_gap.name().toStdString();
    EXPECT_FALSE(strip.segment_at({(a.right() + b.left()) / 2, a.center().y()}));
}

TEST_F(StripFixture, TheOpenSegmentGrowsWhileOpenOnly) {
    strip.set_segments({segment("b", "B", at(10, 30), std::nullopt)});
    EXPECT_TRUE(strip.live_timer().isActive());
    EXPECT_EQ(strip.live_timer().interval(), 1000);
    // At a clock of 10:40, the segment open since 10:30 is 10 minutes wide. Moving the clock to
    // 10:50 must widen it to 20 minutes.
    const double before = strip.segment_rect(0).width() / strip.pixels_per_minute();
    clock = at(10, 50);
    strip.on_tick();
    const QRectF grown = strip.segment_rect(0);
    EXPECT_NEAR(grown.width() / strip.pixels_per_minute() - before, 10, 0.2) << "ten minutes more";
    EXPECT_TRUE(near(pixel({grown.right() - 4, grown.center().y()}), QColor(speaker_colour("b")))) << "painted so far";

    strip.set_segments({segment("b", "B", at(10, 30), at(10, 50))});
    // Closing the only open segment must stop the one-second timer.
    EXPECT_FALSE(strip.live_timer().isActive()) << "nothing open, nothing to repaint";
}

TEST_F(StripFixture, HoverShowsNameAndTimesAsText) {
    strip.set_segments(
        {segment("e", "<i>Eve</i> & Co\nGmbH", at(10, 0), at(10, 20)), segment("f", "", at(10, 25), std::nullopt)});
    struct Case {
        std::size_t index;
        QString text;
    };
    const Case cases[] = {
        {0, QString::fromUtf8("<b>&lt;i&gt;Eve&lt;/i&gt; &amp; Co GmbH</b><br>10:00\u201310:20"
                              "<br><span style='color:#9CA3AF'>Keynote</span>")},
        {1, QString::fromUtf8("<b>f</b><br>10:25\u2013jetzt<br><span style='color:#9CA3AF'>Keynote</span>")},
    };
    for (const Case& c : cases) {
        const QPoint pos = strip.segment_rect(c.index).center().toPoint();
        QHelpEvent help(QEvent::ToolTip, pos, strip.canvas()->mapToGlobal(pos));
        QApplication::sendEvent(strip.canvas(), &help);
        EXPECT_TRUE(QToolTip::isVisible()) << c.index;
        EXPECT_EQ(QToolTip::text(), c.text);
        // The tooltip must count as rich text, so Qt treats it as rich text instead of guessing
        // from the escaped name.
        EXPECT_TRUE(Qt::mightBeRichText(QToolTip::text())) << "never left to Qt's guess";
    }
    QToolTip::hideText();
}

TEST_F(StripFixture, ADayScrollsAndFollowsTheLiveEndUnlessScrolledBack) {
    std::vector<TimelineSegment> day;
    for (int i = 0; i < 20; ++i)
        day.push_back(segment(QString::number(i), "S", at(8, 0).addSecs(i * 1800), at(8, 25).addSecs(i * 1800)));
    clock = at(18, 0);
    strip.set_segments(day);
    QScrollBar* bar = strip.scroll_area()->horizontalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "ten hours are wider than the window";
    EXPECT_EQ(bar->value(), bar->maximum()) << "the live end in view";

    day.push_back(segment("x", "X", at(18, 0), std::nullopt));
    clock = at(18, 30);
    strip.set_segments(day);
    EXPECT_EQ(bar->value(), bar->maximum()) << "and kept in view as the day grows";

    // A vertical angle delta of 120, one wheel notch, sent to the viewport must move the
    // horizontal bar back.
    QWheelEvent wheel(QPointF(50, 10), strip.scroll_area()->viewport()->mapToGlobal(QPoint(50, 10)), QPoint(),
                      QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(strip.scroll_area()->viewport(), &wheel);
    const int looked_back = bar->value();
    EXPECT_LT(looked_back, bar->maximum()) << "the wheel moves back through the day";
    clock = at(18, 45);
    strip.on_tick();
    // Once the bar is off the maximum, ticks leave it alone.
    EXPECT_EQ(bar->value(), looked_back) << "the operator's view stays put";

    bar->setValue(bar->maximum());
    clock = at(19, 0);
    strip.on_tick();
    // Putting the bar back at the maximum makes the next tick follow the live end again.
    EXPECT_EQ(bar->value(), bar->maximum()) << "back at the end, it follows again";
}

// A young day is spread over the strip; a long one keeps the day's scale and
// scrolls.
TEST_F(StripFixture, AYoungDayFillsTheStripALongOneScrolls) {
    strip.set_segments({segment("a", "A", at(10, 0), at(10, 1))});
    // A one-minute day is spread over more than 300 of the strip's 400 pixels.
    EXPECT_GT(strip.segment_rect(0).width(), 300) << "one minute across the strip";
    strip.set_segments({segment("a", "A", at(8, 0), at(9, 0)), segment("b", "B", at(9, 0), at(18, 0))});
    // A ten-hour day keeps the fixed PIXELS_PER_MINUTE scale, so the canvas grows wider than the
    // viewport and scrolls.
    EXPECT_DOUBLE_EQ(strip.pixels_per_minute(), TimelineStrip::PIXELS_PER_MINUTE);
    EXPECT_GT(strip.canvas()->width(), strip.scroll_area()->viewport()->width());
}
