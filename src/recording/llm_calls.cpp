// LLM calls. The agent and an instrumentor may both report one call; it is then counted once.

#include "context/records.h"
#include "flush/flush.h"
#include "governance/checks.h"
#include "governance/surface_gate.h"
#include "platform/package.h"
#include "platform/tracing.h"
#include "recording/bindings.h"
#include "recording/payloads.h"
#include "recording/redaction.h"

namespace tarvon {
namespace {

/// One report, with its previews cleaned and, by the time it is buffered, its blanks filled in.
struct LlmCall {
    Text model;
    Whole tokens_in;
    Whole tokens_out;
    // In dollars. A 0.0 stands for "not given" until `record_llm_call` puts an estimate in its
    // place.
    Real cost;
    Text task;
    Text prompt_preview;
    Text response_preview;
    Maybe<Whole> duration_ms;
    Object provider;
    Text prompt_hash;
    Maybe<List> full_messages;
    Maybe<Text> full_response;
    // Set on an instrumentor's report. Such a report is always buffered, and it leaves a count
    // that a later report by the agent can use up.
    bool auto_instrumented;

    // The key by which two reports are taken for the same call. Cost, provider and previews are
    // not part of it, so reports that differ in those still pair, and filling in the blanks does
    // not change it.
    Tuple signature() const { return Tuple::of(model, tokens_in, tokens_out); }
};

/// Whether an instrumentor has reported this call already. Each of its reports pairs off once.
bool pairs_off(TarvonContext& run, const LlmCall& call) {
    // Only the agent's reports look for a partner, and with nothing waiting the run need not be
    // held.
    if (call.auto_instrumented || run.unpaired_auto_calls.empty()) return false;
    const Tuple signature = call.signature();
    const Hold hold(run);
    // After two instrumented reports of one signature the count is 2. The agent's first two
    // matching reports lower it to 1 and then 0, and a third finds 0 and is recorded as a call of
    // its own. Reading and lowering share one hold: a change in between could let one report pair
    // off twice.
    const auto unpaired = as<Whole>(run.unpaired_auto_calls.get(signature, 0));
    if (unpaired > 0) run.unpaired_auto_calls.set(signature, unpaired.value() - 1);
    return unpaired > 0;
}

Dict call_record(const LlmCall& call) {
    Dict record{{"model"_k, call.model},
                {"tokens_in"_k, call.tokens_in},
                {"tokens_out"_k, call.tokens_out},
                {"cost"_k, call.cost},
                {"task"_k, call.task},
                {"prompt_preview"_k, call.prompt_preview},
                {"response_preview"_k, call.response_preview}};
    record.set_if_true("prompt_hash"_k, call.prompt_hash);
    return record;
}

// The conversation figures are those the run has at this moment; the call's own tokens are not
// added to them here.
Dict fixed_attributes(const LlmCall& call, const Conversation& conversation) {
    return {{"model"_k, call.model},
            {"gen_ai.provider.name"_k, call.provider},
            {"tokens_in"_k, call.tokens_in},
            {"tokens_out"_k, call.tokens_out},
            {"total_tokens"_k, call.tokens_in + call.tokens_out},
            {"cost"_k, call.cost},
            {"task"_k, call.task.or_none()},
            {"tarvon.context.message_count"_k, conversation.message_count},
            {"tarvon.context.user_turns"_k, conversation.user_turns},
            {"tarvon.context.tokens_used"_k, conversation.tokens_used},
            {"tarvon.context.utilization_pct"_k, conversation.utilization_pct}};
}

/// One side of the call. `full` is None unless it is to be captured.
Object payload(const Text& preview_key, const Text& preview, const Text& full_key,
               const Object& full) {
    // With neither a preview nor a full text, this side of the call is None and not an empty dict.
    // Only the full content goes through `safe_payload`, since `record_llm_call` has cleaned the
    // preview before.
    if (!preview && !full) return {};
    Dict data;
    data.set_if_true(preview_key, preview);
    if (!full.is_none()) data.set(full_key, safe_payload(full));
    return data;
}

void buffer_call(TarvonContext& run, const LlmCall& call, const Dict& attributes, bool capture) {
    // Recognised by the task's text in any case: a task `Embed_docs` with model `m` names the span
    // `embedding m`, and other tasks give `chat m`. The kind is `llm` either way.
    const bool embedding = call.task && call.task.lower().find("embed"_k).has_value();
    const Span span{
        .name = (embedding ? "embedding "_k : "chat "_k) + call.model,
        .kind = "llm"_k,
        .duration_ms = call.duration_ms,
        .attributes = attributes,
        .input_data = payload("prompt_preview"_k, call.prompt_preview, "full_messages"_k,
                              capture ? call.full_messages : Maybe<List>()),
        .output_data = payload("response_preview"_k, call.response_preview, "full_response"_k,
                               capture ? call.full_response.or_none() : Object())};
    // The moment is taken and the payloads are built before the run is held, which keeps the
    // slower work out of the hold.
    const Moment moment = now(run);

    // The totals, the pairing count, the call record and the span change under one hold, so that
    // whoever holds the run next finds them in step.
    const Hold hold(run);
    // The closing 1 is the number of calls, so this line must run once for each buffered call.
    run.totals += {call.tokens_in, call.tokens_out, call.cost, 1};
    if (call.auto_instrumented) {
        const Tuple signature = call.signature();
        // Counted up and not just set, because two separate calls may have the same model and
        // token counts, and each may be reported by the agent too.
        run.unpaired_auto_calls.set(signature,
                                    as<Whole>(run.unpaired_auto_calls.get(signature, 0)) + 1);
    }
    run.buffers.llm_calls.records.append(call_record(call));
    buffer_span(hold, span, moment);
}

void announce(const TarvonContext& run, const LlmCall& call, bool capture) {
    if (!call.auto_instrumented) {  // an instrumentor makes a span of its own
        tracing::mirror(run.trace.span, "start_llm_span"_k,
                        {{"model"_k, call.model},
                         {"provider_name"_k, call.provider},
                         {"tokens_in"_k, call.tokens_in},
                         {"tokens_out"_k, call.tokens_out},
                         {"cost"_k, call.cost},
                         {"task"_k, call.task},
                         {"capture_content"_k, capture},
                         {"input_messages"_k, call.prompt_preview},
                         {"output_messages"_k, call.response_preview}});
    }
    // The level is asked first, so the message is not put together when nobody reads it. The cost
    // has four decimals: $0.00004 is shown as $0.0000.
    if (run.audit.log_steps && log::wants_info()) {
        log::info("LLM call: %s (%s) %d+%d tokens $%.4f%s"_k, call.model, call.provider,
                  call.tokens_in, call.tokens_out, call.cost,
                  call.task ? " task="_k + call.task : Text());
    }
}

void record_llm_call(TarvonContext& run, const Text& model, Whole tokens_in, Whole tokens_out,
                     Real cost, const Text& task, const Text& prompt_preview,
                     const Text& response_preview, const Maybe<Whole>& duration_ms,
                     const Text& provider, const Text& framework, const Text& prompt_hash,
                     const Maybe<List>& full_messages, const Maybe<Text>& full_response,
                     const Maybe<Dict>& config, const Maybe<Dict>& prompt_variables,
                     Flag is_streaming, const Maybe<Whole>& ttft_ms,
                     const Maybe<Whole>& chunk_count, Flag auto_instrumented) {
    // The previews are cleaned here, before anything else uses them; the call record, the span,
    // the mirrored span and the gate's fallback text all take them from `call`.
    LlmCall call{.model = model,
                 .tokens_in = tokens_in,
                 .tokens_out = tokens_out,
                 .cost = cost,
                 .task = task,
                 .prompt_preview = clean_text(run, prompt_preview),
                 .response_preview = clean_text(run, response_preview),
                 .duration_ms = duration_ms,
                 .provider = provider,
                 .prompt_hash = prompt_hash,
                 .full_messages = full_messages,
                 .full_response = full_response,
                 .auto_instrumented = auto_instrumented};
    // Has to come before any counting. A report that pairs off returns here, so it adds nothing to
    // the totals and reaches neither the gate nor the trigger.
    if (pairs_off(run, call)) return;
    // Only an exact 0.0 is estimated, which includes a call that the caller reports as free.
    if (cost == 0.0) call.cost = package::estimate_cost(model, tokens_in, tokens_out);
    if (!provider) call.provider = tracing::infer_provider(model);

    // Built after the blanks are filled in, so that the attributes carry the estimated cost and
    // the inferred provider.
    const Dict attributes = fixed_attributes(call, run.conversation);
    attributes.set_if_true("tarvon.framework"_k, framework);
    // `ttft_ms` and `chunk_count` are ignored unless the call is marked as streaming.
    if (is_streaming) {
        attributes.set("gen_ai.is_streaming"_k, true);
        attributes.set_unless_none("gen_ai.server.time_to_first_token_ms"_k, ttft_ms);
        attributes.set_unless_none("gen_ai.stream.chunk_count"_k, chunk_count);
    }
    attributes.set_if_true("tarvon.prompt.hash"_k, prompt_hash);
    attributes.set_if_true("tarvon.prompt.variables"_k, prompt_variables);
    attributes.set_if_true("tarvon.llm.config"_k, config);

    // Asked once, so that the buffered span and the mirrored one follow the same answer.
    const bool capture = tracing::captures_content();
    buffer_call(run, call, attributes, capture);
    announce(run, call, capture);
    // The gate gets the full response whenever one was passed, even with content capture off, and
    // the cleaned preview otherwise. The call is buffered by now; if the gate raises, the eager
    // flush and the trigger below are skipped.
    consult_gate(run, "llm.after"_k,
                 {{"model"_k, model},
                  {"text"_k, full_response.otherwise(call.response_preview)},
                  {"tokens"_k, tokens_out}},
                 "_llm_after_blocked"_k);
    // Read from the Python object, where a missing attribute means no eager flush. It precedes the
    // trigger, so a block raised there does not hold the flush back.
    if (run.self().attr("_eager_flush"_k, false)) flush_eagerly(run);
    trigger_governance(run);
}

}  // namespace

void bind_llm_calls(ContextClass& context) {
    // The order of the names must follow the parameters of `record_llm_call`. Swapping two of one
    // type, such as `tokens_in` and `tokens_out`, would still compile and would exchange their
    // values.
    context.def(
        "record_llm_call", record_llm_call, nb::kw_only(), "model"_a, "tokens_in"_a, "tokens_out"_a,
        "cost"_a = 0.0, "task"_a = "", "prompt_preview"_a = "", "response_preview"_a = "",
        "duration_ms"_a = nb::none(), "provider"_a = "", "framework"_a = "", "prompt_hash"_a = "",
        "full_messages"_a = nb::none(), "full_response"_a = nb::none(), "config"_a = nb::none(),
        "prompt_variables"_a = nb::none(), "is_streaming"_a = false, "ttft_ms"_a = nb::none(),
        "chunk_count"_a = nb::none(), "_auto_instrumented"_a = false,
        "Record one call to a language model.\n\n"
        "`cost` is in dollars, and is estimated when it is 0.0. The previews are scrubbed.\n"
        "`full_messages` and `full_response` are kept only when content capture is on.\n"
        "Raises `PolicyViolationError` if a policy blocks the run; the call stays recorded.");
}

}  // namespace tarvon
