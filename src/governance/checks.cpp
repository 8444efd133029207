/*
 * Gets verdicts on a running run and turns them into policy-check records, a stored block and a
 * raised violation. Sends that may be answered with a verdict go through send_and_check, which
 * hands the answer to check_governance_response. A block found there is kept in run.governance,
 * where later checks meet it before they send anything. The blocking path sends buffered LLM calls
 * and steps along with the state, while the awaitable one sends the state alone. check_policy
 * stands apart: it returns its answer and changes nothing in the run.
 */
#include "governance/checks.h"

#include "context/batch.h"
#include "context/records.h"
#include "governance/bindings.h"
#include "governance/conversation_state.h"
#include "governance/timeline.h"
#include "platform/violation.h"

namespace tarvon {
namespace {

// Nothing in this file clears a block, so once one is marked, each later check raises again with
// the stored reason.
void raise_if_blocked(const TarvonContext& run) {
    if (run.governance.blocked) raise_violation(run.governance.block_reason);
}

// Missing fields get defaults: an evaluation of {} is recorded as policy unknown with action allow
// and a duration of 0. A field of the wrong type can throw, which is why the caller wraps each
// evaluation separately.
void record_evaluation(TarvonContext& run, const Object& evaluation) {
    record_policy_check(run, as<Text>(evaluation.get("policy_name"_k, "unknown"_k)),
                        as<Text>(evaluation.get("action"_k, "allow"_k)),
                        as<Text>(evaluation.get("category"_k, Text())),
                        as<Text>(evaluation.get("reason"_k, Text())),
                        as<Real>(evaluation.get("duration_ms"_k, 0)), "mid_execution"_k,
                        default_policy_priority);
}

/// Asks for a verdict on the state alone, with a step that stands for no event.
Task<Object> send_check_step(TarvonContext& run, Form form, Object state) {
    // The position is borrowed, not used up: with last_position at 7 the check step is sent as 7
    // and the counter stays at 7.
    const Whole position = run.buffers.last_position;
    const List steps =
        List::of(step_record({.name = "__governance_check"_k, .output = {}}, position));
    const Object run_id = run.run_info.attr("run_id"_k);
    const std::optional<Object> carried = state;
    Object answer = co_await client::record(run.client, form, client::Records::steps,
                                            client::Moment::mid_run, run_id, steps, carried);
    co_return answer;
}

void send_for_verdict(TarvonContext& run) {
    // Built once, before any batch is taken, so both batches carry the same state.
    const Object state = build_conversation_state(run);
    bool sent = false;
    for (Outbox* outbox : {&run.buffers.llm_calls, &run.buffers.steps}) {
        // Looked at without the lock: a record that comes just after would miss the take anyway.
        if (outbox->records.empty()) continue;
        Batch batch(run, *outbox);
        batch.take(Hold(run), Taker::check);
        // Another taker may have emptied the buffer between the unlocked look and the take, so
        // only this test decides whether there is something to send.
        if (batch.empty()) continue;
        sent = true;
        const Object run_id = run.run_info.attr("run_id"_k);
        // Waits for the verdict before the next buffer is touched. If the LLM calls are answered
        // with a block, this throws and the steps have not been taken.
        run_blocking(send_and_check(run, batch.send(Form::blocking, run_id, state)));
    }
    // With no batch to carry it, the state goes out on a check step, so a verdict is still asked
    // for. If the state is empty too, nothing is sent.
    if (!sent && state) {
        run_blocking(send_and_check(run, send_check_step(run, Form::blocking, state)));
    }
}

// Leaves the buffers as they are. An existing block is raised even when enforcement is off,
// because that test comes first.
Task<void> check_governance(TarvonContext& run) {
    raise_if_blocked(run);
    if (!run.run_info || !run.governance.enforce_policy) co_return;
    const Object state = build_conversation_state(run);
    if (!state) co_return;
    const Failure failure =
        co_await Attempt(send_and_check(run, send_check_step(run, Form::awaitable, state)));
    warn_unless_violation("Async governance check failed: "_k, failure);
}

void check_tool_before_execution(TarvonContext& run, const Text& tool_name) {
    if (!governed_mid_run(run)) return;
    {
        // The tool is added before the flush so that the state built there comes after it. The
        // braces release the lock first, as the flush takes it again and then waits on the
        // network.
        const Hold hold(run);
        run.signals.tools_used.add(tool_name);
    }
    flush_and_check_governance(run);
}

Task<Object> check_policy(TarvonContext& run, Form form) {
    const Dict keywords{{"agent_name"_k, run.identity.agent_name},
                        {"workflow_name"_k, run.identity.workflow_name}};
    Object result = co_await client::check_policy(run.client, form, keywords);
    co_return result;
}

}  // namespace

// A second block replaces the reason of the first.
void block_run(TarvonContext& run, const Object& reason) {
    const Hold hold(run);
    run.governance.blocked = true;
    run.governance.block_reason = reason;
}

void check_governance_response(TarvonContext& run, const Object& response) {
    if (!response) return;
    const Object governance = response.get("governance"_k, Dict());

    // A block is marked first, for an exit that may be waiting on this very answer. It holds even
    // when the evaluations beside it cannot be read.
    const bool blocked = governance.get("action"_k) == "block"_k;
    // A block that gives no reason, such as {"governance": {"action": "block"}}, is stored and
    // raised as "Policy violation".
    const Object reason = governance.get("reason"_k, "Policy violation"_k);
    if (blocked) block_run(run, reason);

    // Two layers of catching: the inner one skips a single bad evaluation and goes on, the outer
    // one holds back a failure to read the list itself until the block has been dealt with.
    const Failure unreadable = attempt([&] {
        for (const Object& evaluation : elements(governance.get("evaluations"_k, List()))) {
            best_effort([&] { record_evaluation(run, evaluation); });
        }
    });
    if (blocked) raise_violation(reason);
    if (unreadable) throw Error(*unreadable);
}

// A send that fails may still have brought an answer. If that answer blocks the run, the violation
// is raised in place of the send's own failure; otherwise the failure is rethrown.
Task<void> send_and_check(TarvonContext& run, Task<Object> send) {
    const Attempt sending(std::move(send));
    if (const Failure failure = co_await sending) {
        check_governance_response(run, client::answer_despite(*failure));
        throw Error(*failure);
    }
    check_governance_response(run, sending.result());
}

void flush_and_check_governance(TarvonContext& run) {
    raise_if_blocked(run);
    if (!run.run_info) return;
    // An ordinary failure to send becomes a warning and the agent carries on; a violation goes
    // through to the caller.
    warn_unless_violation("Mid-execution governance flush failed: "_k,
                          attempt([&] { send_for_verdict(run); }));
}

void bind_checks(ContextClass& context) {
    using Verdict = Annotated<"tarvon_observe.types.PolicyCheckResult">;
    using AwaitedVerdict = Annotated<
        "collections.abc.Coroutine[typing.Any, typing.Any, "
        "tarvon_observe.types.PolicyCheckResult]">;

    context.def("_flush_and_check_governance", flush_and_check_governance)
        .def("_check_governance_response", check_governance_response, "response"_a)
        .def(
            "check_governance",
            [](TarvonContext& run) -> Awaitable {
                return coroutine_of(run, "check_governance"_k, check_governance(run));
            },
            "Have the run judged as it stands, without blocking the event loop.\n\n"
            "Raises `PolicyViolationError` if a policy blocks it.")
        .def("check_tool_before_execution", check_tool_before_execution, "tool_name"_a,
             "Ask whether a tool may run. Raises `PolicyViolationError` if it may not.\n\n"
             "Does nothing in a run without mid-execution governance.")
        .def(
            "check_policy",
            [](TarvonContext& run) -> AwaitedVerdict {
                return coroutine_of(run, "check_policy"_k, check_policy(run, Form::awaitable));
            },
            "Ask the control plane about this agent, and return its answer without acting on it.")
        .def(
            "check_policy_sync",
            [](TarvonContext& run) -> Verdict {
                return run_blocking(check_policy(run, Form::blocking));
            },
            "The blocking form of `check_policy`.");
}

}  // namespace tarvon
