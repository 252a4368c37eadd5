#pragma once
// Release check, download and clean-up. Blocking; the check and the download
// run on worker threads (update_threads.h).
#include "update/release_record.h"
#include "update/update_system.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

// Build settings: the release repository ("owner/name") and its
// latest-release endpoint on the REST API.
extern const char* const GITHUB_REPO;
extern const char* const GITHUB_API;

// Where releases come from, how long the transfers may take, and the system
// that installs them. Tests point it at a local release host.
struct UpdateEnvironment {
    std::string release_url = GITHUB_API;
    std::string ca_file;  // extra trusted certificates; empty: the system's store
    long check_timeout_ms = 10000;
    long connect_timeout_ms = 30000;
    long stall_timeout_s = 30;
    UpdateSystem system;
};

// A newer release with an asset for this system, or nothing. Never fails
// outward: every failure is "no update" with a console line.
std::optional<UpdateInfo> check_for_update(const UpdateEnvironment& env = {},
                                           const std::function<bool()>& cancelled = {});

// Receives whole percentages from 0 to 100.
using ProgressCallback = std::function<void(int percent)>;

// The downloaded file is not the one the release names.
class DigestMismatch : public UpdateError {
public:
    using UpdateError::UpdateError;
};

// Downloads url into a fresh "tarn_update_*" folder in the temporary folder
// and gives the file's full path. The URL must be https (plain http only to
// a loopback address), digest must be "sha256:<hex>" (anything else is
// refused before the download) and the file must match it (DigestMismatch;
// the file is removed). Every failure throws UpdateError with its message.
std::string download_update(const std::string& url, const ProgressCallback& progress, const std::string& digest,
                            const UpdateEnvironment& env = {}, const std::function<bool()>& cancelled = {});

// Removes what an earlier update left behind; never fails outward.
void cleanup_old_update(const UpdateSystem& system = {});

}  // namespace tarn
