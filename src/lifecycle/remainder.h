// What an exit could not store. The finalizer is given it and sends it as the process ends, while
// the context is free for its next run.
#pragma once

#include <array>
#include <utility>
#include <vector>

#include "context/context.h"

namespace tarvon {

/// Warns that what is counted, of each kind of record, and the completion, if `completion`, were
/// lost as the process ended. Nothing, if nothing was.
void warn_lost_as_the_process_ended(const Object& run_id, const std::array<Py_ssize_t, 4>& lost,
                                    bool completion);

/// Warns that what is counted, of each kind, was on its way in sends that never finished, as the
/// process ended: it may or may not have been stored. Nothing, if nothing was.
void warn_perhaps_lost_as_the_process_ended(const Object& run_id,
                                            const std::array<Py_ssize_t, 4>& on_their_way);

class Remainder {
public:
    Remainder(Object client, Object run_id)
        : client_(std::move(client)), run_id_(std::move(run_id)) {}
    Remainder(Remainder&& other) noexcept
        : client_(std::move(other.client_)),
          run_id_(std::move(other.run_id_)),
          records_(std::move(other.records_)),
          completion_(std::exchange(other.completion_, std::nullopt)),
          waiting_(std::exchange(other.waiting_, false)) {}
    Remainder& operator=(Remainder&&) = delete;
    Remainder(const Remainder&) = delete;
    Remainder& operator=(const Remainder&) = delete;
    ~Remainder();

    /// Records that the exit sent in vain. It no longer owns them: they are this remainder's alone.
    void keep(client::Records kind, List records);

    /// The completion that did not arrive, with the verdict that came with its failure, if any.
    void keep_completion(Dict completion) { completion_ = std::move(completion); }

    /// Registers the remainder with the finalizer, unless nothing is left.
    void leave_to_finalizer() &&;

    /// Sends what is left, each part on its own, and warns of what is still lost.
    void send();

private:
    /// How many records of each kind it holds.
    std::array<Py_ssize_t, 4> counts() const;

    Object client_;
    Object run_id_;
    std::vector<std::pair<client::Records, List>> records_;
    std::optional<Dict> completion_;
    bool waiting_ = false;  // counted among those that the finalizer holds
};

}  // namespace tarvon
