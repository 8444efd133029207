// Steps and tool calls: the plainest events, each a step and a span under one position.

#include "context/records.h"
#include "governance/checks.h"
#include "platform/tracing.h"
#include "recording/bindings.h"
#include "recording/redaction.h"

namespace tarvon {
namespace {

void record_step(TarvonContext& run, const Text& name, const Maybe<Dict>& output, const Text& kind,
                 const Maybe<Dict>& attributes) {
    const Object position = buffer_event(run, {.name = name, .output = output.or_empty()},
                                         {.name = name,
                                          .kind = kind,
                                          .attributes = attributes.or_empty(),
                                          .output_data = output.or_none()});
    tracing::mirror(run.trace.span, "start_step_span"_k,
                    {{"step_name"_k, name}, {"position"_k, position}});
    if (run.audit.log_steps) log::info("Step: %s"_k, name);
    trigger_governance(run);
}

/// A tool's input or output as a span holds it: redacted, but neither converted nor scrubbed.
Object tool_payload(const TarvonContext& run, const Object& given) {
    Object payload = redact_payload(run, given);
    if (is_a<Dict>(payload)) return payload;
    return wrap_if_true("raw"_k, payload);
}

void log_tool_call(const Text& name, const Text& tool_type, const Text& status, const Text& error,
                   const Maybe<Whole>& duration_ms) {
    if (status == "error"_k) {
        log::warning("Tool call failed: %s (%s) %s"_k, name, tool_type, error);
    } else if (log::wants_info()) {
        log::info("Tool call: %s (%s)%s"_k, name, tool_type,
                  duration_ms ? concat(" "_k, duration_ms, "ms"_k) : Text());
    }
}

void record_tool_call(TarvonContext& run, const Text& name, const Object& input,
                      const Object& output, const Maybe<Whole>& duration_ms, const Text& status,
                      const Text& tool_type, const Text& error, Flag skip_otel, Flag skip_step) {
    const Dict attributes{{"tool_type"_k, tool_type}};
    attributes.set_if_true("error"_k, error);
    const Span span{.name = name,
                    .kind = "tool"_k,
                    .status = status,
                    .duration_ms = duration_ms,
                    .attributes = attributes,
                    .input_data = tool_payload(run, input),
                    .output_data = tool_payload(run, output)};
    if (skip_step) {
        const Moment moment = now(run);
        const Hold hold(run);
        run.signals.tools_used.add(name);
        buffer_span(hold, span, moment);
    } else {
        const Step step{.name = "tool:"_k + name,
                        .output = {{"_kind"_k, "tool_call"_k},
                                   {"name"_k, name},
                                   {"status"_k, status},
                                   {"error"_k, error}}};
        buffer_event(run, step, span, [&] { run.signals.tools_used.add(name); });
    }

    if (!skip_otel) {
        tracing::mirror_tool(run.trace.span, name, tool_type,
                             {{"error.message"_k, error.or_none()}},
                             {.failed = status == "error"_k, .message = error});
    }
    if (run.audit.log_tool_calls) log_tool_call(name, tool_type, status, error, duration_ms);
    trigger_governance(run);
}

}  // namespace

void bind_steps(ContextClass& context) {
    context
        .def("record_step", record_step, "step_name"_a, "output"_a = nb::none(), nb::kw_only(),
             "kind"_a = "chain", "attributes"_a = nb::none(),
             "Record one step of the agent's work.\n\n"
             "Raises `PolicyViolationError` if a policy blocks the run; the step stays recorded.")
        .def("record_tool_call", record_tool_call, nb::kw_only(), "name"_a, "input"_a = "",
             "output"_a = "", "duration_ms"_a = nb::none(), "status"_a = "ok",
             "tool_type"_a = "function", "error"_a = "", "_skip_otel"_a = false,
             "_skip_step"_a = false,
             "Record a finished tool call; the status 'error' marks one that failed.\n\n"
             "`input` and `output` are dictionaries or text. Raises `PolicyViolationError` if a\n"
             "policy blocks the run; the call stays recorded.");
}

}  // namespace tarvon
