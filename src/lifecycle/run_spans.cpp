/*
 * Describes a finished run as an agent span, once at the head of its own spans and once as a
 * summary among those of the parent run. Both are built from the same attributes and timing. The
 * exit inserts the root before it sends the spans, and reports to the parent only after the
 * hand-over has returned.
 */
#include "lifecycle/run_spans.h"

#include "context/records.h"
#include "lifecycle/bindings.h"
#include "recording/payloads.h"

namespace tarvon {
namespace {

Dict agent_attributes(const Identity& who) {
    Dict attributes{{"agent_name"_k, who.agent_name},
                    {"workflow_name"_k, who.workflow_name},
                    {"gen_ai.agent.name"_k, who.agent_name},
                    {"gen_ai.operation.name"_k, "invoke_agent"_k},
                    {"openinference.span.kind"_k, "AGENT"_k}};
    attributes.set_if_true("gen_ai.conversation.id"_k, who.session_id);
    return attributes;
}

// Callers choose `failed` differently: the root goes by `real_error`, the summary by the status
// "error". A blocked run whose block also raised a ValueError is thus "error" at its own root but
// "ok" in the parent.
Span run_span(const TarvonContext& run, bool failed, const Dict& attributes,
              const Object& input_data, const Object& output_data) {
    return {.name = concat(run.identity.agent_name, "."_k, run.identity.workflow_name),
            .kind = "agent"_k,
            .status = failed ? "error"_k : "ok"_k,
            .duration_ms = run.elapsed_ms(),
            .attributes = attributes,
            .input_data = input_data,
            .output_data = output_data};
}

// A start of 0.0 on either side gives 0, and so does a child that started before its parent.
// Starts of 1500.9 and 1000.0 give 500.
Whole offset_ms(const Clocks& child, const Clocks& parent) {
    if (child.start_ms == 0.0 || parent.start_ms == 0.0) return 0;
    return std::max(Whole(), Whole::truncate(child.start_ms - parent.start_ms));
}

}  // namespace

void insert_root_span(TarvonContext& run, const Outcome& outcome, const Object& input_data,
                      const Object& output_data) {
    const Dict attributes = agent_attributes(run.identity);
    const Dict record =
        span_record(run_span(run, outcome.real_error, attributes, input_data, output_data), 0, {});

    const Hold hold(run);
    attributes.set_if_true("tarvon.integrations"_k, run.annotations.integrations.copy());
    // Goes by `real_error`, not the status: a blocked run that also raised gets
    // "PolicyViolationError" and the block's reason here, with an empty traceback.
    if (outcome.real_error) {
        attributes.set({{"error.type"_k, outcome.error_type}, {"error.message"_k, outcome.error}});
        record.set("events"_k,
                   exception_events(outcome.error_type, outcome.error, outcome.traceback));
    }
    // Put in front of the spans already buffered, and before the exit applies the span cap.
    run.buffers.spans.records.insert(0, List::of(record));
}

void report_to_parent(TarvonContext& run, const Text& status) {
    const Object enclosing = run.lineage.parent;
    // No parent, or one without a run, is no error. A parent of the wrong type raises, which the
    // exit only logs at debug level.
    if (enclosing.is_none() || enclosing.attr("_run_info"_k).is_none()) return;
    TarvonContext* const parent = TarvonContext::inside(enclosing);
    if (parent == nullptr) throw_wrong_type("a TarvonContext", enclosing);
    // A parent entered again since then is in a run that this one is no child of.
    if (!parent->run_info.is(run.lineage.parent_run)) return;

    const Totals totals = current_totals(run);
    const Dict attributes = agent_attributes(run.identity);
    attributes.set({{"child_run_id"_k, run.run_id()},
                    {"tokens_in"_k, totals.tokens_in},
                    {"tokens_out"_k, totals.tokens_out},
                    {"total_tokens"_k, totals.tokens()},
                    {"cost"_k, round_to(totals.cost, 6)},
                    {"llm_calls"_k, totals.llm_calls}});
    const Object input_data = safe_payload_or_none(run.identity.inputs);
    const Span summary = run_span(run, status == "error"_k, attributes, input_data,
                                  safe_payload_or_none(run.result));
    const Moment moment{offset_ms(run.clocks, parent->clocks), run.lineage.parent_step_at_start};

    // The hold is on the parent, whose buffer and totals change here. If buffering the span
    // throws, the totals are not added.
    const Hold hold(*parent);
    buffer_span(hold, summary, moment);
    parent->totals += totals;
}

void bind_run_spans(ContextClass& context) {
    context.def("_inject_summary_into_parent", report_to_parent, "status"_a);
}

}  // namespace tarvon
