// Exit: undoes what entry set up, hands over the records and completes the run. It never
// suppresses the exception that ended the agent's block.

#include "context/lineage.h"
#include "lifecycle/bindings.h"
#include "lifecycle/hand_over.h"
#include "lifecycle/run_spans.h"
#include "platform/package.h"
#include "platform/tracing.h"
#include "platform/under_way.h"
#include "platform/violation.h"
#include "recording/agent_span.h"
#include "recording/print_capture.h"

namespace tarvon {
namespace {

/// The line goes by how the block ended, not by the run's status.
void log_ending(TarvonContext& run, const Object& exc_type, const Outcome& outcome) {
    const Identity& who = run.identity;
    const double seconds = static_cast<double>(run.elapsed_ms().value()) / 1000.0;
    if (outcome.real_error) {
        log::error("Agent execution failed: %s.%s (%s: %s) [%.1fs]"_k, who.agent_name,
                   who.workflow_name, outcome.error_type, outcome.error, seconds);
    } else if (is_policy_block(exc_type)) {
        log::info("Agent execution blocked by policy: %s.%s (%s) [%.1fs]"_k, who.agent_name,
                  who.workflow_name, outcome.error, seconds);
    } else {
        const Totals totals = current_totals(run);
        log::info("Agent execution completed: %s.%s [%.1fs, %d LLM calls, %d tokens, $%.4f]"_k,
                  who.agent_name, who.workflow_name, seconds, totals.llm_calls, totals.tokens(),
                  totals.cost);
    }
}

Outcome wind_down(TarvonContext& run, const Object& exc_type, const Object& exc_val,
                  const Object& exc_tb) {
    run.finalized = true;
    run.open = false;
    Outcome outcome = determine_outcome(run, exc_type, exc_val, exc_tb);
    if (run.audit.log_outputs) log_ending(run, exc_type, outcome);
    detach_print_capture(run);
    best_effort(tracing::flush);
    end_agent_span(run, exc_type, exc_val);
    detach_agent_span(run);
    deactivate(run);
    return outcome;
}

/// What the finalizer is to complete a run with, when `cause` cut its exit short. A run that a
/// policy stopped ends blocked all the same, with the verdict that the exit knew of, or that the
/// run did if the exit was cut short before it weighed the run up.
Ending ending_after(const TarvonContext& run, const std::optional<Outcome>& meant,
                    const Error& cause) {
    if (meant && meant->status == "blocked"_k) return blocked_ending(*meant);
    Ending cut_short{"interrupted"_k,
                     "run exit interrupted before completion"_k,
                     cause.exception().class_name(),
                     {}};
    if (cause.is(import_from("asyncio"_k, "CancelledError"_k).ptr())) {
        cut_short = {
            "interrupted"_k, "run exit cancelled before completion"_k, "CancelledError"_k, {}};
    }
    return meant ? cut_short : ending_without_outcome(run, cut_short);
}

/// The run stays with the finalizer until it is completed. If its exit is cut short, by an
/// interrupt, a cancellation or an error before the hand-over, the finalizer completes it when the
/// process ends.
class Settling {
public:
    explicit Settling(TarvonContext& run) : run_(run) {}
    ~Settling() {
        if (!settled_ && !run_.owed) run_.owed = Ending{};
    }
    Settling(const Settling&) = delete;
    Settling& operator=(const Settling&) = delete;

    void settled() {
        if (std::exchange(settled_, true)) return;
        best_effort([&] { package::unregister_from_finalizer(run_.self()); });
    }

    /// `cause` leaves the exit, which meant the run to end with `meant`, if it got so far. The
    /// hand-over completes the run before an ordinary error leaves it.
    void left_by(const Error& cause, const std::optional<Outcome>& meant, bool handed_over) {
        if (handed_over && cause.is(PyExc_Exception)) {
            settled();
        } else if (!settled_) {
            run_.owed = ending_after(run_, meant, cause);
        }
    }

private:
    TarvonContext& run_;
    bool settled_ = false;
};

void summarize(TarvonContext& run, const Text& status) {
    if (run.delivery.inherited) return;
    if (const Failure failure = attempt([&] { report_to_parent(run, status); })) {
        log::debug(*failure, "Failed to inject summary into parent for agent=%s"_k,
                   run.identity.agent_name);
    }
}

/// An exit with no entry since the last makes no call: the run that it would end has ended.
void refuse_a_second_exit(const TarvonContext& run) {
    if (run.finalized && !run.open) {
        raise_error(PyExc_RuntimeError,
                    "this context's run has already ended: enter it again to start another"_k);
    }
}

/// Keeps the context from being entered again until its exit is over.
class Leaving {
public:
    explicit Leaving(TarvonContext& run) : run_(run) { run_.leaving = true; }
    ~Leaving() { run_.leaving = false; }
    Leaving(const Leaving&) = delete;
    Leaving& operator=(const Leaving&) = delete;

private:
    TarvonContext& run_;
};

Task<Object> leave(TarvonContext& run, Form form, Object exc_type, Object exc_val, Object exc_tb) {
    refuse_a_second_exit(run);
    const Leaving leaving_the_context(run);
    Settling settling(run);
    // Taken before the run is marked finalized, so that a fatal signal always finds one of the
    // two and lets the exit finish.
    const UnderWay leaving(run.self());
    std::optional<Outcome> outcome;  // which a block in the hand-over may change
    bool handing_over = false;
    try {
        outcome = wind_down(run, exc_type, exc_val, exc_tb);
        const Object run_id = run.run_id();
        if (!run_id) {
            settling.settled();
            co_return false;
        }

        handing_over = true;
        const Object answer = co_await hand_over(run, form, run_id, *outcome);
        settling.settled();
        summarize(run, outcome->status);
        if (answer && exc_type.is_none() && run.governance.enforce_policy &&
            answer.attr("governance_action"_k) == "block"_k) {
            raise_violation(answer.attr("governance_reason"_k));
        }
    } catch (const Error& cause) {
        settling.left_by(cause, outcome, handing_over);
        throw;
    }
    co_return false;
}

}  // namespace

void bind_exit(ContextClass& context) {
    using AwaitedExit =
        Annotated<"collections.abc.Coroutine[typing.Any, typing.Any, typing.Literal[False]]">;

    context
        .def(
            "__exit__",
            [](TarvonContext& run, const Object& type, const Object& value,
               const Object& tb) -> NeverSuppresses {
                return run_blocking(leave(run, Form::blocking, type, value, tb));
            },
            "exc_type"_a, "exc_val"_a, "exc_tb"_a,
            "Send what was recorded and complete the run.\n\n"
            "Raises `PolicyViolationError` if a policy blocks a run that would have succeeded.")
        .def(
            "__aexit__",
            [](TarvonContext& run, const Object& type, const Object& value,
               const Object& tb) -> AwaitedExit {
                return coroutine_of(run, "__aexit__"_k,
                                    leave(run, Form::awaitable, type, value, tb));
            },
            "exc_type"_a, "exc_val"_a, "exc_tb"_a, "The awaitable form of `__exit__`.")
        .def(
            "_determine_exit_status",
            [](const TarvonContext& run, const Object& type, const Object& value,
               const Object& tb) {
                const Outcome outcome = determine_outcome(run, type, value, tb);
                return Tuple::of(outcome.status, outcome.error, outcome.error_type,
                                 outcome.traceback);
            },
            "exc_type"_a, "exc_val"_a, "exc_tb"_a = nb::none());
}

}  // namespace tarvon
