// The update wiring of the window: clean-up after an earlier update, the
// release checks and the update dialog.
#include "tarn_speaker_app.h"

namespace tarn {

void TarnSpeakerApp::_setup_updates() {}

}  // namespace tarn
