// The Python class itself: its attributes, its lock, and its part in garbage collection.

#include "context/bindings.h"

namespace tarvon {
namespace {

// The unary plus turns each lambda into a plain function pointer, which a visitor needs to deduce
// the field's type through `Accessor<Type>`; a closure would not match. `path` is pasted after
// `run.`, so it may reach into nested structs, and `auto&` hands back the field itself, to be read
// or assigned in place.
#define ATTRIBUTE(name, path) visit(name, +[](TarvonContext& run) -> auto& { return run.path; })

/// The one list of attributes. `visit` is given each one's name and a function that reaches it.
template <class Visitor>
void for_each_attribute(const Visitor& visit) {
    // An entry here does three jobs at once: it becomes a Python property, is reported to the
    // garbage collector if it derives from `Object`, and is reset by `clear` if it is exactly an
    // `Object`. List a field once only, since visiting one reference twice would make the
    // collector miscount it.
    ATTRIBUTE("agent_name", identity.agent_name);
    ATTRIBUTE("workflow_name", identity.workflow_name);
    ATTRIBUTE("inputs", identity.inputs);
    ATTRIBUTE("metadata", identity.metadata);
    ATTRIBUTE("enforce_policy", governance.enforce_policy);
    ATTRIBUTE("_mid_execution_governance", governance.mid_execution);
    ATTRIBUTE("_auto_grounding", governance.auto_grounding);
    ATTRIBUTE("client", client);
    ATTRIBUTE("session_id", identity.session_id);
    ATTRIBUTE("user_id", identity.user_id);
    ATTRIBUTE("user_group", identity.user_group);
    ATTRIBUTE("interaction_mode", identity.interaction_mode);
    ATTRIBUTE("_on_policy_block", governance.on_policy_block);

    ATTRIBUTE("_run_info", run_info);
    ATTRIBUTE("_finalized", finalized);
    ATTRIBUTE("_llm_calls", buffers.llm_calls.records);
    ATTRIBUTE("_steps", buffers.steps.records);
    ATTRIBUTE("_spans", buffers.spans.records);
    ATTRIBUTE("_scores", buffers.scores.records);
    ATTRIBUTE("_otel_spans", buffers.captures.records);
    ATTRIBUTE("_governance_spans", governance.timeline);
    ATTRIBUTE("_result", result);
    // `Hold::next_position` advances this by one for each position it hands out, so it is the last
    // position taken in the run and not the length of `_steps`.
    ATTRIBUTE("_step_counter", buffers.last_position);

    ATTRIBUTE("_span", trace.span);
    ATTRIBUTE("_otel_token", trace.token);
    ATTRIBUTE("_otel_trace_id", trace.trace_id);
    ATTRIBUTE("_otel_span_id", trace.span_id);
    // `elapsed_ms` takes a start of 0.0 to mean that the run has not been entered, and then gives
    // 0.
    ATTRIBUTE("_context_start_ms", clocks.start_ms);
    ATTRIBUTE("_context_start_wall_ms", clocks.start_wall_ms);

    ATTRIBUTE("_parent_step_at_start", lineage.parent_step_at_start);
    ATTRIBUTE("_parent_stack_token", lineage.parent_stack_token);
    ATTRIBUTE("_context_token", lineage.context_token);
    ATTRIBUTE("_root_workflow_id", lineage.root_workflow_id);
    // The context token may refer to the same parent, so the collector has to be shown both fields
    // to account for every reference to it.
    ATTRIBUTE("_parent_ctx_ref", lineage.parent);

    ATTRIBUTE("_tags", annotations.tags);
    ATTRIBUTE("_metadata_kv", annotations.metadata);
    ATTRIBUTE("_detected_integrations", annotations.integrations);
    ATTRIBUTE("_governance_blocked", governance.blocked);
    ATTRIBUTE("_governance_reason", governance.block_reason);
    ATTRIBUTE("_code_review_required", governance.code_review_required);
    ATTRIBUTE("_content_redacted", redaction.applied);
    ATTRIBUTE("_content_redact_fn", redaction.function);

    ATTRIBUTE("_total_tokens_in", totals.tokens_in);
    ATTRIBUTE("_total_tokens_out", totals.tokens_out);
    ATTRIBUTE("_total_cost", totals.cost);
    ATTRIBUTE("_total_llm_calls", totals.llm_calls);
    ATTRIBUTE("_auto_recorded_counts", unpaired_auto_calls);

    ATTRIBUTE("_conversation_user_turns", conversation.user_turns);
    ATTRIBUTE("_conversation_message_count", conversation.message_count);
    ATTRIBUTE("_conversation_assistant_turns", conversation.assistant_turns);
    ATTRIBUTE("_conversation_tool_results", conversation.tool_results);
    ATTRIBUTE("_context_tokens_used", conversation.tokens_used);
    ATTRIBUTE("_context_utilization_pct", conversation.utilization_pct);
    ATTRIBUTE("_system_prompt_hash", conversation.system_prompt_hash);
    ATTRIBUTE("_last_user_msg_hash", conversation.last_user_message_hash);
    ATTRIBUTE("_last_agent_resp_hash", conversation.last_agent_response_hash);

    // The settings from here to `_log_tool_calls` are typed `Object`, so they keep whatever value
    // Python assigns. Code that reads them has to cope with an unexpected type.
    ATTRIBUTE("_log_min_level", audit.min_level);
    ATTRIBUTE("_log_max_entries", audit.max_entries);
    ATTRIBUTE("_log_capture_stdout", audit.capture_stdout);
    ATTRIBUTE("_log_inputs", audit.log_inputs);
    ATTRIBUTE("_log_outputs", audit.log_outputs);
    ATTRIBUTE("_log_steps", audit.log_steps);
    ATTRIBUTE("_log_tool_calls", audit.log_tool_calls);
    ATTRIBUTE("_log_entry_count", audit.entry_count);
    ATTRIBUTE("_stdout_capture", audit.owns_print);

    ATTRIBUTE("_tools_used_set", signals.tools_used);
    ATTRIBUTE("_code_executions", signals.code_executions);
    ATTRIBUTE("_communications", signals.communications);
    ATTRIBUTE("_data_accesses", signals.data_accesses);
    ATTRIBUTE("_network_requests", signals.network_requests);
    ATTRIBUTE("_scope_impacts", signals.scope_impacts);
    ATTRIBUTE("_grounding_data", signals.grounding);
    // The relevance sum and count in `Signals` are kept apart from this list, and assigning the
    // attribute changes the list alone.
    ATTRIBUTE("_retrieval_results", signals.retrieval_results);
    ATTRIBUTE("_decisions_buffer", signals.decisions);
    ATTRIBUTE("_reasoning_depth", signals.reasoning_depth);
    ATTRIBUTE("_bias_flags", signals.bias_flags);
    ATTRIBUTE("_delegations", signals.delegations);
    ATTRIBUTE("_delegation_depth", signals.delegation_depth);
    ATTRIBUTE("_concurrent_delegates", signals.concurrent_delegates);
    ATTRIBUTE("_is_delegate", signals.is_delegate);
    ATTRIBUTE("_parent_agent", signals.parent_agent);
    ATTRIBUTE("_privacy_context", signals.privacy);
    ATTRIBUTE("_intermediate_outputs", signals.intermediate_outputs);
    ATTRIBUTE("_output_text", signals.output_text);
    ATTRIBUTE("_emitted_signals", signals.emitted);
    ATTRIBUTE("_pending_actions", signals.pending_actions);
    ATTRIBUTE("_prompt_name", signals.prompt_name);
    ATTRIBUTE("_domain_intents", signals.domain_intents);

    ATTRIBUTE("_memory_state", memory.state);
    ATTRIBUTE("_memory_writes", memory.writes);
    ATTRIBUTE("_memory_recalls", memory.recalls);
}

#undef ATTRIBUTE

// Visitors are generic lambdas that take this type, so `Type` is deduced per field: `List` for
// `_steps`, `Text` for `_prompt_name`.
template <class Type>
using Accessor = Type& (*)(TarvonContext&);

/// The span processor appends to a buffer without the lock. In a forked child the parent's records
/// must be gone by then, or what it adds would be dropped with them.
TarvonContext& in_this_process(TarvonContext& run) {
    // Constructing the `Hold` is the whole effect: it sees the stale epoch, drops the inherited
    // loans, empties the buffers if the run had started, and stores the new epoch. The lock is
    // released again as this statement ends. Comparing first spares ordinary reads the lock, and
    // later reads in the same child skip it too.
    if (run.delivery.epoch != fork_epoch()) const Hold noticing(run, std::nothrow);
    return run;
}

// Fields are reached directly here and not through `in_this_process`, which may replace the
// contents of buffers: a traversal must leave the objects it visits unchanged.
int traverse(PyObject* self, visitproc visit, void* arg) {
    // The slot exists because the class is bound with `nb::dynamic_attr()`; without that there
    // would be no pointer to follow. The dictionary itself may still be null, which `Py_VISIT`
    // skips.
    Py_VISIT(*_PyObject_GetDictPtr(self));
    return traverse_instance<TarvonContext>(
        self, visit, arg, [](TarvonContext& run, const auto& each) {
            // The `handed_over` lists have no Python name, so the attribute list below does not
            // cover them. The `records` beside them are covered there.
            for (const Buffer* buffer : run.buffers.all()) each(buffer->handed_over);
            for_each_attribute([&]<class Type>(const char* /*name*/, Accessor<Type> field) {
                // Decided at compile time for each field, so that only those which are Python
                // references are passed on. Derived types such as `List` and `Dict` count as well.
                if constexpr (std::derived_from<Type, Object>) each(field(run));
            });
        });
}

// Typed fields stay valid: a list, dictionary or set in a cycle is emptied by the collector itself.
int clear(PyObject* self) {
    // An instance whose `__init__` failed or never ran has only raw memory where the
    // `TarvonContext` would be, and its fields must not be touched.
    if (!nb::inst_ready(self)) return 0;
    for_each_attribute([&]<class Type>(const char* /*name*/, Accessor<Type> field) {
        // The test is for exactly `Object`, unlike the one in `traverse`. So `inputs`, an
        // `Object`, is reset to None, while `metadata`, a `Dict`, keeps its dictionary.
        if constexpr (std::same_as<Type, Object>) field(*nb::inst_ptr<TarvonContext>(self)) = {};
    });
    return 0;
}

void bind_lock(Module& module) {
    // `__exit__` is passed three values about the exception, which are ignored. The lambda returns
    // nothing, so Python gets None and an exception raised inside the `with` block carries on.
    const auto release = [](Lock& lock, const nb::args& /*exception*/) {
        if (!lock.locked()) raise_error(PyExc_RuntimeError, "release unlocked lock"_k);
        lock.release();
    };
    nb::class_<Lock>(module, "_RunLock", "A run's lock. It is not re-entrant.")
        .def("__enter__", &Lock::acquire)
        .def("__exit__", release)
        .def("locked", &Lock::locked);
}

}  // namespace

// The class is returned unfinished: `bind_construction` and the other binders add to it, and until
// `__init__` is bound Python cannot construct a run.
ContextClass bind_context_class(Module& module) {
    bind_lock(module);

    // The empty last entry marks the end of the array.
    const PyType_Slot slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(traverse)},
                                 {Py_tp_clear, reinterpret_cast<void*>(clear)},
                                 {}};
    ContextClass context(
        module, "TarvonContext", nb::dynamic_attr(), nb::is_weak_referenceable(),
        nb::type_slots(slots),
        "One run of an agent, observed and governed.\n\n"
        "Use it with `with` or `async with`. Entry checks the policies and starts\n"
        "the run. Exit sends what was recorded and completes the run with its\n"
        "result or its error. Any thread or task may record into it meanwhile.\n"
        "A policy that blocks the run raises `PolicyViolationError`.");

    // `field` is captured by value, as the pointer has to outlive this loop. The getter goes
    // through `in_this_process`, so a forked child never sees its parent's buffered records. The
    // setter takes a `Type`, so a value that cannot be converted is refused before the field
    // changes.
    for_each_attribute([&]<class Type>(const char* name, Accessor<Type> field) {
        context.def_prop_rw(
            name, [field](TarvonContext& run) { return field(in_this_process(run)); },
            [field](TarvonContext& run, Type value) { field(run) = std::move(value); });
    });
    // This is the very lock that `Hold` takes. As it is not re-entrant, code inside `with
    // run._lock:` must not call an operation that waits for a `Hold` on the same run. There is no
    // setter, unlike for the listed attributes.
    context.def_prop_ro("_lock", [](TarvonContext& run) -> Lock& { return run.lock; })
        .def_prop_ro(
            "run_id", [](const TarvonContext& run)->Annotated<"str"> { return run.run_id(); },
            "The control plane's id for this run; empty before it has started.")
        .def("_elapsed_ms", &TarvonContext::elapsed_ms);
    return context;
}

}  // namespace tarvon
