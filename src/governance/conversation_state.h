// The conversation state: the summary of a run so far that policies are evaluated against.
// Both functions take the run's lock themselves.
#pragma once

#include "context/context.h"

namespace tarvon {

/// A copy, one level deep, that later recording does not change. None when there is nothing to
/// judge.
Maybe<Dict> build_conversation_state(TarvonContext& run);

/// The bounded footprint of the run's memory reads and writes. None when it made neither.
Maybe<Dict> build_memory_snapshot(TarvonContext& run);

}  // namespace tarvon
