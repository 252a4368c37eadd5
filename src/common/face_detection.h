#pragma once
#include <QMetaType>
#include <QString>

#include <string>
#include <vector>

namespace tarn {

// One face of one analysis, as the camera view draws it; box in full-frame
// pixels.
struct FaceDetection {
    int top = 0, right = 0, bottom = 0, left = 0;
    std::string status;  // "recognized", "unknown" or "passive"
    std::string name;
    std::string uid;
    bool operator==(const FaceDetection& o) const {
        return top == o.top && right == o.right && bottom == o.bottom && left == o.left && status == o.status &&
               name == o.name && uid == o.uid;
    }
};

// The face the operator clicked in the camera view: its status, shown name
// and uid (empty for an unrecognised face).
struct FaceClickInfo {
    QString status;
    QString name;
    QString uid;
};

}  // namespace tarn

Q_DECLARE_METATYPE(std::vector<tarn::FaceDetection>)
Q_DECLARE_METATYPE(tarn::FaceClickInfo)
