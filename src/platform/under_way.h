// The marks of the starts and exits of runs that are under way, which the exit finalizer reads: a
// fatal signal lets each of them finish before it ends the process. They are kept here, so that
// making one and dropping it runs no Python code. The finalizer is told of a new one only while a
// fatal signal waits, and only what it asks a mark to keep can call it back as the mark ends.
#pragma once

#include <optional>

#include "host/binding.h"

namespace tarvon {

/// A start or an exit of `run` is under way, on this thread, while this lives. It takes the place
/// of the run's earlier mark, if one is still held: a run has one at a time.
class UnderWay {
public:
    explicit UnderWay(Object run);
    ~UnderWay();
    UnderWay(const UnderWay&) = delete;
    UnderWay& operator=(const UnderWay&) = delete;

private:
    friend class Marks;

    void unlink() noexcept;

    Object run_;
    unsigned long thread_;
    bool counted_ = true;  // until the run is unregistered, or marked again
    bool linked_ = false;
    // What the finalizer asked it to hold until it ends, whose end calls the finalizer back.
    std::optional<List> kept_;
    UnderWay* older_ = nullptr;
    UnderWay* newer_ = nullptr;
};

/// The marks of the run's starts and exits count no longer: its completion has been sent. With
/// `let_go`, what they hold is released at once, as their end would release it.
void drop_marks(const Object& run, bool let_go = false);

void bind_under_way(nb::module_& module);

}  // namespace tarvon
