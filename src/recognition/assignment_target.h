#pragma once
#include "recognition/face_engine.h"
#include "recognition/face_models.h"

#include <memory>
#include <vector>

namespace tarn {

// What a manual assignment changes: the face engine that detection uses and
// the unrecognised faces of its latest analysis.
class AssignmentTarget {
public:
    virtual ~AssignmentTarget() = default;
    // Null while detection has no engine.
    virtual std::shared_ptr<FaceEngine> engine() const = 0;
    virtual std::vector<Descriptor> get_unknown_faces() const = 0;
};

}  // namespace tarn
