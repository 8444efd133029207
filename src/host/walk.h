// The bookkeeping of one recursive walk over a caller's value, whose parts may be shared: the same
// list in two places, twenty times over, is a million places. Each object is converted once, its
// output reused wherever it appears, and the output is cut once what the walk had to make or meet
// again would expand to more than a budget of values. What a caller's containers hold as it stands
// costs nothing of that budget, however large: it cannot grow in the walk. Used by the JSON-safe
// conversion, the scrubber, content redaction and the bounded text form.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "host/error.h"

namespace tarvon {

class Walk {
public:
    /// Values of output that the walk made or met again, counting a shared part at each place it
    /// appears after the first.
    static constexpr Py_ssize_t budget = 1'000'000;

    /// Stands where the output was cut, and for everything after it.
    static const Text& cut();

    /// Whether the output has been cut. From then on every value is cut too.
    bool exhausted() const noexcept { return spent_ > budget; }

    /// Counts `values` of output taken as the input holds them. They cost nothing of the budget
    /// here, only wherever they are met again.
    void take(Py_ssize_t values = 1) noexcept { size_ += values; }

    /// Counts `values` of output that the walk had to make, as by a call of the caller's code;
    /// false, and the walk is exhausted, when they do not fit.
    bool spend(Py_ssize_t values = 1) noexcept {
        size_ += values;
        spent_ += values;
        return !exhausted();
    }

    /// Counts a container that the walk is about to look inside. One whose parts may be made
    /// afresh as they are asked for, by a subclass's own iteration, is spent, since those parts
    /// are met for the first time on every walk; one that holds its parts is taken.
    bool enter(const Object& container) {
        PyObject* const object = container.ptr();
        const bool plain =
            PyDict_CheckExact(object) || PyList_CheckExact(object) || PyTuple_CheckExact(object);
        if (plain || holds_parts(container)) {
            take();
            return !exhausted();
        }
        return spend();
    }

    /// Whether iterating `container` gives the parts that it holds: a plain dictionary, list or
    /// tuple, or a subclass that iterates as they do.
    static bool holds_parts(const Object& container);

    /// One level of the descent, held by each conversion that looks inside a value.
    class Level {
    public:
        explicit Level(Walk& walk);
        ~Level();
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;

    private:
        const Descent descent_;
        Walk& walk_;
    };

    /// Marks what is being converted as shaped by where it stands, as by a bound that it met, so
    /// that its output is not reused elsewhere.
    void mark_local() noexcept { ++local_; }

    /// Converts `input` by `convert`, unless this walk converted the very object before, in a way
    /// that does not depend on where it stood. Then the earlier output comes back, if it would fit:
    /// its levels must still be free below here, as a fresh conversion would need them, and
    /// no more than `room` of the caller's own kind of level (see `stand_at`). The caller holds
    /// `input` in a reference of its own, beside the one of the container that it came from. A
    /// container that need not hold its parts, as a mapping whose `items()` makes them afresh and
    /// may give the same one for two keys, cannot vouch for them: its caller holds each part twice.
    template <class Convert>
    Object visit(const Object& input, int room, const Convert& convert) {
        if (exhausted()) return cut();
        // Held only by its container and by the caller, a part stands in one place alone, and is
        // met again only if something that holds it is converted again. Most parts are such, and
        // keeping them would cost more than their conversion saves. They take this short road,
        // which the caller inlines, and only the others the bookkeeping of `remember`.
        if (Py_REFCNT(input.ptr()) <= 2) return convert();
        return remember(input, room, convert);
    }

    /// What the caller of `visit` keeps for a value of `mapping` while it converts it: nothing for
    /// a plain dictionary, which holds its values, and the value itself for any other mapping.
    /// An optional, so that the nothing of a plain dictionary, which most walks meet, ends inline.
    static std::optional<Object> vouch_for(const Object& mapping, const Object& value) {
        if (PyDict_CheckExact(mapping.ptr())) return std::nullopt;
        return value;
    }

    /// The caller's own kind of level, where the walk now stands, counted for `visit`.
    void stand_at(int extra) noexcept {
        extra_ = extra;
        deepest_extra_ = std::max(deepest_extra_, extra);
    }

private:
    struct Converted {
        Object input;  // held, so that its address is not reused
        Object output;
        Py_ssize_t values;
        int levels;
        int extra_levels;
    };

    /// What the walk converted, by the address of the input. Most walks convert a handful of
    /// objects, so these are searched in turn until there are enough to be worth an index: a
    /// table of positions in `converted_`, addressed by a hash of the address.
    class Memo {
    public:
        Converted* find(PyObject* input) noexcept;
        void put(Converted converted);

    private:
        static constexpr std::size_t searched = 8;

        std::size_t slot_of(PyObject* input) const noexcept;
        void index();

        std::vector<Converted> converted_;
        std::vector<std::uint32_t> slots_;  // one more than a position, or 0 for none
    };

    /// `visit` for a part that may stand in several places.
    template <class Convert>
    [[gnu::noinline]] Object remember(const Object& input, int room, const Convert& convert);

    /// Descends `levels` levels and comes back, raising where a fresh conversion would.
    static void probe(int levels);

    Memo done_;
    Py_ssize_t size_ = 0;  // values of output, each shared part counted wherever it appears
    Py_ssize_t spent_ = 0;
    int depth_ = 0;
    int deepest_ = 0;
    int extra_ = 0;
    int deepest_extra_ = 0;
    unsigned local_ = 0;
};

template <class Convert>
Object Walk::remember(const Object& input, int room, const Convert& convert) {
    if (const Converted* const found = done_.find(input.ptr())) {
        const Converted& earlier = *found;
        if (extra_ + earlier.extra_levels <= room) {
            if (earlier.levels > 0) probe(earlier.levels);
            // The place itself is held as it stands; what the output holds there is met again.
            take();
            if (!spend(earlier.values - 1)) return cut();
            deepest_ = std::max(deepest_, depth_ + earlier.levels);
            deepest_extra_ = std::max(deepest_extra_, extra_ + earlier.extra_levels);
            return earlier.output;
        }
    }
    const Py_ssize_t size = size_;
    const unsigned local = local_;
    const int extra = extra_;
    const int outer_deepest = std::exchange(deepest_, depth_);
    const int outer_deepest_extra = std::exchange(deepest_extra_, extra);
    const auto measured = [&] {
        const std::pair levels{deepest_ - depth_, deepest_extra_ - extra};
        deepest_ = std::max(deepest_, outer_deepest);
        deepest_extra_ = std::max(deepest_extra_, outer_deepest_extra);
        return levels;
    };
    Object output;
    try {
        output = convert();
    } catch (...) {
        measured();
        throw;
    }
    const auto [levels, extra_levels] = measured();
    if (local_ == local && !exhausted()) {
        done_.put(Converted{input, output, size_ - size, levels, extra_levels});
    }
    return output;
}

}  // namespace tarvon
