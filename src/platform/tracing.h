// The package's tracing layer and the OpenTelemetry API. Never called with the run's lock held.
#pragma once

#include "host/containers.h"

namespace tarvon::tracing {

bool available();
bool captures_content();
Object infer_provider(const Text& model);
Object attribute_key(const Text& constant);
Object safe_attribute(const Object& value);
void flush();

Object no_op_span();

/// False for None and for the no-op span.
bool is_real(const Object& span);

/// How a mirrored event ended. A failed one gets an error status, described by `message` when
/// there is one.
struct Outcome {
    bool failed = false;
    Text message;
};

/// Mirrors an event of the run whose span is `agent` as a span with no duration: `starter` is given
/// `keywords`, and the span the `attributes` that are not None, and an error status when the
/// `outcome` is a failure. Where this thread or task has no current span, as on a worker thread,
/// the span is a child of `agent`. Never raises an ordinary error, and ends any span it started.
/// The span is made and ended in a copy of this thread's or task's context, which is all that it
/// changes.
void mirror(const Object& agent, const Text& starter, Fields keywords, Fields attributes = {},
            const Outcome& outcome = {});

inline void mirror_tool(const Object& agent, const Text& name, const Text& type, Fields attributes,
                        const Outcome& outcome = {}) {
    mirror(agent, "start_tool_span"_k, {{"tool_name"_k, name}, {"tool_type"_k, type}}, attributes,
           outcome);
}

inline void mirror_governance(const Object& agent, const Object& policy_name, const Object& action,
                              const Object& category, Fields attributes) {
    mirror(agent, "start_governance_span"_k,
           {{"policy_name"_k, policy_name}, {"action"_k, action}, {"category"_k, category}},
           attributes);
}

Object start_agent_span(Fields keywords);

/// Makes `span` the current one in this thread or task, and returns the token for `detach`.
Object attach(const Object& span);
void detach(const Object& token);

void mark_ok(const Object& span);
void mark_failed(const Object& span, const Object& exception);

}  // namespace tarvon::tracing
