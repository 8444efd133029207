/*
 * Sends a run's buffered records while the run goes on. The full flush folds in captures, removes
 * placeholder retrievals, takes all four buffers and then sends them, and a policy block in an
 * answer reaches the caller. The eager flush sends three buffers one after another as they stand
 * and reads no verdict. Neither does anything before the run has an id.
 */
#include "flush/flush.h"

#include "context/batch.h"
#include "flush/bindings.h"
#include "governance/checks.h"
#include "governance/conversation_state.h"
#include "platform/violation.h"

namespace tarvon {
namespace {

/// All four buffers, taken at one moment.
struct Shipment {
    explicit Shipment(TarvonContext& run)
        : llm_calls(run, run.buffers.llm_calls),
          steps(run, run.buffers.steps),
          scores(run, run.buffers.scores),
          spans(run, run.buffers.spans) {
        const Hold hold(run);
        for (Batch* batch : {&llm_calls, &steps, &scores, &spans}) batch->take(hold);
    }

    Batch llm_calls;
    Batch steps;
    Batch scores;
    Batch spans;
};

void absorb_captures(TarvonContext& run) {
    Borrower captures(run, run.buffers.captures);
    // The temporary Hold ends with this statement, so merge_captures, which takes the lock itself,
    // is called without it. The captures are marked as arrived only if the merge returns.
    captures.take(Hold(run));
    merge_captures(run, captures.dispatch());
    captures.arrived();
}

// What can be answered with a block goes last, so that the rest has arrived by then.
Task<void> ship(TarvonContext& run, Form form, Shipment& shipment, Object state) {
    const Object run_id = run.run_id();
    co_await shipment.scores.send(form, run_id);
    co_await shipment.spans.send(form, run_id);
    co_await send_and_check(run, shipment.llm_calls.send(form, run_id, state));
    co_await send_and_check(run, shipment.steps.send(form, run_id, state));
}

Task<void> flush(TarvonContext& run, Form form) {
    if (!run.run_id()) co_return;
    absorb_captures(run);
    remove_placeholder_retrievals(run);

    // Must follow the two calls above, which still change the span buffer. The shipment lives in
    // this frame because ship holds only a reference to it across its awaits.
    Shipment shipment(run);
    const Object state = build_conversation_state(run);
    const Failure failure = co_await Attempt(ship(run, form, shipment, state));
    warn_unless_violation("Incremental flush failed: "_k, failure);
}

}  // namespace

// Scores are left out here. One best_effort spans the loop, so a send that throws also ends the
// turn of the buffers after it.
void flush_eagerly(TarvonContext& run) {
    best_effort([&] {
        const Object run_id = run.run_id();
        if (!run_id) return;
        for (Outbox* outbox : {&run.buffers.llm_calls, &run.buffers.steps, &run.buffers.spans}) {
            Batch batch(run, *outbox);
            batch.take(Hold(run));
            run_blocking(batch.send(Form::blocking, run_id));
        }
    });
}

void bind_flushes(ContextClass& context) {
    context.def("_flush_eager", flush_eagerly)
        .def(
            "flush",
            [](TarvonContext& run) -> Awaitable {
                return coroutine_of(run, "flush"_k, flush(run, Form::awaitable));
            },
            "Send what has been recorded so far, without ending the run.\n\n"
            "What cannot be sent waits for a later flush or for exit. Raises\n"
            "`PolicyViolationError` if a policy blocks the run.")
        .def(
            "flush_sync", [](TarvonContext& run) { run_blocking(flush(run, Form::blocking)); },
            "The blocking form of `flush`.");
}

}  // namespace tarvon
