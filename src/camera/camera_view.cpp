/*
 * Shows a status text until frames arrive, then lets CameraPicture, an opaque widget laid over the
 * view as a sibling in its parent, paint the picture by calling back paint_picture. update_frame
 * converts each frame to an RGB32 image, snapshots the current detections into painted_ and scales
 * their boxes into picture pixels; paint_picture draws boxes, name tags and the mode badge from
 * that snapshot. Show, hide and resize events keep the shared PreviewTarget at the view's size, or
 * empty while hidden. Mouse events hit-test the scaled boxes to set the cursor and emit
 * face_clicked.
 */
#include "camera/camera_view.h"

#include "ui/theme.h"

#include <QMouseEvent>
#include <QPainter>

namespace tarn {

// Paints the view's picture; opaque, so nothing beneath it is repainted.
class CameraPicture : public QWidget {
public:
    // Starts hidden and stays so until update_frame has a picture; mouse transparency lets clicks
    // fall through to the view beneath it.
    explicit CameraPicture(CameraView* view) : QWidget(view), view_(view) {
        setObjectName("cameraPicture");
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_TransparentForMouseEvents);  // clicks belong to the view
        hide();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        view_->paint_picture(p);
    }

private:
    const CameraView* view_;
};

// The screen starts as the view's child; place_screen moves it into the parent at once when the
// view already has one.
CameraView::CameraView(QWidget* parent) : QLabel(parent), screen_(new CameraPicture(this)) {
    place_screen();
    qRegisterMetaType<tarn::FaceClickInfo>();
    setAlignment(Qt::AlignCenter);
    setMinimumSize(580, 340);
    set_state(this, "starting");
    QLabel::setText("Kamera wird gestartet...");
    setMouseTracking(true);
    tag_font_.setBold(true);
    badge_font_.setBold(true);
}

// Once moved into the parent, the screen is no longer the view's child and would outlive it, so it
// is deleted explicitly.
CameraView::~CameraView() { delete screen_; }

bool CameraView::event(QEvent* event) {
    // Reparenting the view must move the screen along, or it would stay behind in the old parent.
    if (event->type() == QEvent::ParentChange) place_screen();
    return QLabel::event(event);
}

void CameraView::place_screen() {
    QWidget* host = parentWidget() ? parentWidget() : this;
    if (screen_->parentWidget() != host) {
        const bool shown = !screen_->isHidden();
        screen_->setParent(host);
        screen_->setVisible(shown);
    }
    screen_->raise();
    // In the parent the screen is positioned in parent coordinates: a view at (20,30) with a
    // picture offset of (10,0) puts the screen at (30,30).
    const QPoint origin = host == this ? QPoint(0, 0) : pos();
    const QRect where(origin + QPoint(_pix_offset_x, _pix_offset_y), picture_.size());
    if (screen_->geometry() != where) screen_->setGeometry(where);
}

void CameraView::moveEvent(QMoveEvent* event) {
    QLabel::moveEvent(event);
    place_screen();
}

QColor CameraView::status_color(const std::string& status) {
    // Recognized faces are blue, passive ones grey, and any other status, unknown included, red.
    if (status == "recognized") return QColor(59, 133, 245);
    if (status == "passive") return QColor(150, 162, 180);
    return QColor(239, 68, 68);
}

void CameraView::set_detections(const std::vector<FaceDetection>& detections) { _detections = detections; }

void CameraView::set_detection_mode(const QString& mode) { _det_mode = mode; }

void CameraView::override_face_name(const QString& name, const QString& from_uid) {
    const std::string uid = from_uid.toStdString();
    for (auto& d : _detections) {
        // An empty uid renames every unknown face; otherwise only faces with that uid. The change
        // shows from the next update_frame, since painting uses the painted_ snapshot.
        const bool hit = uid.empty() ? d.status == "unknown" : d.uid == uid;
        if (!hit) continue;
        d.status = "recognized";
        d.name = name.toStdString();
    }
}

void CameraView::setText(const QString& text) {
    live_picture_ = false;
    screen_->hide();
    QLabel::setText(text);
}

bool CameraView::showing_picture() const { return live_picture_ && !picture_.isNull(); }

void CameraView::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    // A hidden view leaves the target empty, so resizes are passed on only while visible.
    if (isVisible()) target_->set({width(), height()});
}

void CameraView::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    target_->set({width(), height()});
    if (live_picture_) screen_->show();
}

void CameraView::hideEvent(QHideEvent* event) {
    QLabel::hideEvent(event);
    target_->set({});  // nothing is shown: the worker makes no pictures
    // A sibling does not hide with the view by itself (a spontaneous hide,
    // the window minimised, hides both anyway).
    if (!event->spontaneous()) screen_->hide();
}

void CameraView::update_frame(const cv::Mat& frame, const cv::Mat& picture) {
    if (frame.empty() || frame.type() != CV_8UC3) return;
    const cv::Size fit = fit_size(frame.size(), {width(), height()});
    // The worker's picture is used only if it is 4-channel and exactly the fitted size; otherwise
    // the view scales the frame itself.
    cv::Mat pixels =
        picture.type() == CV_8UC4 && picture.size() == fit ? picture : make_preview_picture(frame, {width(), height()});
    if (pixels.empty()) return;
    // QImage only wraps the Mat's pixels without copying, so picture_pixels_ must keep that buffer
    // alive as long as picture_.
    picture_ = QImage(pixels.data, pixels.cols, pixels.rows, static_cast<qsizetype>(pixels.step), QImage::Format_RGB32);
    picture_pixels_ = std::move(pixels);  // the image reads these pixels; kept alive with it

    const int pw = picture_.width(), ph = picture_.height();
    // Box coordinates scale from frame to picture: a 1280x720 frame shown at 640x360 gives sx =
    // 0.5, so a face at left 200 is drawn at x 100.
    const double sx = static_cast<double>(pw) / frame.cols, sy = static_cast<double>(ph) / frame.rows;
    // Centres the picture: a view 800 wide showing a 640-wide picture offsets it by 80.
    _pix_offset_x = (width() - pw) / 2;
    _pix_offset_y = (height() - ph) / 2;
    _pix_boxes.clear();
    // Boxes are computed from this copy, so painted_ and _pix_boxes stay the same length even if
    // set_detections changes _detections before the paint.
    painted_ = _detections;
    for (const auto& d : painted_) {
        _pix_boxes.emplace_back(static_cast<int>(d.left * sx), static_cast<int>(d.top * sy),
                                static_cast<int>((d.right - d.left) * sx), static_cast<int>((d.bottom - d.top) * sy));
    }

    if (!live_) {
        set_state(this, "live");
        live_ = true;
    }
    if (!text().isEmpty()) QLabel::clear();
    live_picture_ = true;
    place_screen();
    if (isVisible()) screen_->show();
    screen_->update();
}

void CameraView::paint_picture(QPainter& p) const {
    p.drawImage(0, 0, picture_);
    p.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics tag_metrics(tag_font_);
    for (std::size_t i = 0; i < painted_.size(); ++i) {
        const FaceDetection& d = painted_[i];
        const QRect& box = _pix_boxes[i];
        const QColor color = status_color(d.status);
        p.setPen(QPen(color, 2.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box, 10, 10);
        if (d.name.empty() || (d.status != "recognized" && d.status != "passive")) continue;
        const QString name = QString::fromStdString(d.name);
        const int tag_w = tag_metrics.horizontalAdvance(name) + 2 * 10;
        const int tag_h = tag_metrics.height() + 2 * 5;
        // The tag is centred above the box with a 5 px gap; if that would start above the picture
        // (box y 10, tag height 30 gives -25), it is moved inside the box to y 15.
        const int tag_x = box.x() + box.width() / 2 - tag_w / 2;
        int tag_y = box.y() - tag_h - 5;
        if (tag_y < 0) tag_y = box.y() + 5;
        const QRect tag(tag_x, tag_y, tag_w, tag_h);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(tag, 6, 6);
        p.setFont(tag_font_);
        p.setPen(Qt::white);
        p.drawText(tag, Qt::AlignCenter, name);
    }
    // The badge turns amber only for the mode text "Spracherkennung" and is slate for any other;
    // it sits 10 px from the picture's top right corner.
    const bool lips = _det_mode == "Spracherkennung";
    const QString badge_text = (lips ? QString::fromUtf8("\u25C9  ") : QString::fromUtf8("\u25CE  ")) + _det_mode;
    const QFontMetrics badge_metrics(badge_font_);
    const int bw = badge_metrics.horizontalAdvance(badge_text) + 2 * 10;
    const int bh = badge_metrics.height() + 2 * 6;
    const QRect badge(picture_.width() - bw - 10, 10, bw, bh);
    p.setPen(Qt::NoPen);
    p.setBrush(lips ? QColor(245, 158, 11, 215) : QColor(100, 116, 139, 200));
    p.drawRoundedRect(badge, 8, 8);
    p.setFont(badge_font_);
    p.setPen(Qt::white);
    p.drawText(badge, Qt::AlignCenter, badge_text);
}

int CameraView::box_at(const QPoint& widget_point) const {
    // Converts the click into picture coordinates, the space the boxes were scaled into.
    const QPoint pt(widget_point.x() - _pix_offset_x, widget_point.y() - _pix_offset_y);
    for (std::size_t i = 0; i < _pix_boxes.size(); ++i) {
        const QRect& b = _pix_boxes[i];
        // Edges included on all four sides.
        if (pt.x() >= b.x() && pt.x() <= b.x() + b.width() && pt.y() >= b.y() && pt.y() <= b.y() + b.height()) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void CameraView::mouseMoveEvent(QMouseEvent* event) {
    setCursor(box_at(event->position().toPoint()) >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QLabel::mouseMoveEvent(event);
}

void CameraView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        const int i = box_at(event->position().toPoint());
        if (i >= 0) {
            FaceClickInfo info{"unknown", {}, {}};
            // The index comes from the painted boxes but the data from the current _detections; an
            // index past their end reports "unknown" with an empty name and uid.
            if (i < static_cast<int>(_detections.size())) {
                const auto& d = _detections[i];
                info = {QString::fromStdString(d.status), QString::fromStdString(d.name),
                        QString::fromStdString(d.uid)};
            }
            emit face_clicked(info);
        }
    }
    QLabel::mousePressEvent(event);
}

}  // namespace tarn
