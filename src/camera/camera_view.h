#pragma once
// The live picture with the faces of the last analysis drawn onto it.
#include "camera/preview_picture.h"
#include "common/face_detection.h"

#include <QFont>
#include <QImage>
#include <QLabel>
#include <QRect>

#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace tarn {

// The picture is painted by an opaque widget laid exactly over it, a sibling
// of the view (Qt spares only what lies beneath opaque siblings, not beneath
// opaque children): a new frame repaints that widget alone, not the view's
// parents, and not a card or shadow effect beneath them.
class CameraView : public QLabel {
    Q_OBJECT
public:
    explicit CameraView(QWidget* parent = nullptr);
    ~CameraView() override;

    // Shows the frame with the faces and the badge. `picture` is the frame
    // already scaled for this view (make_preview_picture at the size of
    // preview_target()); without it, or when it was made for another size,
    // the view scales the frame itself.
    void update_frame(const cv::Mat& frame, const cv::Mat& picture = cv::Mat());
    void set_detections(const std::vector<FaceDetection>& detections);
    void override_face_name(const QString& name, const QString& from_uid);
    void set_detection_mode(const QString& mode);
    // Replaces the picture by a text until the next frame (hides QLabel's).
    void setText(const QString& text);

    // Where the preview worker learns the size pictures are shown at.
    std::shared_ptr<const PreviewTarget> preview_target() const { return target_; }

    const std::vector<FaceDetection>& detections() const { return _detections; }
    const std::vector<QRect>& pix_boxes() const { return _pix_boxes; }
    QPoint pix_offset() const { return {_pix_offset_x, _pix_offset_y}; }
    QString detection_mode() const { return _det_mode; }
    bool showing_picture() const;
    // The widget that paints the picture (its paint events are the shown frames).
    QWidget* picture_widget() const { return screen_; }

    static QColor status_color(const std::string& status);

signals:
    void face_clicked(const tarn::FaceClickInfo& info);

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    bool event(QEvent* event) override;

private:
    friend class CameraPicture;
    int box_at(const QPoint& widget_point) const;
    void place_screen();
    void paint_picture(QPainter& p) const;

    std::vector<FaceDetection> _detections;
    std::vector<FaceDetection> painted_;  // the faces of the picture shown
    QString _det_mode = "Gesichtserkennung";
    std::vector<QRect> _pix_boxes;
    int _pix_offset_x = 0;
    int _pix_offset_y = 0;
    bool live_ = false;
    bool live_picture_ = false;  // a picture, not a text, is shown

    std::shared_ptr<PreviewTarget> target_ = std::make_shared<PreviewTarget>();
    cv::Mat picture_pixels_;  // owns the pixels picture_ reads
    QImage picture_;
    QWidget* screen_;  // beside the view in its parent; the view's child while it has none
    QFont tag_font_{"Manrope", 11};
    QFont badge_font_{"Manrope", 10};
};

}  // namespace tarn
