#pragma once
#include <QString>

namespace tarn {

// The per-user folder ".tarn" in the user's home folder, and the files in it.
QString user_dir();
QString config_path();
QString history_path();
QString face_cache_dir();

// The folder of the program's own files (logo, icons), found at run time
// (see data_files.h): the installed one, else the development tree's.
QString resource_dir();

// Creates the per-user folder with any missing parents; false when it cannot.
bool ensure_user_dir();

}  // namespace tarn
