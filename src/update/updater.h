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

// Downloads the update's package into a fresh "tarn_update_*" folder in the
// temporary folder and gives the file's full path. First the release's
// SHA256SUMS and its signature are fetched and checked against the release
// key (env.system.release_key); the package must be listed there under its
// file name, agree with the record's digest when it names one, and match
// (DigestMismatch; the file is removed). The sums and their signature stay
// beside the package, where the installer checks them again. Every URL must
// be https (plain http only to a loopback address). Every failure throws
// UpdateError with its message; an unsigned release fetches nothing.
std::string download_update(const UpdateInfo& update, const ProgressCallback& progress,
                            const UpdateEnvironment& env = {}, const std::function<bool()>& cancelled = {});

// Removes what an earlier update left behind; never fails outward.
void cleanup_old_update(const UpdateSystem& system = {});

}  // namespace tarn
