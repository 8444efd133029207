// The run's governance timeline: policy evaluations, and the steps of a human approval.
#pragma once

#include "context/context.h"

namespace tarvon {

inline constexpr int default_policy_priority = 100;

void record_policy_check(TarvonContext& run, const Text& policy_name, const Text& action,
                         const Text& category, const Text& reason, Real duration_ms,
                         const Text& phase, Whole priority);

}  // namespace tarvon
