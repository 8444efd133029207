/*
 * Builds the summary that policies judge a run by, and keeps the conversation metrics that go into
 * it. The builder copies metrics, signals, memory, tools and metadata in one hold of the run's
 * lock, and returns None early if nothing there calls for a state. Work that may run the caller's
 * code or takes the lock again, namely copying erasure requests and making the memory snapshot,
 * follows once the lock is free. The metrics are written and read under the same lock.
 */
#include "governance/conversation_state.h"

#include "governance/bindings.h"

namespace tarvon {
namespace {

// An empty list leaves its key out. That matters beyond tidiness, because the builder takes an
// empty state to mean that there is nothing to judge.
void add_copy(const Dict& state, const Text& key, const List& list) {
    if (!list.empty()) state.set(key, list.copy());
}

/// Erasure requests are appended to their list in place, so it is copied as well. Not under the
/// lock: finding the key compares it with the caller's own keys, which may run their code.
void copy_erasure_requests(const Dict& metadata) {
    // The key lies in metadata that callers can fill, so it may hold something other than a list;
    // such a value is left as it is.
    if (const Object requests = metadata.get("erasure_requests"_k); is_a<List>(requests)) {
        metadata.set("erasure_requests"_k, List::from(requests).copy());
    }
}

void add_metrics(const Dict& state, const Conversation& conversation) {
    // Turns or messages must have been reported for the metrics to appear: a message count of 3
    // with 0 user turns is enough, but a token count alone is not.
    if (conversation.user_turns <= 0 && conversation.message_count <= 0) return;
    state.set({
        {"user_turns"_k, conversation.user_turns},
        {"message_count"_k, conversation.message_count},
        {"assistant_turns"_k, conversation.assistant_turns},
        {"tool_results"_k, conversation.tool_results},
        {"tokens_in_context"_k, conversation.tokens_used},
        {"context_utilization_pct"_k, round_to(conversation.utilization_pct, 1)},
        {"system_prompt_hash"_k, conversation.system_prompt_hash},
    });
}

// The caller holds the lock. Anything added here makes the state non-empty and so brings about a
// judgement, which is why defaults must not be added unasked.
void add_signals(const Dict& state, const Signals& signals) {
    add_copy(state, "code_executions"_k, signals.code_executions);
    add_copy(state, "communications"_k, signals.communications);
    add_copy(state, "data_accesses"_k, signals.data_accesses);
    add_copy(state, "network_requests"_k, signals.network_requests);
    // `record_scope_impact` adds to totals that it looks up by key, so the test here is on the
    // values and not on whether the dict is empty.
    if (signals.scope_impacts.any_value())
        state.set("scope_impacts"_k, signals.scope_impacts.copy());
    add_copy(state, "grounding_data"_k, signals.grounding);
    add_copy(state, "retrieval_results"_k, signals.retrieval_results);
    // Any one of the three brings in the whole group, so a lone bias flag comes with an empty
    // decision list and a depth of 0.
    if (!signals.decisions.empty() || signals.reasoning_depth > 0 || !signals.bias_flags.empty()) {
        state.set("reasoning_data"_k, Dict{{"decisions"_k, signals.decisions.copy()},
                                           {"reasoning_depth"_k, signals.reasoning_depth},
                                           {"bias_flags"_k, signals.bias_flags.copy()}});
    }
    // A run that is itself a delegate shows this group even if it has delegated nothing, so that
    // policies can see its parent.
    if (!signals.delegations.empty() || signals.is_delegate) {
        state.set("delegation_data"_k,
                  Dict{{"delegations"_k, signals.delegations.copy()},
                       {"delegation_depth"_k, signals.delegation_depth},
                       {"concurrent_delegates"_k, signals.concurrent_delegates},
                       {"is_delegate"_k, signals.is_delegate},
                       {"parent_agent"_k, signals.parent_agent}});
    }
    if (!signals.privacy.empty()) state.set("privacy_context"_k, signals.privacy.copy());
    if (!signals.intermediate_outputs.empty() || signals.output_text) {
        state.set("identity_context"_k,
                  Dict{{"intermediate_outputs"_k, signals.intermediate_outputs.copy()},
                       {"output_text"_k, signals.output_text}});
    }
    // These open a state as well, so that a policy waiting for one of them sees it at once.
    add_copy(state, "emitted_signals"_k, signals.emitted);
    add_copy(state, "pending_actions"_k, signals.pending_actions);
    state.set_if_true("prompt_name"_k, signals.prompt_name);
    add_copy(state, "domain_intents"_k, signals.domain_intents);
}

// Metrics left out of a call go back to their defaults: a report without `tool_results` sets that
// count to 0.
void update_conversation_state(TarvonContext& run, Whole user_turns, Whole message_count,
                               Whole assistant_turns, Whole tool_results, Whole tokens_in_context,
                               Real context_utilization_pct, const Text& system_prompt_hash) {
    // The metrics change under one hold, so a state built at the same time gets either the old set
    // or the new one, not a mixture.
    const Hold hold(run);
    Conversation& conversation = run.conversation;
    conversation.user_turns = user_turns;
    conversation.message_count = message_count;
    conversation.assistant_turns = assistant_turns;
    conversation.tool_results = tool_results;
    conversation.tokens_used = tokens_in_context;
    conversation.utilization_pct = context_utilization_pct;
    // The hash is the exception to overwriting: an empty one keeps the earlier hash.
    if (system_prompt_hash) conversation.system_prompt_hash = system_prompt_hash;
}

// One getter serves several properties: the member pointer picks the metric at compile time. The
// plain `auto` returns a copy, which is made while the lock is still held.
template <auto metric>
auto read(TarvonContext& run) {
    const Hold hold(run);
    return run.conversation.*metric;
}

/// The memory's part of a state, without its snapshot; None when the run has no memory to show.
Maybe<Dict> memory_state(const Memory& memory) {
    // Any of the three is reason enough, so a run that has only recalled something still gets a
    // memory part.
    if (memory.state.empty() && memory.writes.empty() && memory.recalls.empty()) return {};
    Dict copied = memory.state.copy();
    add_copy(copied, "memory_writes"_k, memory.writes);
    add_copy(copied, "memory_recalls"_k, memory.recalls);
    return copied;
}

}  // namespace

// Most runs have nothing to judge at most of their checks, so nothing is made until a part of the
// state is known to be there.
Maybe<Dict> build_conversation_state(TarvonContext& run) {
    const Dict state;
    Maybe<Dict> memory;
    Maybe<List> tools;
    Maybe<Dict> metadata;
    {
        // All parts are copied in this one hold, so they belong to the same moment.
        const Hold hold(run);
        add_metrics(state, run.conversation);
        add_signals(state, run.signals);
        memory = memory_state(run.memory);
        if (!run.signals.tools_used.empty()) tools = List::collect(run.signals.tools_used);
        // The metadata rides along, but is no reason for a state unless a signal was put in it.
        if (state.empty() && !memory && !tools && !run.signals.in_metadata) return {};
        // This comes after the test for an empty state; placed before it, ordinary metadata would
        // be a reason for a state by itself.
        if (!run.identity.metadata.empty()) {
            metadata = run.identity.metadata.copy();
            // The state and `metadata` refer to the same dict. The copy of the erasure list made
            // below therefore shows up in the state without being set again.
            state.set("metadata"_k, metadata);
        }
    }
    if (metadata) copy_erasure_requests(metadata.value());

    if (memory) {
        // The snapshot function takes the lock itself, so it is called after the block above.
        // Memory recorded in between can be in the snapshot and yet not in the lists beside it. If
        // the run has memory state but no reads or writes, there is no snapshot and the key stays
        // out.
        memory.value().set_if_true("snapshot"_k, build_memory_snapshot(run));
        state.set("memory_state"_k, memory);
    }
    if (tools) state.set("tools_used"_k, tools);
    // The state can still be empty here, when a signal was once put in the metadata but the
    // metadata has nothing in it now. None is returned then as well.
    return Maybe<Dict>(state).or_none();
}

void bind_conversation_state(ContextClass& context) {
    // Only the turns and the message count are required, the two metrics that decide whether the
    // conversation's part is shown.
    context.def("_build_conversation_state", build_conversation_state)
        .def("update_conversation_state", update_conversation_state, nb::kw_only(), "user_turns"_a,
             "message_count"_a, "assistant_turns"_a = 0, "tool_results"_a = 0,
             "tokens_in_context"_a = 0, "context_utilization_pct"_a = 0.0,
             "system_prompt_hash"_a = "",
             "Report the conversation's metrics. They are absolute values, not increments.")
        .def_prop_ro("conversation_turns", read<&Conversation::user_turns>,
                     "The number of user turns so far.")
        .def_prop_ro("message_count", read<&Conversation::message_count>,
                     "The number of messages so far.")
        .def_prop_ro("context_utilization", read<&Conversation::utilization_pct>,
                     "How full the model's context window is, in percent.");
}

}  // namespace tarvon
