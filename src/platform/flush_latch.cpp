#include "platform/flush_latch.h"

#include <sched.h>

#include <atomic>
#include <chrono>

#include "host/funnel.h"

namespace tarvon {
namespace {

/// A flush of a few spans is over sooner than a sleeping thread on another core can be woken. So
/// the caller first watches the latch for this long, without the GIL, and only then sleeps on a
/// lock of its own, where signals are handled.
constexpr auto watch_for = std::chrono::microseconds(100);

void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

/// With one CPU to run on, the flushing thread cannot run while the caller watches: it would only
/// wait out the watch. Read once, as a process seldom changes where it may run.
bool worth_watching() {
    static const bool worth = [] {
        cpu_set_t cpus;
        return sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) > 1;
    }();
    return worth;
}

class FlushLatch {
public:
    /// Keeps the GIL: a daemon thread that asked for it back as the process ends would be parked
    /// holding the latch, which would then be reported as leaked.
    void open() noexcept { open_.store(true, std::memory_order_release); }

    /// Whether the latch is open, or opens within the watch.
    bool watch() const {
        if (open_.load(std::memory_order_acquire)) return true;
        if (!worth_watching()) return false;
        bool opened = false;
        without_gil([&]() noexcept {
            const auto until = std::chrono::steady_clock::now() + watch_for;
            while (!(opened = open_.load(std::memory_order_acquire))) {
                if (std::chrono::steady_clock::now() >= until) return;
                relax();
            }
        });
        return opened;
    }

private:
    std::atomic<bool> open_{false};
};

}  // namespace

void bind_flush_latch(nb::module_& module) {
    nb::class_<FlushLatch>(
        module, "_FlushLatch",
        "Opened by the thread that flushed for a caller, who watches it briefly.",
        nb::is_weak_referenceable())
        .def(nb::init<>())
        .def("open", &FlushLatch::open)
        .def("watch", &FlushLatch::watch);
}

}  // namespace tarvon
