// The detective gates: local decisions on an operation that has already happened.
#pragma once

#include "context/context.h"

namespace tarvon {

/// Has `signal` judged, unless the attribute named `flag` shows that `surface` has blocked before.
/// A block only marks the run, to be raised by its next check. Never raises an ordinary error.
void consult_gate(TarvonContext& run, const Text& surface, const Dict& signal, const Text& flag);

}  // namespace tarvon
