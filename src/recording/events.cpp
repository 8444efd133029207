// The typed events of an agent's thinking: retrievals, decisions, reasoning, retries, prompt use.

#include "context/records.h"
#include "governance/checks.h"
#include "governance/evidence.h"
#include "governance/surface_gate.h"
#include "platform/tracing.h"
#include "recording/bindings.h"
#include "recording/container_spans.h"

namespace tarvon {
namespace {

// The document count is written even when it is 0, and `source` even when it is empty; the
// `tarvon.retrieval.source` key appears only for a source that was given.
Dict retrieval_attributes(const Text& source, const Maybe<Whole>& top_k, Whole document_count,
                          const List& scores) {
    Dict attributes{{"source"_k, source}};
    attributes.set_if_true("tarvon.retrieval.source"_k, source);
    attributes.set_unless_none("top_k"_k, top_k);
    attributes.set(
        {{"doc_count"_k, document_count}, {"tarvon.retrieval.results_count"_k, document_count}});
    // Python's `max` raises on an empty list, so both figures are left out without scores. Scores
    // of 0.9 and 0.5 give a top of 0.9 and an average of 0.7.
    if (!scores.empty()) {
        attributes.set({{"top_score"_k, builtin("max"_k)(scores)}, {"avg_score"_k, mean(scores)}});
    }
    return attributes;
}

void record_retrieval(TarvonContext& run, const Text& query, const ListOf<Dict>& documents,
                      const Text& source, const Maybe<Whole>& duration_ms,
                      const Maybe<Whole>& top_k, const Maybe<ListOf<Number>>& scores) {
    // The fallback serves the two names only: with no source they read `retrieval:search` and
    // `retrieve:search`, while the attributes keep the empty text.
    const Text label = source.otherwise("search"_k);
    const Dict found{{"documents"_k, documents}};
    found.set_if_true("scores"_k, scores);
    // Two descriptions of one search go in together: a short one with the query and the count, and
    // a span that also carries the documents and the scores.
    buffer_event(
        run,
        {.name = "retrieval:"_k + label,
         .output = {{"_kind"_k, "retrieval"_k},
                    {"query"_k, query},
                    {"doc_count"_k, documents.size()}}},
        {.name = "retrieve:"_k + label,
         .kind = "retriever"_k,
         .duration_ms = duration_ms,
         .attributes = retrieval_attributes(source, top_k, documents.size(), scores.or_empty()),
         .input_data = Dict{{"query"_k, query}, {"top_k"_k, top_k}},
         .output_data = found});
    tracing::mirror(run.trace.span, "start_retrieval_span"_k,
                    {{"query"_k, query}, {"source"_k, source}});

    // The trigger has to run once for each retrieval. `record_grounding` brings its own, so
    // calling `trigger_governance` after it as well would run it twice.
    if (run.governance.auto_grounding && scores) {
        record_grounding(run, scores, {}, {}, {});  // which ends with the trigger
    } else {
        trigger_governance(run);
    }
    // The gate is asked last, when the search is already buffered, so a block here does not lose
    // the record. If the trigger above raises, the gate is not reached.
    consult_gate(run, "retrieval.after"_k,
                 {{"query"_k, query},
                  {"source"_k, source},
                  {"scores"_k, scores},
                  {"documents"_k, documents},
                  {"top_k"_k, top_k}},
                 "_retrieval_blocked"_k);
}

void record_decision(TarvonContext& run, const Text& name, const ListOf<Text>& options,
                     const Text& chosen, const Text& reasoning, const Maybe<Real>& confidence,
                     const Maybe<Dict>& metadata, const Text& instrumentation_type) {
    // The order matters: `metadata` is merged last, so its keys win. Metadata with a `confidence`
    // of "high" replaces the number here, while the output data, the decision signal and the score
    // still use the argument.
    const Dict attributes{{"instrumentation_source"_k, instrumentation_type}};
    attributes.set_unless_none("confidence"_k, confidence);
    attributes.update(metadata);
    // The signal has key names of its own: the reasoning is kept as `explanation` and the options
    // as `alternatives`. Code that reads the signals depends on these and not on the span's names.
    const Dict decision{{"decision"_k, name},
                        {"explanation"_k, reasoning},
                        {"alternatives"_k, options},
                        {"confidence"_k, confidence}};
    // The closing lambda is handed over and not run here, so the change to `run.signals` is left
    // to `buffer_event`, along with the buffering.
    buffer_event(run,
                 {.name = "decision:"_k + name,
                  .output = {{"_kind"_k, "decision"_k},
                             {"name"_k, name},
                             {"chosen"_k, chosen},
                             {"confidence"_k, confidence}}},
                 {.name = name,
                  .kind = "decision"_k,
                  .attributes = attributes,
                  .input_data = Dict{{"options"_k, options}, {"reasoning"_k, reasoning}},
                  .output_data = Dict{{"chosen"_k, chosen}, {"confidence"_k, confidence}}},
                 [&] { run.signals.decisions.append(decision); });
    tracing::mirror(run.trace.span, "start_decision_span"_k,
                    {{"decision_name"_k, name}, {"options"_k, options}, {"chosen"_k, chosen}});

    // Only a missing confidence ends here. One of 0.0 is a value like any other and still becomes
    // a score.
    if (confidence.is_none()) return;
    // For a decision `route` that chose `b` among three options, the score is
    // `decision_confidence:route` and its comment reads "Chose 'b' from 3 options".
    record_derived_score(run, "decision_confidence:"_k + name, confidence.value(),
                         concat("Chose '"_k, chosen, "' from "_k, options.size(), " options"_k));
}

void record_reasoning(TarvonContext& run, const Text& step, const Text& thought,
                      const Maybe<ListOf<Text>>& evidence, const Text& conclusion) {
    // The short output keeps the first 200 characters of the thought, and the span's input has all
    // of it: a thought of 500 characters is whole only in the span. Missing evidence is written as
    // an empty list.
    buffer_event(run,
                 {.name = "reasoning:"_k + step,
                  .output = {{"_kind"_k, "reasoning"_k},
                             {"thought"_k, thought.first(200)},
                             {"conclusion"_k, conclusion}}},
                 {.name = step,
                  .kind = "reasoning"_k,
                  .input_data = Dict{{"thought"_k, thought}, {"evidence"_k, evidence.or_empty()}},
                  .output_data = wrap_if_true("conclusion"_k, conclusion)},
                 [&] { run.signals.reasoning_depth += 1; });
    // The mirrored span is given the step's name only; the thought, the evidence and the
    // conclusion stay in the run's own records.
    tracing::mirror(run.trace.span, "start_reasoning_span"_k, {{"step_name"_k, step}});
}

void record_retry(TarvonContext& run, Whole attempt, const Text& reason, const Text& strategy,
                  const Text& original_error, const Text& fallback_to,
                  const Maybe<Whole>& max_attempts) {
    // `max_attempts` is left out only when it is None, so a 0 would be written; `fallback_to` is
    // left out when it is empty.
    const Dict attributes{{"attempt"_k, attempt}, {"strategy"_k, strategy}};
    attributes.set_unless_none("max_attempts"_k, max_attempts);
    attributes.set_if_true("fallback_to"_k, fallback_to);
    // The two names differ: for the second attempt with strategy `backoff` they are
    // `retry:backoff` and `backoff:2`. The status is derived, not passed in: an `original_error`
    // with text makes the span an `error`, and an empty one leaves it `ok`.
    buffer_event(run,
                 {.name = "retry:"_k + strategy,
                  .output = {{"_kind"_k, "retry"_k},
                             {"attempt"_k, attempt},
                             {"reason"_k, reason},
                             {"strategy"_k, strategy},
                             {"fallback_to"_k, fallback_to}}},
                 {.name = concat(strategy, ":"_k, attempt),
                  .kind = "retry"_k,
                  .status = original_error ? "error"_k : "ok"_k,
                  .attributes = attributes,
                  .input_data = Dict{{"reason"_k, reason}, {"original_error"_k, original_error}},
                  .output_data = wrap_if_true("fallback_to"_k, fallback_to)});
    // An empty error is passed on as None, so that it is not taken for an error message without
    // text.
    tracing::mirror(run.trace.span, "start_retry_span"_k,
                    {{"attempt"_k, attempt}, {"strategy"_k, strategy}},
                    {{"error.message"_k, original_error.or_none()}});
}

void record_prompt_use(TarvonContext& run, const Text& name, Whole version, const Text& label,
                       const Text& content_hash) {
    // A version of 0, the default, counts as not given and adds no attribute, though the input and
    // output data below still carry the 0.
    const Dict attributes{{"tarvon.prompt.name"_k, name}};
    attributes.set_if_true("tarvon.prompt.version"_k, version);
    attributes.set_if_true("tarvon.prompt.label"_k, label);
    attributes.set_if_true("tarvon.prompt.content_hash"_k, content_hash);
    // Recorded as a container that opens and closes at once, and not through `buffer_event`. An
    // ordinary failure while recording it does not reach the agent, and no governance check is
    // asked for here.
    record_marker(run, {.name = "prompt.use:"_k + name,
                        .kind = "prompt"_k,
                        .attributes = attributes,
                        .input_data = Dict{{"name"_k, name},
                                           {"version"_k, version},
                                           {"label"_k, label},
                                           {"content_hash"_k, content_hash}},
                        .output_data = Dict{{"version"_k, version}}});
}

}  // namespace

void bind_events(ContextClass& context) {
    // nanobind pairs these names by position with the C++ parameters after `run`, so both lists
    // must change together. The arguments are keyword-only, which makes each name part of what
    // callers rely on.
    context
        .def("record_retrieval", record_retrieval, nb::kw_only(), "query"_a, "documents"_a,
             "source"_a = "", "duration_ms"_a = nb::none(), "top_k"_a = nb::none(),
             "scores"_a = nb::none(),
             "Record a search and the documents it found.\n\n"
             "Raises `PolicyViolationError` if a policy blocks the run; the search stays recorded.")
        .def("record_decision", record_decision, nb::kw_only(), "name"_a, "options"_a, "chosen"_a,
             "reasoning"_a = "", "confidence"_a = nb::none(), "metadata"_a = nb::none(),
             "instrumentation_type"_a = "manual",
             "Record a choice among options. Its confidence also becomes a score.")
        .def("record_reasoning", record_reasoning, nb::kw_only(), "step"_a, "thought"_a,
             "evidence"_a = nb::none(), "conclusion"_a = "", "Record one step of reasoning.")
        .def("record_retry", record_retry, nb::kw_only(), "attempt"_a, "reason"_a,
             "strategy"_a = "retry", "original_error"_a = "", "fallback_to"_a = "",
             "max_attempts"_a = nb::none(), "Record a retry or a fallback. Attempts count from 1.")
        .def("record_prompt_use", record_prompt_use, nb::kw_only(), "name"_a, "version"_a = 0,
             "label"_a = "", "content_hash"_a = "", "Record which registry prompt the run used.");
}

}  // namespace tarvon
