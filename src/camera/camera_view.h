#pragma once
// The live picture with the faces of the last analysis drawn onto it.
#include "face_detection.h"

#include <QLabel>
#include <QRect>

#include <opencv2/core.hpp>

#include <vector>

namespace tarn {

struct FaceClickInfo {
    QString status;
    QString name;
    QString uid;
};

class CameraView : public QLabel {
    Q_OBJECT
public:
    explicit CameraView(QWidget* parent = nullptr);

    void update_frame(const cv::Mat& frame);
    void set_detections(const std::vector<FaceDetection>& detections);
    void override_face_name(const QString& name, const QString& from_uid);
    void set_detection_mode(const QString& mode);

    const std::vector<FaceDetection>& detections() const { return _detections; }
    const std::vector<QRect>& pix_boxes() const { return _pix_boxes; }
    QPoint pix_offset() const { return {_pix_offset_x, _pix_offset_y}; }
    QString detection_mode() const { return _det_mode; }

    static QColor status_color(const std::string& status);

signals:
    void face_clicked(const tarn::FaceClickInfo& info);

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    int box_at(const QPoint& widget_point) const;

    std::vector<FaceDetection> _detections;
    QString _det_mode = "Gesichtserkennung";
    std::vector<QRect> _pix_boxes;
    int _pix_offset_x = 0;
    int _pix_offset_y = 0;
    bool live_ = false;
};

}  // namespace tarn

Q_DECLARE_METATYPE(tarn::FaceClickInfo)
