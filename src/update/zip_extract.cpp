#include "update/zip_extract.h"

#include <zip.h>

#include <QFile>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace tarn {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t CHUNK = 65536;
// The file type in a Unix mode, as ZIP archives record it.
constexpr std::uint32_t TYPE_MASK = 0170000, TYPE_DIR = 0040000, TYPE_LINK = 0120000;

bool is_drive(const std::string& part) {
    return part.size() >= 2 && part[1] == ':' &&
           ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Reads one entry into out, or into the returned text when out is null.
// More than budget bytes fail: an entry's declared size may lie.
std::string read_entry(zip_t* archive, zip_uint64_t index, const std::string& name, std::ofstream* out,
                       std::uint64_t& budget, const std::string& too_much) {
    std::unique_ptr<zip_file_t, EntryCloser> file(zip_fopen_index(archive, index, 0));
    if (!file) throw UpdateError("cannot read " + name + ": " + zip_strerror(archive));
    std::string text;
    std::vector<char> buffer(CHUNK);
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
        if (n < 0) throw UpdateError("cannot read " + name + ": " + zip_file_strerror(file.get()));
        if (n == 0) break;
        if (static_cast<std::uint64_t>(n) > budget) throw UpdateError(too_much);
        budget -= static_cast<std::uint64_t>(n);
        if (out) {
            out->write(buffer.data(), n);
            if (!*out) throw UpdateError("cannot write " + name);
        } else {
            text.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }
    return text;
}

struct Link {
    fs::path path;
    std::string target;
    std::string name;
};

bool is_within(const fs::path& path, const fs::path& root) {
    const auto r = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r.first == root.end();
}

}  // namespace

std::string safe_entry_path(const std::string& name) {
    std::string text = name;
    for (char& c : text)
        if (c == '\\') c = '/';
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::size_t first = 0;
    if (text.rfind("//", 0) == 0) {
        // A share: "//server/share/..."; its two names are the root.
        first = 2;
        int names = 0;
        while (first < parts.size() && names < 2) {
            if (!parts[first].empty()) ++names;
            ++first;
        }
    }
    std::string out;
    for (std::size_t i = first; i < parts.size(); ++i) {
        std::string p = parts[i];
        // A drive in front of the path, wherever it comes from ("C:x",
        // "./C:/x", "C:C:x"), would put it on that drive.
        while (out.empty() && is_drive(p)) p = p.substr(2);
        if (p.empty() || p == "." || p == "..") continue;
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

void extract_zip(const QString& archive_path, const QString& dest, const ZipLimits& limits) {
    int code = 0;
    std::unique_ptr<zip_t, ArchiveCloser> archive(
        zip_open(QFile::encodeName(archive_path).constData(), ZIP_RDONLY, &code));
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw UpdateError("cannot open " + archive_path.toStdString() + ": " + text);
    }
    std::error_code ec;
    const fs::path root = fs::canonical(fs::u8path(dest.toStdString()), ec);
    if (ec) throw UpdateError("no extraction folder " + dest.toStdString());

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries) {
        throw UpdateError("the package holds more than " + std::to_string(limits.max_entries) + " entries");
    }
    const std::string too_large =
        "the package unpacks to more than " + std::to_string(limits.max_total_bytes) + " bytes";
    // What the entries declare is checked before anything is written; what
    // they really hold, while it is written.
    std::uint64_t declared = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &stat) == 0 &&
            (stat.valid & ZIP_STAT_SIZE)) {
            declared += std::min<std::uint64_t>(stat.size, limits.max_total_bytes + 1);
            if (declared > limits.max_total_bytes) throw UpdateError(too_large);
        }
    }
    std::uint64_t budget = limits.max_total_bytes;

    std::vector<Link> links;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
        if (!raw) throw UpdateError(std::string("unreadable entry name: ") + zip_strerror(archive.get()));
        const std::string name = raw;
        const std::string relative = safe_entry_path(name);
        if (relative.empty()) continue;
        const fs::path target = root / fs::u8path(relative);

        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        std::uint32_t mode = 0;
        if (zip_file_get_external_attributes(archive.get(), index, 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX) {
            mode = attributes >> 16;
        }
        const bool is_dir = name.back() == '/' || name.back() == '\\' || (mode & TYPE_MASK) == TYPE_DIR;
        if ((mode & TYPE_MASK) == TYPE_LINK) {
            // Links are made after every file, so no file is ever written
            // through one.
            std::uint64_t link_budget = std::min(limits.max_link_target, budget);
            const std::string link_target = read_entry(archive.get(), index, name, nullptr, link_budget,
                                                       "the link " + name + " names a target longer than " +
                                                           std::to_string(limits.max_link_target) + " bytes");
            budget -= link_target.size();
            links.push_back({target, link_target, name});
            continue;
        }
        if (is_dir) {
            fs::create_directories(target, ec);
            if (ec) throw UpdateError("cannot create " + relative + ": " + ec.message());
            if (mode & 0777) {
                fs::permissions(target, static_cast<fs::perms>(mode & 0755) | fs::perms::owner_all,
                                fs::perm_options::replace, ec);
            }
            continue;
        }
        fs::create_directories(target.parent_path(), ec);
        if (ec) throw UpdateError("cannot create the folder of " + relative + ": " + ec.message());
        {
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            if (!out) throw UpdateError("cannot write " + relative);
            read_entry(archive.get(), index, name, &out, budget, too_large);
            out.close();
            if (!out) throw UpdateError("cannot write " + relative);
        }
        // Never writable for group or others, whatever the archive says;
        // the execute bits stay, as the program needs them.
        if (mode & 0777) {
            const auto perms = static_cast<fs::perms>(mode & 0755) | fs::perms::owner_read | fs::perms::owner_write;
            fs::permissions(target, perms, fs::perm_options::replace, ec);
        }
    }

    // Where each link was made, for the check and for taking them back.
    std::vector<fs::path> made;
    auto refuse = [&](const std::string& why) {
        for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove(*it, ec);
        throw UpdateError(why);
    };
    for (auto& l : links) {
        // The folder a link goes into may lead through links made before it;
        // it must resolve inside before anything is made there.
        std::error_code resolve_error;
        const fs::path parent = fs::weakly_canonical(l.path.parent_path(), resolve_error);
        if (resolve_error || !is_within(parent, root)) refuse("the link " + l.name + " lies outside the package");
        fs::create_directories(parent, ec);
        l.path = parent / l.path.filename();
        fs::create_symlink(fs::u8path(l.target), l.path, ec);
        if (ec) refuse("cannot create the link " + l.name + ": " + ec.message());
        made.push_back(l.path);
    }
    // Checked once all exist, as a link may lead through others. A dangling
    // link is judged by where it points, not by its own place.
    for (const auto& l : links) {
        const fs::path to = fs::u8path(l.target);
        std::error_code resolve_error;
        const fs::path resolved =
            fs::weakly_canonical(to.is_absolute() ? to : l.path.parent_path() / to, resolve_error);
        if (resolve_error || !is_within(resolved, root)) refuse("the link " + l.name + " points outside the package");
    }
}

}  // namespace tarn
