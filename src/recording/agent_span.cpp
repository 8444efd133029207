/*
 * Starts the OpenTelemetry span of a whole run, keeps it in `run.trace` with its ids and context
 * token, and later ends it and detaches the token. `open_agent_span` has to come first, since the
 * other functions work on what it stored there. If the start fails, a no-op span takes its place,
 * so the later steps still have an object to test and to call.
 */
#include "recording/agent_span.h"

#include "governance/configuration.h"
#include "platform/tracing.h"
#include "platform/violation.h"
#include "recording/bindings.h"

namespace tarvon {
namespace {

// `set_if_true` leaves out an identity field that is empty, so the span carries no blank
// attributes. The session id goes in under two keys.
Object start_span(const TarvonContext& run) {
    const Identity& who = run.identity;
    const Dict extra;
    extra.set_if_true(tracing::attribute_key("SESSION_ID"_k), who.session_id);
    extra.set_if_true("gen_ai.conversation.id"_k, who.session_id);
    extra.set_if_true(tracing::attribute_key("USER_ID"_k), who.user_id);
    extra.set_if_true(tracing::attribute_key("USER_GROUP"_k), who.user_group);
    return tracing::start_agent_span({{"agent_name"_k, who.agent_name},
                                      {"workflow_name"_k, who.workflow_name},
                                      {"run_id"_k, run.run_id()},
                                      {"extra_attrs"_k, extra}});
}

bool is_live(const TarvonContext& run) {
    return tracing::available() && tracing::is_real(run.trace.span);
}

/// The trace id and the span id in hexadecimal, or two empty texts.
Tuple trace_ids(const TarvonContext& run) {
    // Both ids are replaced in one assignment, after both have been formatted, so a failure
    // halfway leaves two empty texts and not a mixed pair. The formats pad with zeros: a span id
    // of 255 becomes fourteen zeros and `ff`.
    Tuple ids = Tuple::of(Text(), Text());
    best_effort([&] {
        if (!is_live(run)) return;
        const Object context = run.trace.span.method("get_span_context"_k);
        if (!context || !context.attr("trace_id"_k)) return;
        const Object format = builtin("format"_k);
        ids = Tuple::of(format(context.attr("trace_id"_k), "032x"_k),
                        format(context.attr("span_id"_k), "016x"_k));
    });
    return ids;
}

}  // namespace

void open_agent_span(TarvonContext& run) {
    Trace& trace = run.trace;
    if (attempt([&] { trace.span = start_span(run); })) trace.span = tracing::no_op_span();
    const Tuple ids = trace_ids(run);
    trace.trace_id = as<Text>(ids[0]);
    trace.span_id = as<Text>(ids[1]);
    // The token is stored only once `attach` has returned. If the span is not live or attaching
    // fails, it stays None and `detach_agent_span` has nothing to undo.
    best_effort([&] {
        if (is_live(run)) trace.token = tracing::attach(trace.span);
    });
}

void mirror_evaluations(const TarvonContext& run) {
    for (const Object& evaluation : elements(pre_execution_evaluations(run))) {
        const Object action = evaluation.get("action"_k, "allow"_k);
        if (action == "allow"_k) continue;
        // Each evaluation has its own guard, so one that cannot be mirrored does not keep back
        // those after it.
        best_effort([&] {
            tracing::mirror_governance(
                run.trace.span, evaluation.get("policy_name"_k, "unknown"_k), action,
                evaluation.get("category"_k, Text()),
                {{"tarvon.policy.reason"_k, evaluation.get("reason"_k).otherwise({})}});
        });
    }
}

void end_agent_span(const TarvonContext& run, const Object& exc_type, const Object& exc_val) {
    const Object span = run.trace.span;
    const auto set_status = [&] {
        if (!tracing::available()) return;
        if (is_real_error(exc_type)) return tracing::mark_failed(span, exc_val);
        tracing::mark_ok(span);
    };
    best_effort([&] {
        // The status must be set before the span ends, and `try_finally` ends the span even when
        // setting the status fails.
        if (tracing::is_real(span)) try_finally(set_status, [&] { span.method("end"_k); });
    });
}

void detach_agent_span(TarvonContext& run) {
    // The token is cleared before it is used, so a second call does nothing, even if the first
    // detach failed.
    const Object token = std::exchange(run.trace.token, {});
    if (!token.is_none()) best_effort([&] { tracing::detach(token); });
}

void bind_agent_span(ContextClass& context) {
    context.def("_create_otel_span", open_agent_span)
        .def("_extract_otel_trace_context", trace_ids)
        .def("_emit_governance_otel_spans", mirror_evaluations)
        .def("_end_otel_span", end_agent_span, "exc_type"_a, "exc_val"_a)
        .def("_detach_otel_context", detach_agent_span);
}

}  // namespace tarvon
