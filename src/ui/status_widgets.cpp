/*
 * Paints three small state widgets: a status dot, a loading veil and a detection badge. StatusDot
 * and LoadingOverlay each own timers started in their constructors. The timers advance an
 * animation phase and then repaint, but skip the work when the change would not show.
 * DetectionBadge has no timer and repaints only when set_detected changes its three-way value.
 */
#include "ui/status_widgets.h"

#include "common/paths.h"
#include "ui/theme.h"

#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include <cmath>

namespace tarn {

namespace {
// M_PI is POSIX, not standard C++.
constexpr double PI = 3.14159265358979323846;
}  // namespace

StatusDot::StatusDot(QWidget* parent) : QWidget(parent) {
    setFixedSize(10, 10);
    connect(&timer_, &QTimer::timeout, this, &StatusDot::tick);
    // Ticks every 50 ms, 20 per second, for the dot's whole life; tick decides whether anything
    // changes.
    timer_.start(50);
}

void StatusDot::set_status(const QString& s) {
    status_ = s;
    update();
}

// Any other status, including the initial "idle", falls to the muted colour.
QColor StatusDot::color_for(const QString& status) {
    if (status == "connecting") return QColor(WARNING);
    if (status == "active") return QColor(SUCCESS);
    if (status == "error") return QColor(ERROR);
    return QColor(TARN_MUTED);
}

void StatusDot::tick() {
    // Only the breathing dot changes between ticks; a repaint of a still one
    // would redraw its card's shadow for nothing.
    if (status_ != "active") return;
    // At 0.08 per tick, one breath over 6.28 takes about 79 ticks, near 3.9 s.
    phase_ = std::fmod(phase_ + 0.08, 6.28);
    update();
}

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QColor color = color_for(status_);
    if (status_ == "active") {
        QColor halo = color;
        // The halo's alpha swings between 10 and 110 as the sine goes from -1 to 1.
        halo.setAlpha(static_cast<int>(60 + 50 * std::sin(phase_)));
        p.setBrush(halo);
        p.drawEllipse(0, 0, 10, 10);
    }
    p.setBrush(color);
    p.drawEllipse(2, 2, 6, 6);
}

std::optional<QPixmap> LoadingOverlay::render_logo(const QString& svg_path, QSize size) {
    // A missing path returns nullopt before any renderer is built; a file that exists but does not
    // parse returns nullopt through isValid.
    if (!QFileInfo::exists(svg_path)) return std::nullopt;
    QSvgRenderer renderer(svg_path);
    if (!renderer.isValid()) return std::nullopt;
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    // The drawing is scaled to fill the whole pixmap, so a size whose aspect ratio differs from
    // the drawing's stretches it.
    renderer.render(&p);
    return pixmap;
}

LoadingOverlay::LoadingOverlay(QWidget* parent) : QWidget(parent) {
    // Clicks stop here while the overlay is shown.
    setAttribute(Qt::WA_NoMousePropagation);
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignCenter);
    layout->setSpacing(6);
    logo_ = new QLabel(this);
    logo_->setAlignment(Qt::AlignHCenter);
    if (auto logo = render_logo(QDir(resource_dir()).filePath("tarn_logo.svg"))) {
        logo_->setPixmap(*logo);
    } else {
        logo_->setText("tarn");
        set_classes(logo_, "logo");
    }
    canvas_ = new QLabel(this);
    canvas_->setFixedSize(80, 80);
    text_ = new QLabel(message_, this);
    text_->setAlignment(Qt::AlignCenter);
    set_classes(text_, "overlay-text");
    layout->addWidget(logo_, 0, Qt::AlignHCenter);
    layout->addWidget(canvas_, 0, Qt::AlignHCenter);
    layout->addWidget(text_, 0, Qt::AlignHCenter);
    connect(&anim_timer_, &QTimer::timeout, this, &LoadingOverlay::animate);
    connect(&dots_timer_, &QTimer::timeout, this, &LoadingOverlay::step_dots);
    anim_timer_.start(30);
    dots_timer_.start(400);
    // Draws the first frame at once, so canvas_ has a pixmap; the early return in animate relies
    // on that pixmap being non-null.
    animate();
}

void LoadingOverlay::show_loading(const QString& msg) {
    // The new text shows on the next step_dots, up to 400 ms later.
    message_ = msg;
    show();
    raise();
}

void LoadingOverlay::hide_loading() { hide(); }

void LoadingOverlay::step_dots() {
    if (isHidden()) return;  // hidden most of the time: nothing to step
    dots_ = (dots_ + 1) % 4;
    // dots_ cycles 0 to 3, so the text runs "msg", "msg.", "msg..", "msg...", then starts again.
    text_->setText(message_ + QString(dots_, '.'));
}

void LoadingOverlay::animate() {
    // Angle and pulse keep advancing while hidden, so the animation resumes mid-turn when shown.
    angle_ = std::fmod(angle_ + 2.5, 360.0);
    pulse_ = std::fmod(pulse_ + 0.07, 2 * PI);
    if (isHidden() && !canvas_->pixmap().isNull()) return;  // drawn again when shown
    QPixmap picture(80, 80);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 80, 80);
    g.setColorAt(0, QColor(TARN_BLUE));
    g.setColorAt(1, QColor(TARN_CYAN));
    QPen pen(QBrush(g), 4);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    // Qt measures arc angles in sixteenths of a degree; as angle_ grows, the negative start turns
    // the 260° arc clockwise.
    p.drawArc(QRectF(8, 8, 64, 64), static_cast<int>(-angle_ * 16), 260 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 220));
    // The radius moves between 20 and 24, truncated to whole pixels.
    const int r = static_cast<int>(22 + 2 * std::sin(pulse_));
    p.drawEllipse(QPoint(40, 40), r, r);
    p.end();
    canvas_->setPixmap(picture);
}

void LoadingOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(235, 240, 255, 200));
}

DetectionBadge::DetectionBadge(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(22, 22);
    hide();
}

void DetectionBadge::set_detected(std::optional<bool> d) {
    detected_ = d;
    // nullopt hides the badge; true or false shows it.
    setVisible(d.has_value());
    update();
}

void DetectionBadge::paintEvent(QPaintEvent*) {
    if (!detected_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool yes = *detected_;
    p.setBrush(yes ? QColor(34, 197, 94, 50) : QColor(239, 68, 68, 45));
    p.setPen(QPen(yes ? QColor(34, 197, 94, 150) : QColor(239, 68, 68, 140), 1.5));
    p.drawEllipse(QRectF(1, 1, width() - 2, height() - 2));
    QFont font = p.font();
    font.setBold(true);
    font.setPixelSize(11);
    p.setFont(font);
    p.setPen(yes ? QColor(20, 160, 60) : QColor(200, 40, 40));
    // true draws a check mark, false a question mark.
    p.drawText(rect(), Qt::AlignCenter, yes ? QString::fromUtf8("\u2713") : QString("?"));
}

}  // namespace tarn
