// Starting a run on the control plane: a real one, or the record of one that a policy refused.
#pragma once

#include "context/lineage.h"
#include "host/task.h"

namespace tarvon {

Task<void> start_run(TarvonContext& run, Form form, Ancestry ancestry);

/// Starts a run and completes it as blocked, as far as it can, then raises `PolicyViolationError`.
Task<void> refuse_run(TarvonContext& run, Form form, Object verdict, Ancestry ancestry);

}  // namespace tarvon
