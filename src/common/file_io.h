#pragma once
#include <QString>

#include <string>

namespace tarn {

// Replaces the file's whole content through a temporary file in the same
// folder and a rename, so a crash or a full disk never leaves a half-written
// file. The file is the user's alone (0600 on Linux and macOS), also when it
// existed with a wider mode. Throws std::runtime_error when it cannot.
void write_file_atomically(const QString& path, const std::string& bytes);

}  // namespace tarn
