#pragma once
#include "update/update_system.h"

#include <QString>

#include <cstdint>
#include <string>

namespace tarn {

// An archive entry's name as a relative path ("/" between components) that
// stays beneath the extraction folder: "\" counts as a separator, and the
// absolute root (leading separators, a drive or a share name), "." and ".."
// are dropped. Empty when nothing is left.
std::string safe_entry_path(const std::string& name);

// What one package may unpack to: far above any release of ours, far below
// what a crafted archive could make of a few kilobytes.
struct ZipLimits {
    std::uint64_t max_total_bytes = 2ull << 30;
    std::uint64_t max_entries = 20000;
    std::uint64_t max_link_target = 4096;
};

// Writes every entry of the ZIP archive beneath dest, restoring the owner's
// execute bit and symbolic links; modes are masked with 0755, so nothing
// becomes writable for others. A link that resolves outside dest, more
// entries, more bytes or a longer link target than the limits allow make the
// whole extraction fail. Throws UpdateError.
void extract_zip(const QString& archive, const QString& dest, const ZipLimits& limits = {});

}  // namespace tarn
