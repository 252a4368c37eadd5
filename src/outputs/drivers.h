#pragma once
// The drivers, one per protocol; make_driver picks by type.
#include "common/result.h"
#include "outputs/output_target.h"

#include <memory>

namespace tarn::outputs {

using DriverResult = Result<std::unique_ptr<OutputDriver>>;

DriverResult make_webhook(const TargetSetup& setup);
DriverResult make_companion(const TargetSetup& setup);
DriverResult make_vmix(const TargetSetup& setup);
DriverResult make_osc(const TargetSetup& setup);
DriverResult make_casparcg(const TargetSetup& setup);
DriverResult make_obs(const TargetSetup& setup);

}  // namespace tarn::outputs
