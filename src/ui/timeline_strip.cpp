/*
 * Draws a day's speaker segments as rounded bars on a fixed-height canvas inside a horizontally
 * scrolling area, and answers hovers over them with tooltips. set_segments stores the list, starts
 * or stops the one-second timer depending on whether the last segment is still open, and calls
 * relayout, which widens the canvas to the last segment's end. The canvas forwards painting and
 * tooltip requests to the strip, which computes every rectangle from x_of and pixels_per_minute.
 * The scroll bar handlers share follow_ and moving_to_end_, so the view keeps jumping to the live
 * end until the operator scrolls away from it.
 */
#include "ui/timeline_strip.h"

#include "ui/theme.h"

#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tarn {

namespace {

constexpr double PAD = 6;            // before the first and after the last segment
constexpr double BAR_INSET = 3;      // track and segments, from the canvas's top and bottom
constexpr double MIN_SEGMENT = 3;    // a publication of a few seconds stays visible
constexpr double SEGMENT_SPACE = 1;  // between two segments that touch
constexpr int FOLLOW_SLACK = 4;      // this close to the end counts as at the end

// Converts to local time first, so the tooltip shows the operator's clock whatever zone the
// segment times were stored in.
QString hm(const QDateTime& t) { return t.toLocalTime().toString(QStringLiteral("HH:mm")); }

}  // namespace

// Paints and answers hovers for the strip; the strip holds the segments.
class TimelineCanvas : public QWidget {
public:
    explicit TimelineCanvas(TimelineStrip* strip) : QWidget(strip), strip_(strip) { setMouseTracking(true); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        strip_->paint_canvas(p);
    }
    bool event(QEvent* e) override {
        // help->pos() is in canvas coordinates, the same space segment_rect uses. Passing the
        // segment's rectangle makes Qt hide the tip once the pointer leaves that segment. Over a
        // gap, any shown tip is hidden, and the event is still reported as handled.
        if (e->type() == QEvent::ToolTip) {
            auto* help = static_cast<QHelpEvent*>(e);
            if (const auto index = strip_->segment_at(help->pos())) {
                QToolTip::showText(help->globalPos(), strip_->tooltip_for(*index), this,
                                   strip_->segment_rect(*index).toAlignedRect());
            } else {
                QToolTip::hideText();
                e->ignore();
            }
            return true;
        }
        return QWidget::event(e);
    }

private:
    TimelineStrip* strip_;
};

TimelineStrip::TimelineStrip(QWidget* parent) : QWidget(parent) {
    // The strip is exactly the canvas plus the scroll bar, because the vertical bar is always off.
    setFixedHeight(CANVAS_HEIGHT + SCROLLBAR_HEIGHT);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    layout->addWidget(scroll_);
    scroll_->setFrameShape(QFrame::NoFrame);
    // Not resizable, so the canvas keeps the width relayout gives it, and a canvas wider than the
    // viewport scrolls.
    scroll_->setWidgetResizable(false);
    scroll_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    set_classes(scroll_, "timeline");
    canvas_ = new TimelineCanvas(this);
    canvas_->setFixedHeight(CANVAS_HEIGHT);
    scroll_->setWidget(canvas_);
    // The viewport filter relayouts on resize and turns the wheel into horizontal scrolling.
    scroll_->viewport()->installEventFilter(this);

    QScrollBar* bar = scroll_->horizontalScrollBar();
    // Any scroll within FOLLOW_SLACK pixels of the maximum turns following on, and any scroll
    // further back turns it off. With a maximum of 1000, a value of 997 follows and 990 does not.
    // The guard keeps the strip's own jump to the end from changing the flag.
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        if (!moving_to_end_) follow_ = value >= bar->maximum() - FOLLOW_SLACK;
    });
    // Fires when relayout widens the canvas. While following, the bar is moved to the new maximum
    // so the live end stays in view.
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int max) {
        if (!follow_) return;
        moving_to_end_ = true;
        bar->setValue(max);
        moving_to_end_ = false;
    });
    live_timer_.setInterval(LIVE_REPAINT_MS);
    connect(&live_timer_, &QTimer::timeout, this, &TimelineStrip::on_tick);
}

void TimelineStrip::set_segments(std::vector<TimelineSegment> segments) {
    segments_ = std::move(segments);
    // Only the last segment's missing end counts as live; earlier open segments do not start the
    // timer.
    const bool open = !segments_.empty() && !segments_.back().end;
    // Started only when inactive, so repeated set_segments calls do not restart the interval.
    if (open && !live_timer_.isActive()) live_timer_.start();
    if (!open) live_timer_.stop();
    relayout();
    canvas_->update();
}

void TimelineStrip::on_tick() {
    // Relayout before repainting, because the open segment's end moves with now(). That changes
    // the canvas width and, through rangeChanged, keeps a following view at the end.
    relayout();
    canvas_->update();
}

bool TimelineStrip::eventFilter(QObject* watched, QEvent* event) {
    if (watched == scroll_->viewport()) {
        // The viewport width enters pixels_per_minute, so every position changes with it.
        if (event->type() == QEvent::Resize) {
            relayout();
        } else if (event->type() == QEvent::Wheel) {
            // The strip has no vertical extent: the wheel moves through the day.
            auto* wheel = static_cast<QWheelEvent*>(event);
            const QPoint delta = wheel->angleDelta();
            // Uses whichever axis dominates. A plain wheel notch of (0, 120) gives steps 120 and
            // moves the bar 60 pixels toward the start. Returning true keeps the scroll area from
            // handling the wheel itself.
            const int steps = std::abs(delta.x()) > std::abs(delta.y()) ? delta.x() : delta.y();
            QScrollBar* bar = scroll_->horizontalScrollBar();
            bar->setValue(bar->value() - steps / 2);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

QDateTime TimelineStrip::end_of(const TimelineSegment& s) const {
    // An open segment reaches the present, but never ends before its own start if now() lies
    // behind it.
    if (s.end) return *s.end;
    return std::max(now(), s.start);
}

double TimelineStrip::pixels_per_minute() const {
    // A young day fills the strip (its first minutes would be specks at the
    // day's scale); from the length that fills it at that scale on, it scrolls.
    if (segments_.empty()) return PIXELS_PER_MINUTE;
    // The day runs from the first start to the last end and is clamped to at least one minute, so
    // an empty or instant day never divides by zero.
    const double minutes =
        std::max(1.0, static_cast<double>(segments_.front().start.msecsTo(end_of(segments_.back()))) / 60000.0);
    // With an 800-pixel viewport, room is 800 - 12 - 3 = 785. A 30-minute day gets 785/30 ≈ 26.2
    // pixels per minute and fills the strip. A 200-minute day would get about 3.9, so it is held
    // at PIXELS_PER_MINUTE and scrolls.
    const double room = std::max(1.0, scroll_->viewport()->width() - 2 * PAD - MIN_SEGMENT);
    return std::max(PIXELS_PER_MINUTE, room / minutes);
}

double TimelineStrip::x_of(const QDateTime& t) const {
    if (segments_.empty()) return PAD;
    // Positions are relative to the first segment's start. A time before it lands left of PAD.
    return PAD + static_cast<double>(segments_.front().start.msecsTo(t)) / 60000.0 * pixels_per_minute();
}

void TimelineStrip::relayout() {
    // The right edge leaves room for a minimum-width last segment plus padding. The canvas is
    // never narrower than the viewport, so the background track always spans the visible area.
    const double right = segments_.empty() ? 0 : x_of(end_of(segments_.back())) + MIN_SEGMENT + PAD;
    canvas_->resize(std::max(scroll_->viewport()->width(), static_cast<int>(std::ceil(right))), CANVAS_HEIGHT);
}

QRectF TimelineStrip::segment_rect(std::size_t index) const {
    const TimelineSegment& s = segments_.at(index);
    const double x0 = x_of(s.start);
    // Even a segment of a few seconds is at least MIN_SEGMENT wide.
    double x1 = std::max(x0 + MIN_SEGMENT, x_of(end_of(s)));
    // A segment whose successor starts at or before its end is shortened by SEGMENT_SPACE, but
    // never below one pixel. For x0 = 100, a 3-pixel segment ends at 102 instead of 103.
    const bool touches_next = index + 1 < segments_.size() && segments_[index + 1].start <= end_of(s);
    if (touches_next) x1 = std::max(x0 + 1, x1 - SEGMENT_SPACE);
    // Vertically the bar runs from 3 to 17 on the 20-pixel canvas.
    return QRectF(QPointF(x0, BAR_INSET), QPointF(x1, CANVAS_HEIGHT - BAR_INSET));
}

std::optional<std::size_t> TimelineStrip::segment_at(const QPointF& canvas_pos) const {
    // A linear scan returns the first hit, so where widened short segments overlap, the earlier
    // one wins.
    for (std::size_t i = 0; i < segments_.size(); ++i)
        if (segment_rect(i).contains(canvas_pos)) return i;
    return std::nullopt;
}

QString TimelineStrip::tooltip_for(std::size_t index) const {
    const TimelineSegment& s = segments_.at(index);
    // Names come from outside: escaped, and the text is rich on purpose so
    // that Qt never guesses.
    const QString name = (s.name.isEmpty() ? s.uid : s.name).simplified().toHtmlEscaped();
    // An open segment's range ends in the word shown here instead of a time.
    const QString until = s.end ? hm(*s.end) : QStringLiteral("jetzt");
    QString text = QStringLiteral("<b>%1</b><br>%2\u2013%3").arg(name, hm(s.start), until);
    const QString program = s.program.simplified().toHtmlEscaped();
    // The programme line appears only when something remains after simplification.
    if (!program.isEmpty()) text += QStringLiteral("<br><span style='color:%1'>%2</span>").arg(TARN_MUTED, program);
    return text;
}

void TimelineStrip::paint_canvas(QPainter& p) const {
    p.setRenderHint(QPainter::Antialiasing);
    const double bar_height = CANVAS_HEIGHT - 2 * BAR_INSET;
    const double radius = bar_height / 2;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 140));
    // The translucent track spans the whole canvas, including gaps and padding.
    p.drawRoundedRect(QRectF(0, BAR_INSET, canvas_->width(), bar_height), radius, radius);

    QFont font = p.font();
    font.setPixelSize(10);
    font.setWeight(QFont::DemiBold);
    p.setFont(font);
    const QFontMetrics metrics(font);
    const QRect visible = canvas_->visibleRegion().boundingRect();
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const QRectF r = segment_rect(i);
        // Segments entirely outside the visible part of the canvas are skipped; visibleRegion is
        // in canvas coordinates.
        if (r.right() < visible.left() || r.left() > visible.right()) continue;
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(speaker_colour(segments_[i].uid)));
        // The horizontal radius is capped at half the width, so a narrow segment becomes a pill
        // instead of overflowing its corners.
        p.drawRoundedRect(r, std::min(radius, r.width() / 2), radius);
        // The name where it fits whole enough to read.
        const QRectF text_box = r.adjusted(radius, 0, -radius, 0);
        if (text_box.width() < metrics.horizontalAdvance(QStringLiteral("MMM"))) continue;
        const QString name = (segments_[i].name.isEmpty() ? segments_[i].uid : segments_[i].name).simplified();
        p.setPen(Qt::white);
        p.drawText(text_box, Qt::AlignLeft | Qt::AlignVCenter,
                   metrics.elidedText(name, Qt::ElideRight, static_cast<int>(text_box.width())));
    }
}

}  // namespace tarn
