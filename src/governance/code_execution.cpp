// Code that the agent runs: put before a reviewer when a policy asks for that, then recorded.

#include "context/records.h"
#include "governance/bindings.h"
#include "governance/checks.h"
#include "platform/package.h"
#include "platform/tracing.h"
#include "platform/violation.h"

namespace tarvon {
namespace {

/// Raises `PolicyViolationError` unless the reviewer approves. A denial does not block the run.
void review(const Object& handler, const Text& language, const Text& code) {
    // The reviewer's request shows at most the first 1000 of the code; the cut affects this text
    // alone, since the caller records from its own `code`.
    const Text request = concat("Code execution review required.\nLanguage: "_k, language,
                                "\nCode:\n"_k, code.first(1000));
    // The result takes the shape of a policy's block, with the request as its reason, because a
    // violation is built from it. That violation is passed to the handler as the thing to decide
    // on and is not raised here.
    const Object result = package::policy_check_result(
        {{"action"_k, "block"_k},
         {"reason"_k, request},
         {"metadata"_k, Dict{{"action_type"_k, "code_execution"_k}, {"language"_k, language}}}});
    // The approval is asked for in its blocking form and read with `now()`, so recording waits for
    // the answer.
    const Object decision =
        package::ask_for_approval(Form::blocking, handler, violation_class()(request, result))
            .now();
    // The answer is tested for truth, so False, None or 0 in `approved` all count as a denial.
    if (!decision.attr("approved"_k)) {
        raise_violation(concat("Code execution denied by reviewer ("_k, language, ")"_k));
    }
}

// Review comes first, because its exception must leave before anything is stored. Then the records
// are built from the arguments, buffered in one call, mirrored and logged, and the governance
// check ends the call.
void record_code_execution(TarvonContext& run, const Text& language, const Text& code,
                           Real execution_time, Whole output_size_kb, const Text& output,
                           const Text& error, const Maybe<List>& paths, const Maybe<List>& packages,
                           Flag skip_otel) {
    // `apply_code_execution_config` sets the first flag from the policies' metadata. The handler
    // is tested too because `review` has to have someone to ask.
    if (run.governance.code_review_required && run.governance.on_policy_block) {
        review(run.governance.on_policy_block, language, code);
    }

    // With language "python" the name is "code_exec:python"; the step, the span and the mirrored
    // tool share it.
    const Text name = "code_exec:"_k + language;
    // This entry becomes the signal that policies see, so it holds the code uncut, while the step
    // and the span below take excerpts. Paths or packages given as None become empty lists.
    const Dict execution{{"language"_k, language},
                         {"code"_k, code},
                         {"execution_time"_k, execution_time},
                         {"output_size_kb"_k, output_size_kb},
                         {"paths"_k, paths.or_empty()},
                         {"packages"_k, packages.or_empty()}};
    const Step step{.name = name,
                    .output = {{"_kind"_k, "code_execution"_k},
                               {"language"_k, language},
                               {"code_preview"_k, code.first(500)},
                               {"output_preview"_k, output.first(500)},
                               {"error"_k, error.first(500)},
                               {"packages"_k, packages.or_empty()}}};
    // A non-empty error text is what makes the status "error". `code_length` gives the full size
    // even where `input_data` holds only the first 2000 of the code.
    Span span{.name = name,
              .kind = "tool"_k,
              .status = error ? "error"_k : "ok"_k,
              .attributes = Dict{{"tool_type"_k, "code_execution"_k},
                                 {"language"_k, language},
                                 {"code_length"_k, code.size()}},
              .input_data = Dict{{"language"_k, language},
                                 {"code"_k, code.first(2000)},
                                 {"packages"_k, packages.or_empty()},
                                 {"paths"_k, paths.or_empty()}}};
    // Seconds become whole milliseconds, cut and not rounded: 1.2345 gives 1234. The default of
    // 0.0 means that no time was reported, so the duration is left unset.
    if (execution_time != 0.0) span.duration_ms = Whole::truncate(execution_time * 1000.0);
    // Without output or error the span has no output data, even if a time or size was given. When
    // just one of the two texts is there, the empty one becomes None.
    if (output || error) {
        span.output_data = Dict{{"output"_k, output.first(2000).or_none()},
                                {"error"_k, error.first(500).or_none()},
                                {"execution_time"_k, execution_time},
                                {"output_size_kb"_k, output_size_kb}};
    }
    // The signal's append is handed over as a callable together with the step and the span, since
    // this function takes no lock of its own.
    buffer_event(run, step, span, [&] { run.signals.code_executions.append(execution); });

    // The flag leaves out the mirrored tool and nothing else: the step, the span, the signal and
    // the check below are the same either way.
    if (!skip_otel) {
        tracing::mirror_tool(run.trace.span, name, "code_execution"_k,
                             {{"tarvon.code.language"_k, language},
                              {"tarvon.code.length"_k, code.size()},
                              {"tarvon.code.preview"_k, code.first(500)},
                              {"tarvon.code.output_preview"_k, output.first(500).or_none()},
                              {"tarvon.code.error"_k, error.first(500).or_none()}});
    }
    log::info("Code execution: %s (%d bytes)%s"_k, language, code.size(),
              error ? " | "_k + error.first(100) : Text());
    // The check stays last because it may raise `PolicyViolationError`. By then the execution is
    // buffered, so it is part of what gets judged, and it stays recorded when the run is blocked.
    trigger_governance(run);
}

}  // namespace

void bind_code_execution(ContextClass& context) {
    // For code that is about to run, `language` and `code` are enough: the defaults then give the
    // status "ok", no duration and no output data.
    context.def(
        "record_code_execution", record_code_execution, nb::kw_only(), "language"_a, "code"_a,
        "execution_time"_a = 0.0, "output_size_kb"_a = 0, "output"_a = "", "error"_a = "",
        "paths"_a = nb::none(), "packages"_a = nb::none(), "_skip_otel"_a = false,
        "Record code that the agent ran or is about to run; `execution_time` is in seconds.\n\n"
        "Where a policy requires review, the run's `on_policy_block` handler is asked\n"
        "first. If it declines, `PolicyViolationError` is raised and nothing is recorded.");
}

}  // namespace tarvon
