// Small services of the Python runtime: clocks, context variables, traceback text, forks.
#pragma once

#include "host/text.h"

namespace tarvon {

class Tuple;

double monotonic_seconds();
inline double monotonic_ms() { return monotonic_seconds() * 1000.0; }
double wall_clock_ms();

/// Sleeps for a millisecond with the GIL released, then lets signal handlers run.
void nap();

/// The standard traceback text of an exception; empty when it cannot be made.
Text format_traceback(const Object& type, const Object& value, const Object& traceback);

/// The same for an exception and the traceback it carries, which may fail to be read too.
Text format_traceback(const Object& exception);

/// True once the interpreter is shutting down. No other thread ever runs again.
bool interpreter_is_ending() noexcept;

/// Changes in the child at every fork. What was noted under another epoch is the parent's.
unsigned fork_epoch() noexcept;

/// Starts counting forks. Called at load.
void watch_forks();

/// Has the process end by `signum` once the interpreter has ended, unless it ends before, as it
/// does once that signal's handler has finalized the runs. A thread that would raise the signal
/// again later is stopped as the interpreter ends. Forgotten in a forked child.
void end_by_signal_at_last(int signum);

/// Has a signal that another thread takes wake the main thread, where Python runs its handler.
/// Called just after Python has set the handler, which it keeps in front of: on another thread
/// than the main one (`on_main` false), only once a call on the main one has made that known.
/// Python's next change of the handler takes this away.
void wake_the_main_thread_by(int signum, bool on_main) noexcept;

/// Whether the finalizer's claim of `signals` would change nothing now: none of them has Python's
/// default handler, and each whose handler is `ours` has the wrapper in front of it already, or a
/// handler set from native code since. Reads no more than the handlers, so that each start can ask.
bool signals_settled(const Tuple& signals, const Object& ours);

/// Has the main thread call `claim`, which sets the signals' handlers, as it next runs Python: a
/// thread other than the main one cannot set them. Asked once until it has run.
void claim_signals_on_the_main_thread(const Object& claim);

/// A thread that still waits for the GIL as the interpreter ends can crash the process, as on 3.10:
/// having asked the holder to let go, it goes back to the interpreter's state to withdraw the
/// request on its way out, and that state may be freed by then. So a thread that waits for the end
/// of the process keeps out of that wait: it sleeps in C, and once the interpreter's exit handlers
/// have all run, when nothing can come to wait for it any longer, it never takes the GIL again. At
/// that moment the main thread lets those that are awake take the GIL and go to sleep so first, for
/// a second at most. Called at load.
void watch_the_end_of_the_exit_handlers();

/// Counts this thread among those that wait for the end (`on`), or no longer.
void waiting_for_the_end(bool on) noexcept;

/// Sleeps for `seconds` without the GIL, then lets signal handlers run, as a thread that waits for
/// the end. Once the exit handlers have all run, it sleeps until the process ends. Never on the
/// main thread, which runs the exit handlers and the signals' handlers.
void nap_waiting_for_the_end(double seconds);

/// This thread's identity, as `threading.get_ident()` gives it.
unsigned long thread_ident() noexcept;

/// Keeps the collector from starting while it lives, on every thread. Pauses are counted across
/// threads, so one may outlast a release of the GIL: the collector starts again once the last ends,
/// if it ran before the first. A forked child keeps only the pauses of the thread that forked.
///
/// A context's variables are replaced under one. The interpreter builds the new ones from the old
/// without holding them, so a collection that ran code replacing them too, such as a finalizer or a
/// callback of the collector's that records, would free them under it. Every change of a context
/// variable of ours is made under one: `ContextVariable` makes its own, and a call into Python that
/// sets one makes it around the call.
class CollectorPaused {
public:
    CollectorPaused() noexcept;
    ~CollectorPaused();
    CollectorPaused(const CollectorPaused&) = delete;
    CollectorPaused& operator=(const CollectorPaused&) = delete;
};

/// Lifts, while it lives, a pause that this thread holds.
class CollectorResumed {
public:
    CollectorResumed() noexcept;
    ~CollectorResumed();
    CollectorResumed(const CollectorResumed&) = delete;
    CollectorResumed& operator=(const CollectorResumed&) = delete;

private:
    bool lifted_;
};

/// Runs this thread in a copy of its current context while it lives, so that what code run
/// meanwhile sets, ours or code we call, replaces the copy's variables and never those of the
/// context it was copied from. A recording may be made from inside a collection that interrupted
/// the program while it was changing a variable of its own; replacing the map of that context then
/// would free it under the change, which reads on from it. Nothing set inside is kept.
class InCopiedContext {
public:
    InCopiedContext();
    ~InCopiedContext();
    InCopiedContext(const InCopiedContext&) = delete;
    InCopiedContext& operator=(const InCopiedContext&) = delete;

private:
    Object context_;
};

/// Whether a collection can start in the middle of the interpreter's own change of a context
/// variable: before 3.12 it can start inside any allocation. That change builds the new variables
/// from the old without holding them, so a finalizer or a callback of the collector's that replaced
/// them there, as entering a run does, would free them under it. So each collection on a thread
/// holds the variables that were current as it began, and they are let go at the first change of
/// ours on that thread outside a collection, since only a collection could have interrupted one.
bool collections_interrupt_changes() noexcept;

/// Called by the collector's first and last callbacks, on the thread that collects.
void collection_begins() noexcept;
void collection_ends() noexcept;

/// Lets go, at the process's end, of what this thread's collections hold: no collection is under
/// way, and nothing may be held past the end of the interpreter.
void collections_watched_no_more() noexcept;

/// A `contextvars.ContextVar` that has a default.
class ContextVariable {
public:
    static Object create(const char* name, const Object& fallback);
    explicit ContextVariable(Object variable) : variable_(std::move(variable)) {}

    /// Whether `object` is a `contextvars.ContextVar`, as the constructor needs.
    static bool is_variable(const Object& object) noexcept;

    /// The value in this context, else the default; None where the variable has neither.
    Object get() const;

    /// Returns the token that undoes the change.
    Object set(const Object& value) const;
    void reset(const Object& token) const;

private:
    Object variable_;
};

}  // namespace tarvon
