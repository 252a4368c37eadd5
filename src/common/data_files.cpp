#include "common/data_files.h"

#include "common/platform_info.h"
#include "common/system_calls.h"

#include <QStandardPaths>

#include <filesystem>

namespace fs = std::filesystem;

namespace tarn {

namespace {

constexpr int DEV_TREE_MAX_LEVELS = 4;

std::string join(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

bool is_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// The installed layout's data folder, relative to the executable.
std::string installed_dir(const SearchBase& base) {
    if (base.executable_dir.empty()) return {};
    const fs::path exe(base.executable_dir);
    if (base.system == "Windows") return exe.lexically_normal().string();
    if (base.system == "Darwin") return (exe / ".." / "Resources").lexically_normal().string();
    return (exe / ".." / "share" / "tarn-speaker-detection").lexically_normal().string();
}

std::string development_tree(const SearchBase& base) {
    if (base.executable_dir.empty()) return {};
    fs::path dir = fs::path(base.executable_dir).lexically_normal();
    for (int level = 0; level < DEV_TREE_MAX_LEVELS && dir.parent_path() != dir; ++level) {
        dir = dir.parent_path();
        if (is_file(dir / "CMakeLists.txt") && is_file(dir / "resources" / "tarn_logo.svg")) return dir.string();
    }
    return {};
}

}  // namespace

SearchBase current_search_base() {
    SearchBase base;
    base.system = system_info().system.toStdString();
    const std::string exe = executable_path();
    if (!exe.empty()) base.executable_dir = fs::path(exe).parent_path().string();
    for (const QString& dir : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
        base.system_data_dirs.push_back(dir.toStdString());
    }
    return base;
}

std::vector<std::string> resource_search_dirs(const SearchBase& base) {
    std::vector<std::string> dirs;
    const std::string installed = installed_dir(base);
    if (!installed.empty()) dirs.push_back(join(installed, "resources"));
    if (const std::string dev = development_tree(base); !dev.empty()) dirs.push_back(join(dev, "resources"));
    return dirs;
}

std::vector<std::string> weights_search_dirs(const SearchBase& base) {
    std::vector<std::string> dirs;
    const std::string installed = installed_dir(base);
    if (!installed.empty()) dirs.push_back(join(installed, "models"));
    if (const std::string dev = development_tree(base); !dev.empty()) {
        dirs.push_back((fs::path(dev) / ".deps" / "face-api-1.7.15" / "model").string());
    }
    return dirs;
}

std::vector<std::string> landmarks_search_dirs(const SearchBase& base) {
    std::vector<std::string> dirs;
    const std::string installed = installed_dir(base);
    if (!installed.empty()) dirs.push_back(join(installed, "models"));
    for (const std::string& data : base.system_data_dirs) dirs.push_back(join(data, "dlib"));
    return dirs;
}

FoundFile find_data_file(const std::string& what, const std::string& name, const std::vector<std::string>& dirs) {
    std::string searched;
    for (const std::string& dir : dirs) {
        const fs::path path = fs::path(dir) / name;
        if (is_file(path)) return {path.string(), {}};
        searched += (searched.empty() ? "" : ", ") + dir;
    }
    return {{}, what + " " + name + " not found (searched: " + (searched.empty() ? "no folder" : searched) + ")"};
}

}  // namespace tarn
