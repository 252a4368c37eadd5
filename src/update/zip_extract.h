#pragma once
#include "update_system.h"

#include <QString>

#include <string>

namespace tarn {

// An archive entry's name as a relative path ("/" between components) that
// stays beneath the extraction folder: "\" counts as a separator, and the
// absolute root (leading separators, a drive or a share name), "." and ".."
// are dropped. Empty when nothing is left.
std::string safe_entry_path(const std::string& name);

// Writes every entry of the ZIP archive beneath dest, restoring Unix
// permission bits and symbolic links. A link that resolves outside dest makes
// the whole extraction fail. Throws UpdateError.
void extract_zip(const QString& archive, const QString& dest);

}  // namespace tarn
