// The final hand-over at exit: everything still buffered is sent, and the run is completed.
#pragma once

#include "host/task.h"
#include "lifecycle/outcome.h"

namespace tarvon {

/// Gives the answer to the completion, or None. A step that fails is a warning and the rest are
/// still tried, and what could not be sent is left to the finalizer. A `PolicyViolationError`, or
/// any other error that leaves the sends, skips the rest of them, but the run is completed before
/// it goes on: blocked for the violation. A block that comes in with a flush still under way is
/// written to `outcome`.
Task<Object> hand_over(TarvonContext& run, Form form, Object run_id, Outcome& outcome);

}  // namespace tarvon
