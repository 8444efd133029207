// Entry: the run is checked, started and published. One that fails has no exit, and undoes nothing
// but the publishing.

#include "context/lineage.h"
#include "governance/configuration.h"
#include "lifecycle/bindings.h"
#include "lifecycle/outcome.h"
#include "lifecycle/run_start.h"
#include "platform/package.h"
#include "platform/under_way.h"
#include "platform/violation.h"
#include "recording/agent_span.h"
#include "recording/print_capture.h"
#include "recording/redaction.h"

namespace tarvon {
namespace {

void report_delegation(const TarvonContext& run) {
    const Object parent = run.lineage.parent;
    if (parent.is_none()) return;
    parent.attr("record_delegation"_k)
        .call({{"delegate"_k, run.identity.agent_name},
               {"depth"_k, add(parent.attr("_delegation_depth"_k), 1)}});
}

void keep_evaluations(const TarvonContext& run, const Object& evaluations) {
    run.self().set_attr("_pre_execution_evaluations"_k, evaluations.otherwise(List()));
}

void redact_inputs(TarvonContext& run, const Object& redacted_inputs) {
    if (!redacted_inputs) return;
    set_up_redaction(run, as<Maybe<Dict>>(run.identity.inputs), as<Dict>(redacted_inputs));
    run.identity.inputs = redacted_inputs;
    run.redaction.applied = true;
}

/// Raises unless the run's handler approves, after which policies no longer stop the run at exit.
Task<void> appeal(TarvonContext& run, Form form, Object verdict, Ancestry ancestry) {
    const Object handler = run.governance.on_policy_block;
    if (!handler.is_none()) {
        const Object violation = violation_class()(verdict.attr("reason"_k), verdict);
        const Object decision = co_await package::ask_for_approval(form, handler, violation);
        if (decision.attr("approved"_k)) {
            run.governance.enforce_policy = false;
            co_return;
        }
    }
    co_await refuse_run(run, form, verdict, ancestry);
}

Task<void> check_before_start(TarvonContext& run, Form form, Ancestry ancestry) {
    const Identity& who = run.identity;
    const Dict keywords{{"agent_name"_k, who.agent_name},
                        {"workflow_name"_k, who.workflow_name},
                        {"inputs"_k, who.inputs.otherwise({})},
                        {"user_id"_k, who.user_id},
                        {"user_group"_k, who.user_group}};
    const Object verdict = co_await client::check_policy(run.client, form, keywords);
    keep_evaluations(run, verdict.attr("evaluations"_k));
    if (verdict.attr("blocked"_k)) {
        co_await appeal(run, form, verdict, ancestry);
    } else if (verdict.attr("should_redact"_k)) {
        redact_inputs(run, verdict.attr("redacted_inputs"_k));
    }
}

/// One entry at a time, and none while the context's run is open or its exit is under way, since
/// that exit still sends the run's records. An entry that fails before the run has started leaves
/// the context free to be entered again.
class Entering {
public:
    explicit Entering(TarvonContext& run) : run_(run) {
        if (run.open || run.leaving || run.owed) {
            raise_error(PyExc_RuntimeError,
                        "this context is already in use: enter it again after its exit"_k);
        }
        run.open = true;
    }
    ~Entering() {
        if (!started_) run_.open = false;
    }
    Entering(const Entering&) = delete;
    Entering& operator=(const Entering&) = delete;

    /// The finalizer is given the run before it starts: an interrupt that came in between would
    /// leave it open for ever. Until then it finds no run id, and does nothing. A fatal signal
    /// meanwhile waits for the start to end, since the run may be stored before it knows its id.
    Task<void> start(Form form, Ancestry ancestry) {
        if (run_.finalized) forget_last_run();
        const UnderWay starting(run_.self());
        const Object parked = best_effort(
            [&] { return package::register_with_finalizer(run_.self(), form == Form::awaitable); },
            {});
        // Once the process is ending, a task waits for the end here, and its loop goes on.
        if (!parked.is_none()) co_await Reply(form, parked);
        const Failure failure = co_await Attempt(start_run(run_, form, ancestry));
        if (failure) {
            best_effort([&] { package::unregister_from_finalizer(run_.self()); });
            throw Error(*failure);
        }
        started_ = true;  // From here on only an exit ends it, or else the finalizer.
    }

private:
    /// A context entered again after its exit starts a new run, which the finalizer must cover
    /// like the first. The old run id goes first, so that a finalize before the start sends
    /// nothing for a run that has ended. What the old run left unsent is never sent for the new,
    /// and the old run's records go, or a context entered again and again would keep them all.
    void forget_last_run() {
        {
            const Hold hold(run_, std::nothrow);
            run_.run_info = Object();
            for (Buffer* buffer : run_.buffers.all()) {
                buffer->records.assign(List());
                buffer->handed_over.assign(List());
            }
        }
        run_.finalized = false;
    }

    TarvonContext& run_;
    bool started_ = false;
};

void go_live(TarvonContext& run) {
    open_agent_span(run);
    activate(run);
    mirror_evaluations(run);
    run.clocks = {.start_ms = monotonic_ms(), .start_wall_ms = wall_clock_ms()};
    if (run.audit.capture_stdout) attach_print_capture(run);
    if (run.audit.log_inputs) {
        log::info("Agent execution started: %s.%s (run_id=%s)"_k, run.identity.agent_name,
                  run.identity.workflow_name, run.run_info ? run.run_id() : Object("?"_k));
    }
}

/// An interrupt between the start and the block leaves the run with no exit to end it. It stops
/// being current at once, lest the runs that the thread enters later become its children, and the
/// finalizer completes it as the process ends, with what cut its start short.
void abandon(TarvonContext& run, const Error& cause) {
    const Object& exc_val = cause.exception();
    best_effort([&] { detach_print_capture(run); });
    best_effort([&] { end_agent_span(run, exc_val.type(), exc_val); });
    best_effort([&] { detach_agent_span(run); });
    best_effort([&] { deactivate(run); });
    run.owed = ending_without_outcome(
        run,
        {"interrupted"_k, "run start interrupted before completion"_k, exc_val.class_name(), {}});
}

Task<Object> enter(TarvonContext& run, Form form) {
    Entering entering(run);
    run.lineage.parent = current_context();
    if (!run.lineage.parent.is_none()) {
        run.lineage.parent_run =
            best_effort([&] { return run.lineage.parent.attr("_run_info"_k); }, Object());
    }
    const Ancestry ancestry = detect_ancestry();
    report_delegation(run);

    keep_evaluations(run, {});
    if (run.governance.enforce_policy) co_await check_before_start(run, form, ancestry);
    apply_audit_log_config(run);
    apply_code_execution_config(run);

    co_await entering.start(form, ancestry);
    try {
        go_live(run);
    } catch (const Error& cause) {
        abandon(run, cause);
        throw;
    }
    co_return run.self();
}

}  // namespace

void bind_entry(ContextClass& context) {
    using Entered = Annotated<"typing_extensions.Self">;
    using AwaitedEntry =
        Annotated<"collections.abc.Coroutine[typing.Any, typing.Any, typing_extensions.Self]">;

    context
        .def(
            "__enter__",
            [](TarvonContext& run) -> Entered { return run_blocking(enter(run, Form::blocking)); },
            "Check the policies and start the run. Raises `PolicyViolationError` if one blocks it.")
        .def(
            "__aenter__",
            [](TarvonContext& run) -> AwaitedEntry {
                return coroutine_of(run, "__aenter__"_k, enter(run, Form::awaitable));
            },
            "The awaitable form of `__enter__`.");
}

}  // namespace tarvon
