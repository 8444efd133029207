// Sending during a run, and readying the span buffer to be sent. Each of these takes the run's lock
// itself, and is linear in the records.
#pragma once

#include "context/context.h"

namespace tarvon {

/// Sends the buffered LLM calls, steps and spans as they are. Never raises an ordinary error.
void flush_eagerly(TarvonContext& run);

/// Turns other libraries' captured spans into span records. One that fails adds none.
void merge_captures(TarvonContext& run, const List& captures);

/// Removes the retrieval spans that hold only placeholders where a real one has the same source.
void remove_placeholder_retrievals(TarvonContext& run);

/// Samples the span buffer down to the cap, keeping its first record, and reports the cut.
void enforce_span_cap(TarvonContext& run);

/// A span record's or a capture's "attributes"; empty when it has none.
inline Dict attributes_of(const Object& span) {
    return as<Dict>(span.get("attributes"_k).otherwise(Dict()));
}

}  // namespace tarvon
