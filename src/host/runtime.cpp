#include "host/runtime.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <thread>

#include "host/containers.h"
#include "host/error.h"
#include "host/module.h"
#include "host/numbers.h"

namespace tarvon {
namespace {

unsigned forks_seen = 0;

// The fatal signal that the process is to end by once the interpreter has ended, if none has ended
// it before.
std::atomic<int> last_signal = 0;

void end_by_the_last_signal() {
    const int signum = last_signal.exchange(0);
    if (signum == 0) return;
    std::signal(signum, SIG_DFL);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, signum);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    std::raise(signum);
}

// Python runs a signal's handler on its main thread only, once that runs Python again, and the
// kernel gives a signal sent to the process to whichever thread takes it. Then one on the main
// thread that sleeps or waits would never run. A signal whose handler is passed on notes it for
// Python where it lands, as before, and wakes the main thread with it, if it landed elsewhere.
std::atomic<pthread_t> main_thread = {};
std::atomic<bool> main_thread_known = false;
std::atomic<void (*)(int)> pythons_handler = nullptr;  // the one C handler of Python's, for all
// A signal passed on to the main thread, which Python has noted already: the one sent on only
// wakes it.
std::array<std::atomic<bool>, NSIG> passed_on = {};

// The finalizer's claim of the signals, which a thread other than the main one has asked the main
// thread to make, as that alone may set a handler: it does as it next runs Python.
PyObject* claim_signals = nullptr;  // kept for good
std::atomic<bool> claim_asked = false;

int claim_on_the_main_thread(void* /*unused*/) {
    claim_asked = false;
    PyObject* const result = PyObject_CallNoArgs(claim_signals);
    if (result != nullptr) {
        Py_DECREF(result);
        return 0;
    }
    // A Ctrl-C meanwhile goes on into the main thread's code, as it would have come there.
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0) return -1;
    PyErr_Clear();
    return 0;
}

void pass_on(int signum) {
    const int saved = errno;
    void (*const python)(int) = pythons_handler.load();
    const pthread_t main = main_thread.load();
    if (pthread_equal(pthread_self(), main) != 0) {
        if (!passed_on[signum].exchange(false)) python(signum);
    } else {
        python(signum);
        passed_on[signum] = true;
        if (pthread_kill(main, signum) != 0) passed_on[signum] = false;
    }
    errno = saved;
}

// The threads that wait for the end of the process and are awake, which hold the GIL or ask for it,
// and whether the interpreter's exit handlers have all run.
std::atomic<int> awake_waiting_for_the_end = 0;
std::atomic<bool> exit_handlers_over = false;

// The interpreter drops the arguments of the exit handlers once they have all run, just before it
// begins to end: this capsule among them.
void on_exit_handlers_over(PyObject* /*capsule*/) {
    exit_handlers_over = true;
    if (awake_waiting_for_the_end == 0) return;
    // Each goes to sleep at its next nap, and so gives the GIL back for good.
    without_gil([]() noexcept {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (awake_waiting_for_the_end > 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
}

// The collector's pauses, of every thread and of this one, and whether it ran before the first.
int pauses = 0;
thread_local constinit int pauses_here = 0;
bool collector_was_on = false;

// Whether code of ours paused the collector in the collection under way on this thread, as every
// change of a variable of ours does.
thread_local constinit bool paused_in_collection = false;

void pause_collector() noexcept {
    const bool was_on = PyGC_Disable() != 0;
    if (pauses++ == 0) collector_was_on = was_on;
    ++pauses_here;
    paused_in_collection = true;
}

void resume_collector() noexcept {
    --pauses_here;
    if (--pauses == 0 && collector_was_on) PyGC_Enable();
}

// Whether a collection runs on this thread, and how many have begun on it.
thread_local constinit bool collecting_here = false;
thread_local constinit std::uint64_t collections_here = 0;

// The contexts that hold the variables that were current as each collection began are kept in a
// list in the thread's own state, which the interpreter clears, with the thread's variables, as the
// thread ends; a forked child's for the threads that it has not. Here, the number of the collection
// of each, and the id of the thread's state that the list was made in.
thread_local std::deque<std::uint64_t> held_since_here;
thread_local constinit std::uint64_t held_in_state = 0;

// The most collections that one change of the interpreter's can set off: each is started by one of
// the few objects that it makes, a node for each level of its map or the map itself, with room.
constexpr std::uint64_t collections_in_one_change = 64;

/// This thread's list of held contexts, borrowed from its state, made if `make`; null if there is
/// none. None is made again once the interpreter has cleared the state's own, as the thread ends
/// and a finalizer that this runs collects: nothing would let go of it.
PyObject* held_here(bool make) noexcept {
    PyThreadState* const thread = PyThreadState_Get();
    if (thread->dict == nullptr && thread->id == held_in_state) return nullptr;
    PyObject* const state = PyThreadState_GetDict();
    if (state == nullptr) return nullptr;
    PyObject* held = PyDict_GetItemWithError(state, "tarvon.collections_hold"_k.ptr());
    if (held != nullptr || !make) return held;
    // What was held in an earlier state of this thread, as a thread that the interpreter did not
    // start gets one for each call into it, went with that state's list.
    held_since_here.clear();
    held = PyList_New(0);
    if (held == nullptr || PyDict_SetItem(state, "tarvon.collections_hold"_k.ptr(), held) != 0) {
        Py_XDECREF(held);
        return nullptr;
    }
    Py_DECREF(held);  // the state holds it
    held_in_state = thread->id;
    return held;
}

/// Lets go of the variables held since before collection `before`, or of all.
void let_go_of_variables(std::uint64_t before = UINT64_MAX) noexcept {
    std::ptrdiff_t count = 0;
    while (count < std::ssize(held_since_here) && held_since_here[count] < before) ++count;
    if (count == 0) return;
    held_since_here.erase(held_since_here.begin(), held_since_here.begin() + count);
    PyObject* const held = held_here(false);
    // The list is whole again before the contexts go, whose variables' finalizers may collect.
    if (held != nullptr && PyList_SetSlice(held, 0, count, nullptr) != 0) {
        PyErr_Clear();
    }
}

void let_go_of_the_last(PyObject* held) noexcept {
    const Py_ssize_t last = PyList_GET_SIZE(held) - 1;
    if (last >= 0 && PyList_SetSlice(held, last, last + 1, nullptr) != 0) PyErr_Clear();
}

void after_fork_in_child() noexcept {
    ++forks_seen;
    // The parent's signal, which the child did not get.
    last_signal = 0;
    // The thread that forked is the child's main thread, and the only one.
    main_thread = pthread_self();
    main_thread_known = true;
    for (std::atomic<bool>& passed : passed_on) passed = false;
    claim_asked = false;            // the parent's call, which is not the child's
    awake_waiting_for_the_end = 0;  // the parent's other threads
    if (pauses > pauses_here) {     // the parent's other threads are not in this process
        pauses = pauses_here;
        if (pauses == 0 && collector_was_on) PyGC_Enable();
    }
}

}  // namespace

double monotonic_seconds() { return as<Real>(global("time"_k, "monotonic"_k)()); }

double wall_clock_ms() { return as<Real>(global("time"_k, "time"_k)()) * 1000.0; }

void nap() {
    without_gil([]() noexcept { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    checked(python(PyErr_CheckSignals));
}

Text format_traceback(const Object& type, const Object& value, const Object& traceback) {
    const auto format = [&] {
        return Text().join(
            global("_traceback_mod"_k).method("format_exception"_k, type, value, traceback));
    };
    return best_effort<Text>(format, {});
}

Text format_traceback(const Object& exception) {
    const auto format = [&] {
        return format_traceback(exception.type(), exception, exception.attr("__traceback__"_k));
    };
    return best_effort<Text>(format, {});
}

bool interpreter_is_ending() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

unsigned fork_epoch() noexcept { return forks_seen; }

bool collections_interrupt_changes() noexcept { return PY_VERSION_HEX < 0x030C0000; }

void collection_begins() noexcept {
    collecting_here = true;
    ++collections_here;
    // A thread whose changes are all made inside collections holds only the latest: the change
    // that a collection so long ago interrupted has ended.
    if (collections_here > collections_in_one_change) {
        let_go_of_variables(collections_here - collections_in_one_change);
    }
    PyObject* const held = held_here(true);
    PyObject* const holder = held == nullptr ? nullptr : PyContext_CopyCurrent();
    if (holder == nullptr || PyList_Append(held, holder) != 0) {
        Py_XDECREF(holder);
        PyErr_Clear();  // the collection goes ahead as it would have without us
        return;
    }
    Py_DECREF(holder);  // the list holds it
    try {
        held_since_here.push_back(collections_here);
    } catch (const std::bad_alloc&) {
        let_go_of_the_last(held);
    }
    paused_in_collection = false;
}

void collection_ends() noexcept {
    collecting_here = false;
    // Nothing of ours changed the variables under the change that it interrupted: what it holds
    // need not outlast it, and a quiet thread would keep it for long.
    if (paused_in_collection || held_since_here.empty()) return;
    if (held_since_here.back() != collections_here) return;
    if (PyObject* const held = held_here(false); held != nullptr) {
        held_since_here.pop_back();
        let_go_of_the_last(held);
    }
}

void collections_watched_no_more() noexcept {
    collecting_here = false;
    let_go_of_variables();
}

void watch_forks() {
    if (pthread_atfork(nullptr, nullptr, after_fork_in_child) != 0) throw std::bad_alloc();
}

void end_by_signal_at_last(int signum) {
    static const bool registered = Py_AtExit(end_by_the_last_signal) == 0;
    if (registered) last_signal = signum;
}

namespace {

// Whether the signal's handler is one that the wrapper goes in front of. Python has one C handler
// for every signal that it handles, the one found the first time, just after our handler was set
// from Python. Any other was set from native code since, and may pass the signal on to what it
// replaced, which is the wrapper: in front of it, the two would call each other until the stack ran
// out.
bool to_be_wrapped(int signum, struct sigaction& action) noexcept {
    if (signum <= 0 || signum >= NSIG || sigaction(signum, nullptr, &action) != 0) return false;
    if ((action.sa_flags & SA_SIGINFO) != 0 || action.sa_handler == SIG_DFL ||
        action.sa_handler == SIG_IGN || action.sa_handler == pass_on) {
        return false;
    }
    void (*const python)(int) = pythons_handler.load();
    return python == nullptr || python == action.sa_handler;
}

}  // namespace

void wake_the_main_thread_by(int signum, bool on_main) noexcept {
    // Another thread knows the main one only from an earlier call there. It holds the host's lock,
    // as Python does when it sets a handler, so the two cannot cross.
    if (!on_main && !main_thread_known) return;
    struct sigaction action = {};
    if (!to_be_wrapped(signum, action)) return;
    void (*expected)(int) = nullptr;
    if (!pythons_handler.compare_exchange_strong(expected, action.sa_handler) &&
        expected != action.sa_handler) {
        return;
    }
    if (on_main) {
        main_thread = pthread_self();
        main_thread_known = true;
    }
    action.sa_handler = pass_on;
    sigaction(signum, &action, nullptr);
}

bool signals_settled(const Tuple& signals, const Object& ours) {
    const Object getsignal = import_from("_signal"_k, "getsignal"_k);
    for (Py_ssize_t at = 0; at < signals.size(); ++at) {
        const Object signum = signals[at];
        const Object handler = getsignal(signum);
        if (handler.is(ours)) {
            const long number = PyLong_AsLong(signum.ptr());
            if (number == -1 && PyErr_Occurred() != nullptr) throw_pending();
            struct sigaction action = {};
            if (number < NSIG && to_be_wrapped(static_cast<int>(number), action)) return false;
        } else if (PyLong_Check(handler.ptr()) &&
                   handler.equals(import_from("_signal"_k, "SIG_DFL"_k))) {
            return false;
        }
    }
    return true;
}

void claim_signals_on_the_main_thread(const Object& claim) {
    // Another interpreter's main thread would run it, which is not where the call was made.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) return;
    if (claim_signals == nullptr) claim_signals = Object(claim).release();
    if (!claim_asked.exchange(true) && Py_AddPendingCall(claim_on_the_main_thread, nullptr) != 0) {
        claim_asked = false;  // the queue is full: the next start asks again
    }
}

void watch_the_end_of_the_exit_handlers() {
    const Object capsule = python_object(PyCapsule_New, &exit_handlers_over,
                                         "tarvon.exit_handlers_over", on_exit_handlers_over);
    // `id` only stands for a handler that takes the capsule and does nothing with it.
    import_from("atexit"_k, "register"_k)(builtin("id"_k), capsule);
}

void waiting_for_the_end(bool on) noexcept {
    if (on) {
        ++awake_waiting_for_the_end;
    } else {
        --awake_waiting_for_the_end;
    }
}

void nap_waiting_for_the_end(double seconds) {
    --awake_waiting_for_the_end;
    without_gil([seconds]() noexcept {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        // Counted before the look, which the main thread makes in the other order.
        ++awake_waiting_for_the_end;
        if (exit_handlers_over) {
            --awake_waiting_for_the_end;
            park_thread();
        }
    });
    checked(python(PyErr_CheckSignals));
}

unsigned long thread_ident() noexcept { return PyThread_get_thread_ident(); }

Object ContextVariable::create(const char* name, const Object& fallback) {
    return python_object(PyContextVar_New, name, fallback);
}

bool ContextVariable::is_variable(const Object& object) noexcept {
    return PyContextVar_CheckExact(object.ptr()) != 0;
}

Object ContextVariable::get() const {
    PyObject* value = nullptr;
    checked(python(PyContextVar_Get, variable_, nullptr, &value));
    return value == nullptr ? Object() : Object::steal(value);
}

CollectorPaused::CollectorPaused() noexcept { pause_collector(); }

CollectorPaused::~CollectorPaused() { resume_collector(); }

CollectorResumed::CollectorResumed() noexcept : lifted_(pauses_here > 0) {
    if (lifted_) resume_collector();
}

CollectorResumed::~CollectorResumed() {
    if (lifted_) pause_collector();
}

InCopiedContext::InCopiedContext() : context_(python_object(PyContext_CopyCurrent)) {
    checked(python(PyContext_Enter, context_));
}

InCopiedContext::~InCopiedContext() {
    best_effort([&] { checked(python(PyContext_Exit, context_)); });
}

Object ContextVariable::set(const Object& value) const {
    const CollectorPaused paused;
    if (!collecting_here) let_go_of_variables();
    return python_object(PyContextVar_Set, variable_, value);
}

void ContextVariable::reset(const Object& token) const {
    const CollectorPaused paused;
    if (!collecting_here) let_go_of_variables();
    checked(python(PyContextVar_Reset, variable_, token));
}

}  // namespace tarvon
