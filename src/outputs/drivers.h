#pragma once
// The drivers, one per protocol; make_driver picks by type.
#include "common/result.h"
#include "outputs/output_target.h"

#include <memory>

namespace tarn::outputs {

using DriverResult = Result<std::unique_ptr<OutputDriver>>;

DriverResult make_webhook(const TargetSpec& spec);
DriverResult make_companion(const TargetSpec& spec);
DriverResult make_vmix(const TargetSpec& spec);
DriverResult make_osc(const TargetSpec& spec);
DriverResult make_casparcg(const TargetSpec& spec);
DriverResult make_obs(const TargetSpec& spec);

}  // namespace tarn::outputs
