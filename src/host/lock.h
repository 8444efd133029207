// The run's lock, and the critical section that holds it.
//
// A critical section runs no Python code: its owner converts, scrubs and reads clocks beforehand,
// the collector is paused, and objects that die in it are released after it. So no signal handler
// and no other thread ever finds the run half changed, and waiting is the rare case. (A
// caller's subclass of dict or list can still bring code in. If that calls back, it gets an error.)
#pragma once

#include <cstdint>
#include <new>

#include "host/object.h"

namespace tarvon {

/// Plain and not re-entrant. Every member needs the GIL.
class Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    bool try_acquire() noexcept;

    /// Waits with the GIL released, and lets signal handlers run meanwhile. Raises `RuntimeError`
    /// where the thread would wait for itself.
    void acquire();

    void release() noexcept;
    bool locked() const noexcept { return holder_ != nobody; }

private:
    static constexpr std::uint64_t nobody = 0;

    bool abandoned() const noexcept;
    void note_holder() noexcept;

    PyThread_type_lock native_;
    std::uint64_t holder_ = nobody;
    unsigned epoch_;
};

class CriticalSection {
public:
    explicit CriticalSection(Lock& lock);

    /// For signal handlers and destructors, which can neither wait nor fail: goes ahead on the
    /// strength of the GIL alone when the lock is taken.
    CriticalSection(Lock& lock, std::nothrow_t /*never_wait*/) noexcept;

    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

private:
    Lock* held_;
    bool collector_was_on_;
    DeferredReleases deferred_;
};

}  // namespace tarvon
