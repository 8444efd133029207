#include "host/runtime.h"

#include <pthread.h>

#include <chrono>
#include <thread>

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
    return python_object(PyContextVar_Set, variable_, value);
}

void ContextVariable::reset(const Object& token) const {
    const CollectorPaused paused;
    checked(python(PyContextVar_Reset, variable_, token));
}

}  // namespace tarvon
