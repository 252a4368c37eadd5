#pragma once
#include "common/result.h"

#include <QString>

#include <string>

namespace tarn {

// Replaces the file's whole content through a temporary file in the same
// folder and a rename, so a crash or a full disk never leaves a half-written
// file. The file is the user's alone (0600 on Linux and macOS), also when it
// existed with a wider mode. The reason, "cannot write PATH: ...", when it
// cannot; the old file is then left as it was.
Result<void> write_file_atomically(const QString& path, const std::string& bytes);

}  // namespace tarn
