// ZIP entry names as the extraction turns them into paths beneath its
// folder: whatever the name, the path has no root of any system, no "." or
// ".." and no empty component, and cleaning it again changes nothing.
#include "fuzz_check.h"
#include "update/zip_extract.h"

#include <algorithm>
#include <cstring>
#include <string>

using namespace tarn;

namespace {

bool names_a_drive(const std::string& part) {
    return part.size() >= 2 && part[1] == ':' &&
           ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An archive hands names over as C strings.
    const std::string name(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    const std::string path = safe_entry_path(name);
    if (path.empty()) return 0;
    FUZZ_CHECK(path.find('\\') == std::string::npos);
    std::size_t start = 0;
    for (bool first = true;; first = false) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, end - start);
        FUZZ_CHECK(!part.empty() && part != "." && part != "..");
        FUZZ_CHECK(!(first && names_a_drive(part)));
        if (end == path.size()) break;
        start = end + 1;
    }
    FUZZ_CHECK(safe_entry_path(path) == path);
    return 0;
}
