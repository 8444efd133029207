// How a run ended, as exit reports it to the log, the root span and the control plane.
#pragma once

#include "context/context.h"

namespace tarvon {

struct Outcome {
    Text status;  // "success", "error" or "blocked"
    Text error;
    Text error_type;
    Text traceback;
    bool real_error;  // the block raised, and not for a policy; a blocked run may have this too
};

/// The outcome of a run that is marked as blocked. `message` serves if the block gave no reason.
Outcome blocked_outcome(const TarvonContext& run, const Text& message, bool real_error);

/// How the finalizer completes a run that a policy stopped, if its exit does not: blocked all the
/// same, with the verdict.
Ending blocked_ending(const Outcome& blocked);

/// How the finalizer completes a run whose exit did not get so far as to weigh it up: blocked if
/// a policy stopped it, and otherwise as `cut_short`.
Ending ending_without_outcome(const TarvonContext& run, Ending cut_short);

/// A block on the run wins over however its `with` block ended.
Outcome determine_outcome(const TarvonContext& run, const Object& exc_type, const Object& exc_val,
                          const Object& exc_tb);

}  // namespace tarvon
