// The settings that policies give a run through their pre-execution evaluations. Used by entry,
// which a malformed evaluation makes fail.
#pragma once

#include "context/context.h"

namespace tarvon {

/// Set by entry. Before that, reading it raises `AttributeError`.
inline Object pre_execution_evaluations(const TarvonContext& run) {
    return run.self().attr("_pre_execution_evaluations"_k);
}

void apply_audit_log_config(TarvonContext& run);
void apply_code_execution_config(TarvonContext& run);

}  // namespace tarvon
