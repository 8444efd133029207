// The final hand-over at exit: everything still buffered is sent, and the run is completed.
#pragma once

#include "host/task.h"
#include "lifecycle/outcome.h"

namespace tarvon {

/// Gives the answer to the completion, or None. A step that fails is a warning and the rest are
/// still tried; only `PolicyViolationError` ends it early. A block that comes in with a flush still
/// under way is written to `outcome`.
Task<Object> hand_over(TarvonContext& run, Form form, Object run_id, Outcome& outcome);

}  // namespace tarvon
