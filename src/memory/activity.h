// Reports of what an agent does with its memory. They leave in the conversation state.
#pragma once

#include "context/context.h"

namespace tarvon {

void record_memory_write(TarvonContext& run, const Text& memory_type, const Text& content,
                         const Text& slot_name, const Text& scope_key, const Object& data);

/// Records one memory operation as a span. Never raises an ordinary error.
void trace_memory(TarvonContext& run, const Text& operation, const Text& tier,
                  const Text& slot_name, const Text& summary, const Text& store = {},
                  const Maybe<Dict>& extra_attributes = {}, const Maybe<Dict>& output_data = {});

/// The agent's name, and its session or else its run.
Text default_memory_scope(const TarvonContext& run);

}  // namespace tarvon
