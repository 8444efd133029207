// The plain signals: facts that the agent reports for policies to judge at once. They take no
// position and make no span, and they reach the control plane inside the conversation state.

#include "governance/bindings.h"
#include "governance/checks.h"

namespace tarvon {
namespace {

/// `even_before_start` lets a block from a surface gate be raised although the run has not started.
enum class Judged { once_started, even_before_start };

// The common path of the signals: `store` changes them under the lock, then the lock is released
// and the check runs. A callback must therefore only store, and must not itself call anything that
// checks governance. An exception in it leaves before the check.
template <class Store>
void report(TarvonContext& run, const Store& store, Judged when = Judged::once_started) {
    {
        // The inner block ends the hold before the check, which must not be entered with the lock
        // held.
        const Hold hold(run);
        store(run.signals);
    }
    // The usual check needs mid-run governance to be on and the run to have started. The other
    // branch drops the second condition but keeps the first, so a run without mid-run governance
    // is not checked either way.
    if (when == Judged::once_started) {
        trigger_governance(run);
    } else if (run.governance.mid_execution) {
        flush_and_check_governance(run);
    }
}

// The member pointer names the list, so a plain signal needs just its value. The value is built by
// the caller, before the lock is taken. `const` on the signals does not stop the append, as it
// covers the list's handle and not its contents.
void append(TarvonContext& run, List Signals::* list, const Object& signal,
            Judged when = Judged::once_started) {
    report(run, [&](const Signals& signals) { (signals.*list).append(signal); }, when);
}

// For signals that live in the run's metadata. `build_conversation_state` does not take metadata
// by itself as a reason for a state, so without the flag such a signal would not be judged unless
// something else opened one. The flag is set after the write, so a write that fails does not raise
// it.
template <class Write>
void write_to_metadata(TarvonContext& run, const Write& write) {
    report(run, [&](Signals& signals) {
        write(run.identity.metadata);
        signals.in_metadata = true;
    });
}

void record_data_access(TarvonContext& run, const Text& source, const Text& operation,
                        Whole records) {
    // Accesses are listed one by one and not summed, so two reads of the same source make two
    // entries.
    append(run, &Signals::data_accesses,
           Dict{{"source"_k, source}, {"operation"_k, operation}, {"records"_k, records}});
}

void record_network_request(TarvonContext& run, const Text& url) {
    append(run, &Signals::network_requests, url);
}

void record_scope_impact(TarvonContext& run, Whole records_modified, Whole records_deleted,
                         Whole files_changed, Real transaction_total, Whole api_writes) {
    // The keys must match those of the run's totals, since each is used to look up the total that
    // it adds to.
    const Fields amounts{{"records_modified"_k, records_modified},
                         {"records_deleted"_k, records_deleted},
                         {"files_changed"_k, files_changed},
                         {"transaction_total"_k, transaction_total},
                         {"api_writes"_k, api_writes}};
    report(run, [&](const Signals& signals) {
        // The totals are read and written back in one hold, so reports from two threads cannot
        // lose an amount. With 5 records modified before, a report of 3 makes 8, and amounts left
        // at 0 change nothing.
        for (const auto& [total, amount] : amounts) {
            signals.scope_impacts.set(total, add(signals.scope_impacts.item(total), amount));
        }
    });
}

// A flag joins the decisions in the `reasoning_data` part of the state, and is enough to open that
// part.
void record_bias_flag(TarvonContext& run, const Text& flag) {
    append(run, &Signals::bias_flags, flag);
}

void set_privacy_context(TarvonContext& run, const Text& consent_token,
                         const Text& execution_region, const Text& data_purpose) {
    // Only values with content are set, so a call that gives just the region keeps the earlier
    // consent token. The values can thus be reported one at a time, with a check after each call.
    const auto store = [&](const Signals& signals) {
        signals.privacy.set_if_true("consent_token"_k, consent_token);
        signals.privacy.set_if_true("execution_region"_k, execution_region);
        signals.privacy.set_if_true("data_purpose"_k, data_purpose);
    };
    report(run, store, Judged::even_before_start);
}

// Outputs add up in a list, whereas the final text below is a single value. Both go into the
// `identity_context` part of the state.
void record_intermediate_output(TarvonContext& run, const Text& output) {
    append(run, &Signals::intermediate_outputs, output, Judged::even_before_start);
}

void set_output_text(TarvonContext& run, const Text& text) {
    // Each call replaces the text, and an empty one clears it, unlike the privacy values, where an
    // empty one is ignored.
    report(run, [&](Signals& signals) { signals.output_text = text; }, Judged::even_before_start);
}

void record_breach_signal(TarvonContext& run, const Text& signal, const Text& event_at) {
    // The signal has a single key, so a second breach replaces the first, while erasure requests
    // add up. An empty time adds no key.
    write_to_metadata(run, [&](const Dict& metadata) {
        metadata.set("breach_signal"_k, signal);
        metadata.set_if_true("breach_event_at"_k, event_at);
    });
}

void record_erasure_request(TarvonContext& run, const Text& subject_id, const Text& requested_at) {
    // The request is built before the lock is taken. Its id is stored as `sub_user_id`, although
    // the argument is `subject_id`.
    const Dict request{{"sub_user_id"_k, subject_id}, {"requested_at"_k, requested_at}};
    write_to_metadata(run, [&](const Dict& metadata) {
        // The list is created with the first request and then added to in place, which is why the
        // conversation state has to copy it. Both steps run in the same hold, so two first
        // requests cannot each start a list of their own.
        metadata.set_if_absent("erasure_requests"_k, List());
        // The append goes through the Python method, because the caller may have put an object of
        // their own under this key.
        metadata.item("erasure_requests"_k).method("append"_k, request);
    });
}

void record_domain_intent(TarvonContext& run, const Text& domain_name, const Text& action_name) {
    append(run, &Signals::domain_intents,
           Dict{{"domain_name"_k, domain_name}, {"action_name"_k, action_name}});
}

void set_prompt_name(TarvonContext& run, const Text& name) {
    // The run has one prompt name, so the last report wins, and an empty name takes it out of the
    // state again.
    report(run, [&](Signals& signals) { signals.prompt_name = name; });
}

void record_emitted_signal(TarvonContext& run, const Text& signal_name) {
    append(run, &Signals::emitted, signal_name);
}

void record_pending_action(TarvonContext& run, const Text& kind, const Text& tool,
                           const Maybe<Dict>& args) {
    // The arguments are copied, so that a caller who changes the dict afterwards does not change
    // the record; nested values are still shared. None is stored as an empty dict, so a policy can
    // look up arguments without a test.
    append(run, &Signals::pending_actions,
           Dict{{"kind"_k, kind}, {"tool"_k, tool}, {"args"_k, args.or_empty().copy()}});
}

}  // namespace

void bind_signals(ContextClass& context) {
    // These methods take their arguments by name. The zero defaults of `record_scope_impact` let a
    // caller report one kind of change and leave the other totals as they are.
    context
        .def("record_data_access", record_data_access, nb::kw_only(), "source"_a,
             "operation"_a = "read", "records"_a = 0, "Report one access to a data source.")
        .def("record_network_request", record_network_request, nb::kw_only(), "url"_a,
             "Report one outbound network request.")
        .def("record_scope_impact", record_scope_impact, nb::kw_only(), "records_modified"_a = 0,
             "records_deleted"_a = 0, "files_changed"_a = 0, "transaction_total"_a = 0.0,
             "api_writes"_a = 0, "Add to the running totals of what the run has changed.")
        .def("record_bias_flag", record_bias_flag, nb::kw_only(), "flag"_a,
             "Report a detected bias, such as 'age_bias'.")
        .def("set_privacy_context", set_privacy_context, nb::kw_only(), "consent_token"_a = "",
             "execution_region"_a = "", "data_purpose"_a = "",
             "Report consent, region and purpose. An empty value leaves the earlier one.")
        .def("record_intermediate_output", record_intermediate_output, nb::kw_only(), "output"_a,
             "Report text that the agent produced on the way to its answer.")
        .def("set_output_text", set_output_text, nb::kw_only(), "text"_a,
             "Report the agent's final text, before it is returned.")
        .def("record_breach_signal", record_breach_signal, nb::kw_only(), "signal"_a,
             "event_at"_a = "", "Report a breach, such as 'pii_leak', in the run's metadata.")
        .def("record_erasure_request", record_erasure_request, nb::kw_only(), "subject_id"_a,
             "requested_at"_a = "", "Report a person's request for erasure in the run's metadata.")
        .def("record_domain_intent", record_domain_intent, nb::kw_only(), "domain_name"_a,
             "action_name"_a, "Report an action that the agent is about to take on a domain.")
        .def("set_prompt_name", set_prompt_name, nb::kw_only(), "name"_a,
             "Report the name of the registry prompt that the run uses.")
        .def("record_emitted_signal", record_emitted_signal, nb::kw_only(), "signal_name"_a,
             "Report a named signal that the run emitted.")
        .def("record_pending_action", record_pending_action, nb::kw_only(), "kind"_a, "tool"_a,
             "args"_a = nb::none(),
             "Report an action before it happens, so that a policy can stop it by its arguments.");
}

}  // namespace tarvon
