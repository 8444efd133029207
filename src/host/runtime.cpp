#include "host/runtime.h"

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <thread>
#include <utility>

#include "host/error.h"
#include "host/module.h"
#include "host/numbers.h"

namespace tarvon {
namespace {

unsigned forks_seen = 0;

// The collector's pauses, of every thread and of this one, and whether it ran before the first.
int pauses = 0;
thread_local constinit int pauses_here = 0;
bool collector_was_on = false;

void pause_collector() noexcept {
    const bool was_on = PyGC_Disable() != 0;
    if (pauses++ == 0) collector_was_on = was_on;
    ++pauses_here;
}

void resume_collector() noexcept {
    --pauses_here;
    if (--pauses == 0 && collector_was_on) PyGC_Enable();
}

// Whether a collection runs on this thread, how many have begun on it, and the contexts that hold
// the variables that were current as each began, with its number. None is let go at the thread's
// end, when the interpreter may be gone.
thread_local constinit bool collecting_here = false;
thread_local constinit std::uint64_t collections_here = 0;
thread_local std::deque<std::pair<PyObject*, std::uint64_t>> held_here;

// The most collections that one change of the interpreter's can set off: each is started by one of
// the few objects that it makes, a node for each level of its map or the map itself, with room.
constexpr std::uint64_t collections_in_one_change = 64;

/// Lets go of the variables held since before collection `before`, or of all.
void let_go_of_variables(std::uint64_t before = UINT64_MAX) noexcept {
    while (!held_here.empty() && held_here.front().second < before) {
        PyObject* const holder = held_here.front().first;
        held_here.pop_front();
        Py_DECREF(holder);
    }
}

void after_fork_in_child() noexcept {
    ++forks_seen;
    if (pauses > pauses_here) {  // the parent's other threads are not in this process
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
    PyObject* const holder = PyContext_CopyCurrent();
    if (holder == nullptr) {
        PyErr_Clear();  // the collection goes ahead as it would have without us
        return;
    }
    try {
        held_here.emplace_back(holder, collections_here);
    } catch (const std::bad_alloc&) {
        Py_DECREF(holder);
    }
}

void collection_ends() noexcept { collecting_here = false; }

void collections_watched_no_more() noexcept {
    collecting_here = false;
    let_go_of_variables();
}

void watch_forks() {
    if (pthread_atfork(nullptr, nullptr, after_fork_in_child) != 0) throw std::bad_alloc();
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
