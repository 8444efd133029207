// The OpenTelemetry span of the run as a whole. Used by entry and exit; no failure of the tracing
// layer reaches the agent.
#pragma once

#include "context/context.h"

namespace tarvon {

/// Starts the span, notes its ids and makes it the current one.
void open_agent_span(TarvonContext& run);

/// Mirrors the pre-execution evaluations that did not simply allow the run.
void mirror_evaluations(const TarvonContext& run);

/// A policy block is not an error of the span.
void end_agent_span(const TarvonContext& run, const Object& exc_type, const Object& exc_val);
void detach_agent_span(TarvonContext& run);

}  // namespace tarvon
