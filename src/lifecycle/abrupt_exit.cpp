// The last word on a run whose process is ending before its exit. It may run in a signal handler,
// on a thread that holds the run's lock, so it never waits for the lock. What it cannot store stays
// with the run, for its exit, unless a signal is ending the process or the interpreter is exiting:
// it is then named in a warning, as what the exits left is.

#include <algorithm>
#include <thread>

#include "context/batch.h"
#include "host/module.h"
#include "lifecycle/bindings.h"
#include "lifecycle/outcome.h"
#include "lifecycle/remainder.h"
#include "platform/package.h"
#include "platform/violation.h"

namespace tarvon {
namespace {

/// The records of each blocking send of the run's that another thread has under way: it either
/// stores them or gives them back, for the finalize to send. Each send's are a list of their own,
/// by which a caller can tell it from the sends that the thread makes after it. Not an awaited
/// one, which a loop that no longer runs may have left for good.
List sending_elsewhere(TarvonContext& run) {
    const Hold hold(run, std::nothrow);
    const auto here = std::this_thread::get_id();
    List sending;
    for (const std::shared_ptr<Loan>& loan : run.delivery.loans) {
        if (loan->sender != std::thread::id() && loan->sender != here &&
            loan->form == Form::blocking) {
            sending.append(loan->records);
        }
    }
    return sending;
}

/// What sends under way still have on their way, of each kind, on any thread. Not those that an
/// earlier exit of the context stopped waiting for: they are that run's, and its remainder names
/// them.
std::array<Py_ssize_t, 4> on_their_way(TarvonContext& run) {
    const Hold hold(run, std::nothrow);
    std::array<Py_ssize_t, 4> counts{};
    for (Outbox* outbox : run.buffers.outboxes()) {
        for (const auto& loan : run.delivery.loans) {
            if (loan->buffer == outbox && loan->sender != std::thread::id() &&
                !loan->left_to_the_end) {
                counts.at(static_cast<std::size_t>(outbox->kind)) += loan->records.size();
            }
        }
    }
    return counts;
}

/// Sends what the run holds unsent, and counts in `unsent` what it could not send, of each kind.
/// A kind that fails keeps neither the others nor the completion from being sent, as at exit: one
/// refused batch must not leave the run open for good.
void send_unsent(TarvonContext& run, const Object& run_id, std::array<Py_ssize_t, 4>& unsent) {
    for (Outbox* outbox : run.buffers.outboxes()) {
        best_effort([&] {
            Py_ssize_t& left = unsent.at(static_cast<std::size_t>(outbox->kind));
            Batch batch(run, *outbox);
            {
                // Counted as it is claimed: a check on the run's own thread may take the records
                // of a kind that the end has yet to come to, and send them itself.
                const Hold hold(run, std::nothrow);
                left = outbox->unsent().size();
                batch.claim(hold);
            }
            run_blocking(batch.send(Form::blocking, run_id));
            left = 0;
        });
    }
}

/// For a run that the end completed while the process ran on: what was recorded into it since, as
/// the process ends, if `send`; any other client's send could outlast every deadline. What is
/// still unsent then is named, and so is what sends still have on their way.
void send_what_came_after(TarvonContext& run, bool send) {
    const Object run_id = run.run_id();
    if (!run_id) return;
    std::array<Py_ssize_t, 4> unsent{};
    if (send) {
        best_effort([&] {
            const Closing closing(run);
            send_unsent(run, run_id, unsent);
        });
    }
    best_effort([&] {
        {
            const Hold hold(run, std::nothrow);
            for (Outbox* outbox : run.buffers.outboxes()) {
                unsent.at(static_cast<std::size_t>(outbox->kind)) = outbox->unsent().size();
            }
        }
        warn_lost_as_the_process_ended(run_id, unsent, false);
        warn_perhaps_lost_as_the_process_ended(run_id, on_their_way(run));
    });
}

void emergency_finalize(TarvonContext& run, const Text& status) {
    // An exit under way has the run to itself, unless it was cut short before the completion: it
    // then left how it meant the run to end.
    const bool began = std::exchange(run.finalized, true);
    const std::optional<Ending> owed = std::exchange(run.owed, std::nullopt);
    if (began && !owed) return;
    // A run that a policy stopped ends blocked, with the verdict, though its exit never came.
    const Ending ending = owed ? *owed : ending_without_outcome(run, Ending{.status = status});
    const Object run_id = run.run_id();
    if (!run_id) return;

    // In a forked child the run is the parent's to complete: the child sends only what it recorded
    // into it. Known here before the lock notices the fork, which a child that never used the run
    // has not done yet.
    const bool inherited = run.delivery.inherited || run.delivery.epoch != fork_epoch();

    // What is not yet stored, of each kind, and whether the completion is owed.
    std::array<Py_ssize_t, 4> unsent{};
    bool completion_unsent = !inherited;
    best_effort([&] {
        const Closing closing(run, Closer::end);
        send_unsent(run, run_id, unsent);
        if (inherited) return;
        const Dict completion{
            {"run_id"_k, run_id},
            {"result"_k, run.result},
            {"status"_k, ending.status},
            {"error"_k, ending.error},
            {"error_type"_k, ending.error_type},
            {"trace_id"_k, run.trace.trace_id},
            {"root_span_id"_k, run.trace.span_id},
        };
        completion.update(ending.verdict);
        const Failure refused =
            attempt([&] { client::complete_run(run.client, Form::blocking, completion).now(); });
        if (refused && !refused->is(violation_class().ptr())) throw Error(*refused);
        if (refused) {  // The run is completed once more, as blocked, as at exit.
            completion.set("status"_k, "blocked"_k);
            completion.set("error"_k, describe(refused->exception()));
            completion.set("error_type"_k, "PolicyViolationError"_k);
            client::complete_run(run.client, Form::blocking, completion).now();
        }
        completion_unsent = false;
    });
    best_effort([&] {
        if (package::finalizing_for_good()) {
            warn_lost_as_the_process_ended(run_id, unsent, completion_unsent);
            // What was named is not sent, nor named, again by what comes after.
            if (std::ranges::any_of(unsent, [](Py_ssize_t count) { return count > 0; })) {
                const Hold hold(run, std::nothrow);
                for (Outbox* outbox : run.buffers.outboxes()) {
                    outbox->handed_over.assign(outbox->records);
                }
            }
        }
    });
}

}  // namespace

void bind_abrupt_exit(ContextClass& context) {
    context.def("_emergency_finalize", emergency_finalize, "status"_a = "interrupted");
    context.def("_sending_elsewhere", sending_elsewhere);
    context.def("_send_what_came_after", send_what_came_after, "send"_a);
    // How a run still open as the process ends is completed, for the package's client to store
    // with the start of one that begins after that.
    const Ending open_at_the_end;
    set_global("_OPEN_AT_THE_END"_k, Dict{{"status"_k, open_at_the_end.status},
                                          {"error"_k, open_at_the_end.error},
                                          {"error_type"_k, open_at_the_end.error_type}});
}

}  // namespace tarvon
