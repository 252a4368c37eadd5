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

// Creates the per-user folder and its "face_cache" with any missing parents;
// false when it cannot. On Linux and macOS both folders are the user's alone
// (0700) and every file directly in them too (0600): the configuration holds
// the api key and the cache biometric descriptors. Folders and files of an
// earlier version are tightened to these modes here.
bool ensure_user_dir();

// Creates dir (one level; its parent must exist) for the user alone, or
// tightens it when it exists; false when it cannot be made.
bool make_private_dir(const QString& dir);

}  // namespace tarn
