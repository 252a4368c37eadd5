// Detection control: starting and stopping the worker, the current speaker,
// manual assignment and clearing.
#include "tarn_speaker_app.h"

#include "detection_worker.h"

namespace tarn {

void TarnSpeakerApp::_toggle_detection() {}
void TarnSpeakerApp::_clear_speaker() {}
void TarnSpeakerApp::_open_manual_assign() {}
void TarnSpeakerApp::_reset_assignments() {}

}  // namespace tarn
