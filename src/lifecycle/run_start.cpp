#include "lifecycle/run_start.h"

#include "governance/configuration.h"
#include "host/binding.h"
#include "lifecycle/bindings.h"
#include "lifecycle/remainder.h"
#include "platform/package.h"
#include "platform/under_way.h"
#include "platform/violation.h"

namespace tarvon {
namespace {

/// Unless the mode is stated, a run that belongs to a session is a turn of a conversation.
Text interaction_mode(const TarvonContext& run) {
    Text mode = as<Text>(run.identity.interaction_mode.otherwise("auto"_k)).lower();
    if (mode == "interactive"_k || mode == "autonomous"_k) return mode;
    return run.identity.session_id ? "interactive"_k : "autonomous"_k;
}

Dict start_keywords(const TarvonContext& run, const Ancestry& ancestry) {
    const Identity& who = run.identity;
    return {
        {"agent_name"_k, who.agent_name},
        {"workflow_name"_k, who.workflow_name},
        {"inputs"_k, who.inputs},
        {"metadata"_k, who.metadata},
        {"user_id"_k, who.user_id},
        {"user_group"_k, who.user_group},
        {"session_id"_k, who.session_id},
        {"parent_workflow_id"_k, ancestry.parent_workflow_id},
        {"root_workflow_id"_k, ancestry.root_workflow_id},
        {"pre_execution_evaluations"_k, pre_execution_evaluations(run).otherwise({})},
        {"interaction_mode"_k, interaction_mode(run)},
    };
}

void after_start(TarvonContext& run, const Object& root_workflow_id) {
    run.lineage.root_workflow_id = root_workflow_id ? root_workflow_id : run.workflow_id();
    if (run.run_info && !run.run_id()) {
        log::warning(
            "start_run returned empty run_id for agent=%s — the controlplane may be down or "
            "returned an error. Telemetry for this run will be dropped."_k,
            run.identity.agent_name);
    }
}

/// Reads the reason into `reason` first, so that a reason that cannot be read starts no run. From
/// the start's return to the completion's, `owed` holds the completion.
Task<void> record_blocked_run(TarvonContext& run, Form form, Object verdict, Object& reason,
                              std::optional<Dict>& owed, Ancestry ancestry) {
    reason = verdict.attr("reason"_k);
    const Dict start = start_keywords(run, ancestry);
    const Object run_info = co_await client::start_run(run.client, form, start);
    if (!run_info || !run_info.attr("run_id"_k)) co_return;

    owed = Dict{{"run_id"_k, run_info.attr("run_id"_k)},
                {"status"_k, "blocked"_k},
                {"error"_k, concat("Policy violation: "_k, builtin("format"_k)(reason))},
                {"result"_k, Dict{{"blocked_by"_k, reason}}}};
    co_await client::complete_run(run.client, form, *owed);
    owed.reset();
}

/// A blocked run whose completion was cut short, or failed, once its start was stored: the
/// finalizer sends the completion as the process ends, or names it lost, as it does what an exit
/// could not store. A refusal of the completion by a policy is no such failure.
void leave_blocked_completion(TarvonContext& run, const Dict& completion) {
    best_effort([&] {
        const Object left = instantiate(Remainder(run.client, completion.get("run_id"_k)));
        Remainder& remainder = instance_of<Remainder>(left);
        remainder.keep_completion(completion);
        remainder.leave_to_finalizer();
    });
}

}  // namespace

Task<void> start_run(TarvonContext& run, Form form, Ancestry ancestry) {
    const Dict keywords = start_keywords(run, ancestry);
    const Object run_info = co_await client::start_run(run.client, form, keywords);
    {
        // Never waits: the caller may hold the lock itself, and the run has started already. The
        // section is there to notice a fork before the run is stored as this process's own.
        const Hold hold(run, std::nothrow);
        run.run_info = run_info;
        run.delivery.inherited = false;
    }
    after_start(run, ancestry.root_workflow_id);
}

Task<void> refuse_run(TarvonContext& run, Form form, Object verdict, Ancestry ancestry) {
    Object reason;  // None if it cannot be read
    std::optional<Dict> owed;
    Failure failure;
    try {
        // The blocked run is stored as started, then as blocked, and is no run of the finalizer's:
        // a fatal signal in between must wait for the second, or the run stays open for good.
        // Not once the process is ending: a thread that refuses runs one after another would hold
        // the end for all of its patience, and its starts never wait for the end, as others do.
        std::optional<UnderWay> refusing;
        if (!package::process_is_ending()) refusing.emplace(run.self());
        failure = co_await Attempt(record_blocked_run(run, form, verdict, reason, owed, ancestry));
    } catch (...) {  // an interrupt or a cancellation
        if (owed) leave_blocked_completion(run, *owed);
        throw;
    }
    if (owed && failure && !failure->is(violation_class().ptr()))
        leave_blocked_completion(run, *owed);
    if (failure) {
        log::debug(*failure, "Failed to record blocked run for agent=%s: %s"_k,
                   run.identity.agent_name, reason);
    }
    raise_error(violation_class()(reason, verdict));
}

void bind_run_start(ContextClass& context) {
    context
        .def(
            "_start_run_kwargs",
            [](const TarvonContext& run, const Text& parent, const Text& root) {
                return start_keywords(run, {parent, root});
            },
            "parent_workflow_id"_a, "root_workflow_id"_a)
        .def("_resolve_run_interaction_mode", interaction_mode)
        .def(
            "_post_start_run", [](TarvonContext& run, const Text& root) { after_start(run, root); },
            "root_workflow_id"_a)
        .def(
            "_record_blocked_and_raise",
            [](TarvonContext& run, const Object& verdict, const Object& parent,
               const Object& root) -> Awaitable {
                return coroutine_of(run, "_record_blocked_and_raise"_k,
                                    refuse_run(run, Form::awaitable, verdict, {parent, root}));
            },
            "policy"_a, "parent_workflow_id"_a, "root_workflow_id"_a)
        .def(
            "_record_blocked_and_raise_sync",
            [](TarvonContext& run, const Object& verdict, const Object& parent,
               const Object& root) {
                run_blocking(refuse_run(run, Form::blocking, verdict, {parent, root}));
            },
            "policy"_a, "parent_workflow_id"_a, "root_workflow_id"_a);
}

}  // namespace tarvon
