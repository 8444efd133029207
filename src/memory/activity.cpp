/*
 * Keeps a run's account of its agent's memory in `run.memory` and marks reads and writes in the
 * trace. The state, the recalls and the writes are shared with the rest of the run, so they change
 * only under a `Hold`, which is released before governance or the gate is called. The gate comes
 * last for a recall and for a write alike: a block raises out of the call, and by then the entry
 * has been made.
 */
#include "memory/activity.h"

#include "governance/checks.h"
#include "governance/surface_gate.h"
#include "host/text_form.h"
#include "memory/bindings.h"
#include "recording/container_spans.h"
#include "recording/payloads.h"

namespace tarvon {
namespace {

// The two kinds of field are merged differently. Items left as None keep those of an earlier call,
// while the flag and the count are overwritten each time, defaults included: a call with
// `memory_items` alone sets the count to 0, whatever the length of the list.
void set_memory_state(TarvonContext& run, const Maybe<ListOf<Dict>>& memory_items,
                      Flag cross_session_loaded, Whole memory_item_count) {
    const Hold hold(run);
    run.memory.state.set_unless_none("memory_items"_k, memory_items);
    run.memory.state.set({{"cross_session_loaded"_k, cross_session_loaded},
                          {"memory_item_count"_k, memory_item_count}});
}

/// Enough of what was recalled to serve it back in a replay.
List bounded_results(const List& results) {
    // Of 25 results the first 20 are kept, in their order. Dicts and lists keep their structure
    // through `safe_payload`; anything else becomes text, with 1000 as its limit.
    List kept;
    for (const Object& item : results.first(20)) {
        const bool structured = is_a<Dict>(item) || is_a<List>(item);
        kept.append(structured ? safe_payload(item) : text_form(item, 1000));
    }
    return kept;
}

// The caller's count decides the hit and is not compared with `results`: a count of 0 given with
// three results is recorded as a miss that still carries the three.
void record_memory_recall(TarvonContext& run, const Text& query, const Text& tier,
                          const Text& store, Whole results_count, const Maybe<Real>& top_score,
                          const Text& slot_name, const Maybe<List>& results) {
    const bool hit = results_count > 0;
    const Dict outcome{
        {"hit"_k, hit}, {"results_count"_k, results_count}, {"top_score"_k, top_score}};
    const Dict attributes{{"tarvon.memory.hit"_k, hit},
                          {"tarvon.memory.recall_results_count"_k, results_count}};
    attributes.set_unless_none("tarvon.memory.recall_top_score"_k, top_score);
    // With no slot name and an empty query, the span is named "memory.read:recall".
    const Text label = slot_name.otherwise(query.first(40)).otherwise("recall"_k);
    trace_memory(run, "read"_k, tier, label, query.first(200), store, attributes, outcome);

    // An error while the results are reduced costs only this entry; the gate below is still
    // consulted.
    best_effort([&] {
        const Dict recall{{"tier"_k, tier}, {"store"_k, store}, {"query"_k, query.first(200)}};
        recall.update(outcome);
        recall.set_if_true("results"_k, bounded_results(results.or_empty()));
        const Hold hold(run);
        run.memory.recalls.append(recall);
    });
    // The gate is given the whole query, while the span and the recall keep its first 200
    // characters.
    consult_gate(run, "memory.read"_k, {{"query"_k, query}, {"store"_k, store}, {"tier"_k, tier}},
                 "_memory_read_blocked"_k);
}

}  // namespace

void record_memory_write(TarvonContext& run, const Text& memory_type, const Text& content,
                         const Text& slot_name, const Text& scope_key, const Object& data) {
    const Dict signal{{"memory_type"_k, memory_type}, {"content"_k, content}};
    // A copy, so that the slot, the scope and the data added below stay out of the signal that the
    // gate is given.
    const Dict write = signal.copy();
    write.set_if_true("slot_name"_k, slot_name);
    write.set_if_true("scope_key"_k, scope_key);
    // Tested against None and not for truth, so that a written 0, False or empty dict is still
    // recorded.
    if (!data.is_none()) write.set("data"_k, safe_payload(data));
    {
        const Hold hold(run);
        run.memory.writes.append(write);
    }
    trigger_governance(run);
    consult_gate(run, "memory.write"_k, signal, "_memory_write_blocked"_k);
}

void trace_memory(TarvonContext& run, const Text& operation, const Text& tier,
                  const Text& slot_name, const Text& summary, const Text& store,
                  const Maybe<Dict>& extra_attributes, const Maybe<Dict>& output_data) {
    best_effort([&] {
        const Dict attributes{{"tarvon.memory.operation"_k, operation},
                              {"tarvon.memory.tier"_k, tier}};
        attributes.set_if_true("tarvon.memory.store"_k, store);
        // Applied last, so an extra attribute replaces a standard one of the same name.
        attributes.update(extra_attributes);
        record_marker(
            run, {.name = concat("memory."_k, operation, ":"_k, slot_name),
                  .kind = "memory"_k,
                  .attributes = attributes,
                  .input_data =
                      Dict{{"tier"_k, tier}, {"slot_name"_k, slot_name}, {"summary"_k, summary}},
                  .output_data = output_data ? output_data : Dict{{"tier"_k, tier}}});
    });
}

// Agent "planner" in session "s1" gives "planner:s1". Without a session the run's id takes its
// place, so each run has a scope of its own; with neither, the scope is the name alone.
Text default_memory_scope(const TarvonContext& run) {
    const Text agent = Text::of(run.identity.agent_name.otherwise("agent"_k));
    const Object session = run.identity.session_id ? run.identity.session_id : run.run_id();
    return session ? concat(agent, ":"_k, session) : agent;
}

// The defaults are stated here because a function pointer carries none: those in the header serve
// C++ callers only.
void bind_memory_activity(ContextClass& context) {
    context
        .def("set_memory_state", set_memory_state, nb::kw_only(), "memory_items"_a = nb::none(),
             "cross_session_loaded"_a = false, "memory_item_count"_a = 0,
             "Report the memory that the agent loaded into its context.")
        .def("record_memory_write", record_memory_write, nb::kw_only(), "memory_type"_a,
             "content"_a = "", "slot_name"_a = "", "scope_key"_a = "", "data"_a = nb::none(),
             "Report a write to a memory store of the agent's own.\n\n"
             "Raises `PolicyViolationError` if a policy blocks the run; the write stays recorded.")
        .def("record_memory_recall", record_memory_recall, nb::kw_only(), "query"_a = "",
             "tier"_a = "episodic", "store"_a = "", "results_count"_a = 0,
             "top_score"_a = nb::none(), "slot_name"_a = "", "results"_a = nb::none(),
             "Report a search of a memory store. It is a hit when `results_count` is above zero.")
        .def("_memory_trace_span", trace_memory, "op"_a, "tier"_a, "slot_name"_a, "summary"_a,
             nb::kw_only(), "store"_a = "", "extra_attrs"_a = nb::none(),
             "output_data"_a = nb::none())
        .def("_default_memory_scope", default_memory_scope);
}

}  // namespace tarvon
