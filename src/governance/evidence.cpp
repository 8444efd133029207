/*
 * Records delegations, retrieved documents and grounding checks, and works out scores from the
 * latter two. Each recorder stores its signal in a short hold of the run's lock, gathering there
 * the numbers it needs afterwards. Scores are recorded once the lock is released, and the
 * governance check comes last, so that it judges the call's complete result. That order matters
 * because the check must not run under the lock and may raise.
 */
#include "governance/evidence.h"

#include "context/records.h"
#include "governance/bindings.h"
#include "governance/checks.h"

namespace tarvon {
namespace {

void record_delegation(TarvonContext& run, const Text& delegate, Whole depth, Flag approved,
                       Flag policies_inherited) {
    {
        // The list, the figures drawn from it and the step change in one hold, so a conversation
        // state cannot show a delegation without its depth and count.
        const Hold hold(run);
        Signals& signals = run.signals;
        signals.delegations.append(Dict{{"delegate"_k, delegate},
                                        {"depth"_k, depth},
                                        {"approved"_k, approved},
                                        {"policies_inherited"_k, policies_inherited}});
        // The deepest level so far is kept: depths 2 and then 1 leave it at 2.
        signals.delegation_depth = std::max(signals.delegation_depth, depth);
        // The figure is the length of the whole list, so it grows with each recorded delegation
        // and nothing here lowers it.
        signals.concurrent_delegates = signals.delegations.size();
        // `buffer_step` is given the hold, so it has to be called inside this block.
        buffer_step(
            hold, {.name = "delegate:"_k + delegate,
                   .output = {
                       {"_kind"_k, "delegation"_k}, {"delegate"_k, delegate}, {"depth"_k, depth}}});
    }
    trigger_governance(run);
}

void record_retrieval_result(TarvonContext& run, Real relevance_score, const Text& source,
                             const Text& collection, Whole age_days) {
    // Stays empty when this document has no positive score, and then no new mean is recorded.
    std::optional<double> relevance;
    Py_ssize_t documents = 0;
    {
        const Hold hold(run);
        Signals& signals = run.signals;
        signals.retrieval_results.append(Dict{{"relevance_score"_k, relevance_score},
                                              {"source"_k, source},
                                              {"collection"_k, collection},
                                              {"age_days"_k, age_days}});
        // Read under the lock, so that another thread's document cannot slip in between the append
        // and the count.
        documents = signals.retrieval_results.size();
        // A score of 0.0, the default, counts as not given: the document is stored but leaves the
        // mean alone. Scores of 0.8, 0.0 and 0.6 give a sum of 1.4 over 2, so 0.7.
        if (relevance_score > 0.0) {
            signals.relevance_sum += relevance_score;
            // The count goes up before the division, so the divisor is at least 1. Sum and count
            // live on the run, which makes this the mean over its whole life.
            relevance = signals.relevance_sum / ++signals.relevance_count;
        }
    }
    if (relevance.has_value()) {
        record_derived_score(run, "retrieval_relevance"_k, *relevance,
                             concat("Avg across "_k, documents, " documents"_k));
    }
    trigger_governance(run);
}

// Scores are floating-point numbers, hence the cast. None counts as an empty list and gives 0.0.
double count_of(const Maybe<List>& items) { return static_cast<double>(items.or_empty().size()); }

}  // namespace

void record_grounding(TarvonContext& run, const Maybe<ListOf<Number>>& grounding_scores,
                      const Maybe<List>& citations, const Maybe<List>& unsupported_claims,
                      const Maybe<Real>& output_confidence) {
    // Only None leaves a key out: an empty citation list is stored, which tells "checked and found
    // none" from "not reported".
    const Dict entry;
    entry.set_unless_none("grounding_scores"_k, grounding_scores);
    entry.set_unless_none("citations"_k, citations);
    entry.set_unless_none("unsupported_claims"_k, unsupported_claims);
    entry.set_unless_none("output_confidence"_k, output_confidence);
    const List scores = grounding_scores.or_empty();
    // Averaged before anything is stored: a score that passes for a number yet gives no float
    // fails the call with nothing recorded.
    const std::optional<double> average =
        scores.empty() ? std::nullopt : std::optional(mean(scores));
    // For the comment on the score: 0.9 and 0.7 are recorded as 0.8 with "Avg of 2 claims".
    const Py_ssize_t claims = scores.size();
    // The step is built before the lock is taken, which keeps the hold down to two appends. It
    // carries the number of citations and not the citations.
    const Step step{.name = "grounding_check"_k,
                    .output = {{"_kind"_k, "grounding_data"_k},
                               {"grounding_scores"_k, scores},
                               {"citation_count"_k, citations.or_empty().size()},
                               {"output_confidence"_k, output_confidence}}};
    {
        // The entry and its step go in together. The block ends before the scores, for which only
        // the run and not the hold is passed on.
        const Hold hold(run);
        run.signals.grounding.append(entry);
        buffer_step(hold, step);
    }

    if (average.has_value()) {
        record_derived_score(run, "grounding_score"_k, *average,
                             concat("Avg of "_k, claims, " claims"_k));
    }
    // The test is for None, so a confidence of 0.0 is recorded as a score.
    if (!output_confidence.is_none()) {
        record_derived_score(run, "output_confidence"_k, output_confidence.value());
    }
    // An empty list still gives a score of 0 here, because having no citations is a result in
    // itself.
    if (!citations.is_none()) record_derived_score(run, "citation_count"_k, count_of(citations));
    if (unsupported_claims) {
        record_derived_score(run, "unsupported_claims"_k, count_of(unsupported_claims));
    }
    // One check after all the scores, so a block cannot leave some of them unrecorded.
    trigger_governance(run);
}

void bind_evidence(ContextClass& context) {
    // A delegation given by name alone counts as depth 1, approved and with policies inherited.
    context
        .def("record_delegation", record_delegation, nb::kw_only(), "delegate"_a, "depth"_a = 1,
             "approved"_a = true, "policies_inherited"_a = true,
             "Record that work was handed to another agent. A nested run does this by itself.")
        .def("record_grounding", record_grounding, nb::kw_only(), "grounding_scores"_a = nb::none(),
             "citations"_a = nb::none(), "unsupported_claims"_a = nb::none(),
             "output_confidence"_a = nb::none(),
             "Record how well one answer rests on its sources, and derive scores from that.")
        .def("record_retrieval_result", record_retrieval_result, nb::kw_only(),
             "relevance_score"_a = 0.0, "source"_a = "", "collection"_a = "", "age_days"_a = 0,
             "Record one retrieved document, and the run's mean relevance so far as a score.");
}

}  // namespace tarvon
