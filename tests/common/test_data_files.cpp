/*
 * Checks where data files are looked up. resource_search_dirs, weights_search_dirs and
 * landmarks_search_dirs turn a SearchBase (system name, executable folder, data folders) into an
 * ordered list of folders. find_data_file returns the first file found in that list, or an error
 * naming every folder tried. Each case builds a tree of one-byte files in a temporary folder, so
 * installed Linux, development checkout, macOS bundle and Windows layouts can be compared side by
 * side.
 */
#include "common/data_files.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace tarn;

namespace {

// Files in a temporary folder, named relative to it.
struct Tree {
    QTemporaryDir dir;
    // An empty name maps to an empty string, not the temporary folder, so an expected "not found"
    // matches the empty path find_data_file returns. Normalising keeps the string comparison
    // exact.
    std::string path(const std::string& relative) const {
        if (relative.empty()) return {};
        return (fs::path(dir.path().toStdString()) / relative).lexically_normal().string();
    }
    // Creates any missing parent folders; only the file's existence matters to the search.
    void add(const std::string& relative) {
        fs::create_directories(fs::path(path(relative)).parent_path());
        std::ofstream(path(relative)) << "x";
    }
};

// Installed data lives under <prefix>/share/tarn-speaker-detection, where the cases take the
// prefix as the folder above bin, e.g. opt/t for opt/t/bin.
const std::string SHARE = "share/tarn-speaker-detection/";
const std::string DEV_WEIGHTS = ".deps/face-api-1.7.15/model/";
const std::string SYSTEM_LANDMARKS = "usr/share/dlib/shape_predictor_68_face_landmarks.dat";

}  // namespace

TEST(DataFiles, EachFileComesFromTheFirstFolderThatHasIt) {
    struct Case {
        const char* what;
        const char* system;
        std::string executable_dir;
        std::vector<std::string> files;
        std::string logo, weights, landmarks;  // expected, "" for not found
    };
    // Trace of the fourth case: from src/stage/bin, the installed prefix src/stage holds the
    // weights, and it wins over src/.deps. The logo exists only in src, which counts as a
    // development tree because src/CMakeLists.txt exists. No landmark file exists, so that
    // expectation is empty.
    const Case cases[] = {
        {"installed on Linux, landmarks from the system's dlib folder",
         "Linux",
         "opt/t/bin",
         {"opt/t/" + SHARE + "resources/tarn_logo.svg", "opt/t/" + SHARE + "models/face_recognition_model.bin",
          SYSTEM_LANDMARKS},
         "opt/t/" + SHARE + "resources/tarn_logo.svg",
         "opt/t/" + SHARE + "models/face_recognition_model.bin",
         SYSTEM_LANDMARKS},
        {"a shipped landmark model comes before the system's",
         "Linux",
         "opt/t/bin",
         {"opt/t/" + SHARE + "models/shape_predictor_68_face_landmarks.dat", SYSTEM_LANDMARKS},
         "",
         "",
         "opt/t/" + SHARE + "models/shape_predictor_68_face_landmarks.dat"},
        {"development tree: build folder inside the sources",
         "Linux",
         "src/build/tests",
         {"src/CMakeLists.txt", "src/resources/tarn_logo.svg", "src/" + DEV_WEIGHTS + "face_recognition_model.bin",
          SYSTEM_LANDMARKS},
         "src/resources/tarn_logo.svg",
         "src/" + DEV_WEIGHTS + "face_recognition_model.bin",
         SYSTEM_LANDMARKS},
        {"the installed layout comes before the development tree",
         "Linux",
         "src/stage/bin",
         {"src/CMakeLists.txt", "src/resources/tarn_logo.svg", "src/" + DEV_WEIGHTS + "face_recognition_model.bin",
          "src/stage/" + SHARE + "models/face_recognition_model.bin"},
         "src/resources/tarn_logo.svg",
         "src/stage/" + SHARE + "models/face_recognition_model.bin",
         ""},
        {"a folder without CMakeLists.txt is no development tree",
         "Linux",
         "x/bin",
         {"x/resources/tarn_logo.svg", "x/" + DEV_WEIGHTS + "face_recognition_model.bin"},
         "",
         "",
         ""},
        {"macOS bundle",
         "Darwin",
         "T.app/Contents/MacOS",
         {"T.app/Contents/Resources/resources/tarn_logo.svg",
          "T.app/Contents/Resources/models/face_recognition_model.bin"},
         "T.app/Contents/Resources/resources/tarn_logo.svg",
         "T.app/Contents/Resources/models/face_recognition_model.bin",
         ""},
        {"Windows: beside the executable",
         "Windows",
         "Programs/tarn",
         {"Programs/tarn/resources/tarn_logo.svg", "Programs/tarn/models/face_recognition_model.bin",
          "Programs/" + SHARE + "models/face_recognition_model.bin"},
         "Programs/tarn/resources/tarn_logo.svg",
         "Programs/tarn/models/face_recognition_model.bin",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree;
        for (const auto& f : c.files) tree.add(f);
        // The data folders stand in for per-user and system share folders. The landmark model is
        // also looked for in their dlib subfolder, but the weights are not.
        const SearchBase base{
            c.system, tree.path(c.executable_dir), {tree.path("home/.local/share"), tree.path("usr/share")}};
        EXPECT_EQ(find_data_file("logo", "tarn_logo.svg", resource_search_dirs(base)).path, tree.path(c.logo));
        EXPECT_EQ(find_data_file("weights", WEIGHTS_FILE, weights_search_dirs(base)).path, tree.path(c.weights));
        EXPECT_EQ(find_data_file("landmarks", LANDMARKS_FILE, landmarks_search_dirs(base)).path,
                  tree.path(c.landmarks));
    }
}

TEST(DataFiles, AMissingFileIsNamedWithEveryFolderSearched) {
    Tree tree;
    tree.add("src/CMakeLists.txt");
    tree.add("src/resources/tarn_logo.svg");
    tree.add("usr/share/dlib/" + std::string(WEIGHTS_FILE));  // not a place for the weights
    const SearchBase base{"Linux", tree.path("src/build/bin"), {tree.path("usr/share")}};
    const FoundFile weights = find_data_file("face-recognition weights", WEIGHTS_FILE, weights_search_dirs(base));
    EXPECT_EQ(weights.path, "");
    // Folders are listed in search order: the installed prefix first, then the development tree's
    // weights folder without its trailing slash.
    EXPECT_EQ(weights.error, "face-recognition weights face_recognition_model.bin not found (searched: " +
                                 tree.path("src/build/" + SHARE + "models") + ", " +
                                 tree.path("src/" + DEV_WEIGHTS.substr(0, DEV_WEIGHTS.size() - 1)) + ")");
    const FoundFile landmarks = find_data_file("landmark model", LANDMARKS_FILE, landmarks_search_dirs(base));
    EXPECT_EQ(landmarks.error, "landmark model shape_predictor_68_face_landmarks.dat not found (searched: " +
                                   tree.path("src/build/" + SHARE + "models") + ", " + tree.path("usr/share/dlib") +
                                   ")");
    // With no folders to search, the message says so rather than listing nothing.
    EXPECT_EQ(find_data_file("x", "y", {}).error, "x y not found (searched: no folder)");
}

TEST(DataFiles, TheRunningProgramIsFoundFromItsOwnFolder) {
    // This test binary lives in the build tree inside the sources, so it
    // finds the development tree's files without any compiled-in path.
    const SearchBase base = current_search_base();
    // The base must point at this test binary's own folder.
    EXPECT_TRUE(fs::exists(fs::path(base.executable_dir) / "test_common")) << base.executable_dir;
    EXPECT_NE(find_data_file("logo", "tarn_logo.svg", resource_search_dirs(base)).path, "");
}
