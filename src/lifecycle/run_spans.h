// The two span records that stand for a whole run: the root of its own tree, and its summary in the
// tree of the run that encloses it.
#pragma once

#include "lifecycle/outcome.h"

namespace tarvon {

/// Puts the root span at the head of the span buffer. The payloads have been made safe.
void insert_root_span(TarvonContext& run, const Outcome& outcome, const Object& input_data,
                      const Object& output_data);

/// Adds the summary span and the run's totals to its parent, if it has one that has started.
void report_to_parent(TarvonContext& run, const Text& status);

}  // namespace tarvon
