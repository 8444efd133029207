// The mid-run governance check, which most recording operations end with, and the block it can
// put on a run. Nothing here may be called with the run's lock held.
#pragma once

#include "context/context.h"

namespace tarvon {

/// Blocks the run for the rest of its life. Raises nothing itself.
void block_run(TarvonContext& run, const Object& reason);

/// Records the evaluations in the answer to a send, and raises if its verdict is a block.
void check_governance_response(TarvonContext& run, const Object& response);

/// Makes a send and reads its answer. A send that failed may still carry a verdict: that is acted
/// on too, and then the failure goes on.
Task<void> send_and_check(TarvonContext& run, Task<Object> send);

/// Sends the buffered LLM calls and steps to be judged. Raises `PolicyViolationError` on a block,
/// new or old; any other failure is a warning.
void flush_and_check_governance(TarvonContext& run);

inline bool governed_mid_run(const TarvonContext& run) {
    return run.governance.mid_execution && run.run_info;
}

inline void trigger_governance(TarvonContext& run) {
    if (governed_mid_run(run)) flush_and_check_governance(run);
}

}  // namespace tarvon
