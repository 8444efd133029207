#include "lifecycle/hand_over.h"

#include <exception>
#include <utility>

#include "context/batch.h"
#include "flush/flush.h"
#include "governance/conversation_state.h"
#include "lifecycle/remainder.h"
#include "lifecycle/run_spans.h"
#include "platform/violation.h"
#include "recording/payloads.h"

namespace tarvon {
namespace {

void warn(const Failure& failure) {
    warn_unless_violation("Failed to flush observe context: "_k, failure);
}

bool is_violation(const Failure& failure) {
    return failure && failure->is(violation_class().ptr());
}

/// What `step` returns, or None after a warning.
template <class Step>
Object or_warn(const Step& step) {
    Object result;
    warn(attempt([&] { result = step(); }));
    return result;
}

/// Records whose send fails are left to the finalizer.
Task<void> send_unsent(TarvonContext& run, Form form, Object run_id, Outbox& outbox,
                       Remainder& left) {
    Batch batch(run, outbox);
    batch.claim(Hold(run));
    const Failure failure = co_await Attempt(batch.send(form, run_id));
    if (failure && !is_violation(failure)) left.keep(outbox.kind, batch.left_behind());
    warn(failure);
}

void merge_unmerged(TarvonContext& run) {
    Borrower captures(run, run.buffers.captures);
    captures.claim(Hold(run));
    merge_captures(run, captures.dispatch());
    captures.arrived();
}

void finish_span_tree(TarvonContext& run, const Outcome& outcome) {
    warn(attempt([&] { merge_unmerged(run); }));
    warn(attempt([&] { remove_placeholder_retrievals(run); }));
    if (run.delivery.inherited) return;
    const Object input_data = or_warn([&] { return safe_payload_or_none(run.identity.inputs); });
    const Object output_data = or_warn([&] { return safe_payload_or_none(run.result); });
    warn(attempt([&] { insert_root_span(run, outcome, input_data, output_data); }));
    warn(attempt([&] { enforce_span_cap(run); }));
}

/// Every send but the completion. A violation ends it early, as does a warning that fails.
Task<void> send_records(TarvonContext& run, Form form, Object run_id, Outcome& outcome,
                        Remainder& left) {
    Closing closing(run);
    const Failure still_sending = co_await Attempt(closing.wait_for_flushes(form));
    if (still_sending) left.take_over_flushes(closing);
    warn(still_sending);
    if (run.governance.blocked && outcome.status != "blocked"_k) {  // by the answer to such a flush
        outcome = blocked_outcome(run, outcome.error, outcome.real_error);
    }

    co_await send_unsent(run, form, run_id, run.buffers.llm_calls, left);
    co_await send_unsent(run, form, run_id, run.buffers.steps, left);
    co_await send_unsent(run, form, run_id, run.buffers.scores, left);
    finish_span_tree(run, outcome);
    co_await send_unsent(run, form, run_id, run.buffers.spans, left);

    // Whatever a flush was kept from sending meanwhile is owed a second sweep.
    if (closing.end()) {
        for (Outbox* outbox : run.buffers.outboxes())
            co_await send_unsent(run, form, run_id, *outbox, left);
    }
}

/// How the run ends when `failure` cut its hand-over short: blocked for a violation, else as the
/// exit found it, with the failure's text.
Outcome outcome_after(const Outcome& meant, const Error& failure) {
    const Text error = describe(failure.exception());
    if (failure.is(violation_class().ptr()))
        return {"blocked"_k, error, "PolicyViolationError"_k, {}, meant.real_error};
    Outcome outcome = meant;
    outcome.error = error;
    return outcome;
}

Dict completion_of(TarvonContext& run, const Object& run_id, const Outcome& outcome) {
    const Object state = or_warn([&] { return build_conversation_state(run); });
    return {
        {"run_id"_k, run_id},
        {"result"_k, run.result},
        {"status"_k, outcome.status},
        {"error"_k, outcome.error},
        {"error_type"_k, outcome.error_type},
        {"traceback"_k, outcome.traceback},
        {"trace_id"_k, run.trace.trace_id},
        {"root_span_id"_k, run.trace.span_id},
        {"conversation_state"_k, state},
    };
}

/// The completion as the finalizer sends it again: with the verdict that the exit was given, or
/// none, so that the run is not judged twice.
Dict with_verdict(const Dict& completion, const Object& answer) {
    Dict again = completion.copy();
    const auto read = [&](const Text& name) {
        return answer ? best_effort([&] { return answer.attr(name); }, {}) : Object();
    };
    again.set("governance_action"_k, read("governance_action"_k));
    again.set("governance_reason"_k, read("governance_reason"_k));
    return again;
}

Task<void> call_completion(TarvonContext& run, Form form, Dict completion, Object& answer) {
    answer = co_await client::complete_run(run.client, form, completion);
}

/// Notes a violation in `refused` rather than raise it. Any other failure leaves the completion
/// to the finalizer, after a warning.
Task<void> complete(TarvonContext& run, Form form, Object run_id, Outcome outcome, Remainder& left,
                    Object& answer, Failure& refused) {
    const Dict completion = completion_of(run, run_id, outcome);
    const Failure failure = co_await Attempt(call_completion(run, form, completion, answer));
    if (!failure) {
        // The end of the process, completing the run on another thread, may store its own
        // completion after this one: the finalizer makes this one again once the end is done.
        if (the_end_completes_it_elsewhere(run))
            left.keep_completion(with_verdict(completion, answer));
        co_return;
    }
    // A verdict still counts when the run's end could not be stored.
    answer = best_effort([&] { return client::answer_despite(*failure); }, {});
    if (is_violation(failure)) {
        refused = failure;
        co_return;
    }
    left.keep_completion(with_verdict(completion, answer));
    warn(failure);
}

/// A failure that cuts the sends short still lets the run be completed before it goes on.
Task<Object> deliver(TarvonContext& run, Form form, Object run_id, Outcome& outcome,
                     Remainder& left) {
    Failure failure = co_await Attempt(send_records(run, form, run_id, outcome, left));
    Object answer;
    // A forked child sends what it recorded itself. Ending the run is for the process that began
    // it.
    if (!run.delivery.inherited) {
        if (failure) outcome = outcome_after(outcome, *failure);
        Failure refused;
        co_await complete(run, form, run_id, outcome, left, answer, refused);
        if (refused && !failure) {  // The run is completed once more, as blocked.
            failure = std::exchange(refused, std::nullopt);
            outcome = outcome_after(outcome, *failure);
            co_await complete(run, form, run_id, outcome, left, answer, refused);
        }
        // Refused even so, the completion is made again as the process ends, and named if it is
        // refused then too: the run must not stay open without a word.
        if (refused) {
            left.keep_completion(with_verdict(completion_of(run, run_id, outcome), answer));
        }
    }
    if (failure) throw Error(*failure);
    co_return answer;
}

}  // namespace

Task<Object> hand_over(TarvonContext& run, Form form, Object run_id, Outcome& outcome) {
    const Object remainder = instantiate(Remainder(run.client, run_id));
    Remainder& left = instance_of<Remainder>(remainder);
    Object answer;
    std::exception_ptr thrown;
    try {
        answer = co_await deliver(run, form, run_id, outcome, left);
    } catch (...) {
        thrown = std::current_exception();
    }
    best_effort([&] { left.leave_to_finalizer(); });
    if (thrown) std::rethrow_exception(thrown);
    co_return answer;
}

}  // namespace tarvon
