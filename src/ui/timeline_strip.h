#pragma once
// The day's speakers as a thin strip under the camera view: one rounded
// segment per published speaker in the speaker's colour, gaps where nobody
// was published, the current one growing. A day is wider than the window: the
// strip scrolls at a fixed scale and follows the live end unless the operator
// scrolled back.
#include "common/timeline.h"

#include <QDateTime>
#include <QRectF>
#include <QScrollArea>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

namespace tarn {

class TimelineCanvas;

class TimelineStrip : public QWidget {
    Q_OBJECT
public:
    static constexpr int CANVAS_HEIGHT = 20;
    static constexpr int SCROLLBAR_HEIGHT = 6;
    // The scale of a long day; a shorter one is spread over the strip.
    static constexpr double PIXELS_PER_MINUTE = 6.0;
    static constexpr int LIVE_REPAINT_MS = 1000;

    explicit TimelineStrip(QWidget* parent = nullptr);

    void set_segments(std::vector<TimelineSegment> segments);
    const std::vector<TimelineSegment>& segments() const { return segments_; }

    // The time an open segment grows to; tests and screenshots fix it.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };

    // The scale now: the day's length spread over the strip, but never less
    // than PIXELS_PER_MINUTE.
    double pixels_per_minute() const;
    // Where a segment is painted on the canvas, and which one is at a point.
    QRectF segment_rect(std::size_t index) const;
    std::optional<std::size_t> segment_at(const QPointF& canvas_pos) const;
    // The hover text: name, "HH:MM–HH:MM" and programme, as escaped rich text.
    QString tooltip_for(std::size_t index) const;

    QScrollArea* scroll_area() const { return scroll_; }
    QWidget* canvas() const { return canvas_; }
    const QTimer& live_timer() const { return live_timer_; }

    // The live repaint: the open segment reaches the present.
    void on_tick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class TimelineCanvas;
    double x_of(const QDateTime& t) const;
    QDateTime end_of(const TimelineSegment& s) const;
    void relayout();
    void paint_canvas(QPainter& p) const;

    std::vector<TimelineSegment> segments_;
    QScrollArea* scroll_;
    QWidget* canvas_;
    QTimer live_timer_;
    bool follow_ = true;
    bool moving_to_end_ = false;
};

}  // namespace tarn
