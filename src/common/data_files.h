#pragma once
// Where the program finds its own files at run time: the resource folder
// (logo, icons), the face-recognition weights and the landmark model. No
// folder of the build machine is compiled in; each is looked for, in order:
//   1. the installed layout beside the executable: ../share/tarn-speaker-detection
//      (Linux), ../Resources (a macOS bundle), the executable's own folder
//      (Windows), with the sub-folders resources/ and models/;
//   2. the development tree: the nearest folder above the executable that
//      holds CMakeLists.txt and resources/tarn_logo.svg, with the weights
//      that 'make deps' fetched into .deps/;
//   3. for the landmark model only: the system's dlib data folders
//      (<data dir>/dlib for each shared data folder, e.g. /usr/share/dlib).
#include <string>
#include <vector>

namespace tarn {

inline constexpr const char* WEIGHTS_FILE = "face_recognition_model.bin";
inline constexpr const char* MANIFEST_FILE = "face_recognition_model-weights_manifest.json";
inline constexpr const char* LANDMARKS_FILE = "shape_predictor_68_face_landmarks.dat";

// What the search starts from.
struct SearchBase {
    std::string system;                         // "Linux", "Darwin" or "Windows"
    std::string executable_dir;                 // "" when unknown
    std::vector<std::string> system_data_dirs;  // shared data folders, e.g. /usr/local/share, /usr/share
};
SearchBase current_search_base();

// The folders to look in, first match wins.
std::vector<std::string> resource_search_dirs(const SearchBase& base);
std::vector<std::string> weights_search_dirs(const SearchBase& base);
std::vector<std::string> landmarks_search_dirs(const SearchBase& base);

struct FoundFile {
    std::string path;   // "" when not found
    std::string error;  // names the file and every folder searched; "" when found
};
// The first regular file `name` in `dirs`; `what` says what it is, for the error.
FoundFile find_data_file(const std::string& what, const std::string& name, const std::vector<std::string>& dirs);

}  // namespace tarn
