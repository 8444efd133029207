#include "host/lock.h"

#include "host/error.h"
#include "host/runtime.h"

namespace tarvon {
namespace {

constexpr PY_TIMEOUT_T wait_slice_us = 50'000;

/// Not the system's id, which a forked child gives out again for a thread that it did not inherit.
std::uint64_t this_thread() noexcept { return PyThreadState_GetID(PyThreadState_Get()); }

Lock* acquired(Lock& lock) {
    lock.acquire();
    return &lock;
}

}  // namespace

Lock::Lock() : native_(PyThread_allocate_lock()), epoch_(fork_epoch()) {
    if (native_ == nullptr) throw std::bad_alloc();
}

Lock::~Lock() { PyThread_free_lock(native_); }

bool Lock::try_acquire() noexcept {
    if (PyThread_acquire_lock(native_, NOWAIT_LOCK) == 0 && !abandoned()) return false;
    note_holder();
    return true;
}

void Lock::acquire() {
    while (!try_acquire()) {
        if (holder_ == this_thread()) {
            raise_error(PyExc_RuntimeError, "this thread already holds the run's lock"_k);
        }
        PyLockStatus status = PY_LOCK_FAILURE;
        without_gil(
            [&]() noexcept { status = PyThread_acquire_lock_timed(native_, wait_slice_us, 1); });
        if (status == PY_LOCK_ACQUIRED) return note_holder();
        checked(python(PyErr_CheckSignals));
    }
}

void Lock::release() noexcept {
    holder_ = nobody;
    PyThread_release_lock(native_);
}

// Other threads do not survive a fork, and never run again once the interpreter is ending.
bool Lock::abandoned() const noexcept {
    return holder_ != this_thread() && (epoch_ != fork_epoch() || interpreter_is_ending());
}

void Lock::note_holder() noexcept {
    holder_ = this_thread();
    epoch_ = fork_epoch();
}

CriticalSection::CriticalSection(Lock& lock)
    : held_(acquired(lock)), collector_was_on_(PyGC_Disable() != 0) {}

CriticalSection::CriticalSection(Lock& lock, std::nothrow_t /*never_wait*/) noexcept
    : held_(lock.try_acquire() ? &lock : nullptr), collector_was_on_(PyGC_Disable() != 0) {}

CriticalSection::~CriticalSection() {
    if (collector_was_on_) PyGC_Enable();
    if (held_ != nullptr && held_->locked()) held_->release();
}

}  // namespace tarvon
