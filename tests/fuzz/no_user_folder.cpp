// The config target reads texts, never files: the per-user folder's paths
// are only linked, so the target needs none of the program's file lookup.
#include "common/paths.h"

namespace tarn {

QString config_path() { return {}; }
QString history_path() { return {}; }

}  // namespace tarn
