// What an exit could not store. The finalizer is given it and sends it as the process ends, while
// the context is free for its next run.
#pragma once

#include <array>
#include <utility>
#include <vector>

#include "context/batch.h"

namespace tarvon {

/// Warns that what is counted, of each kind of record, and the completion, if `completion`, were
/// lost as the process ended. Nothing, if nothing was.
void warn_lost_as_the_process_ended(const Object& run_id, const std::array<Py_ssize_t, 4>& lost,
                                    bool completion);

/// Warns that what is counted, of each kind, was on its way in sends that never finished, as the
/// process ended: it may or may not have been stored. Nothing, if nothing was.
void warn_perhaps_lost_as_the_process_ended(const Object& run_id,
                                            const std::array<Py_ssize_t, 4>& on_their_way);

/// Made with `instantiate`, as the object that the finalizer is given, so that the flushes that the
/// exit stopped waiting for can be left to it before it is.
class Remainder {
public:
    Remainder(Object client, Object run_id)
        : client_(std::move(client)), run_id_(std::move(run_id)) {}
    Remainder(Remainder&& other) noexcept
        : client_(std::move(other.client_)),
          run_id_(std::move(other.run_id_)),
          records_(std::move(other.records_)),
          completion_(std::exchange(other.completion_, std::nullopt)),
          still_out_(std::move(other.still_out_)),
          waiting_(std::exchange(other.waiting_, false)) {}
    Remainder& operator=(Remainder&&) = delete;
    Remainder(const Remainder&) = delete;
    Remainder& operator=(const Remainder&) = delete;
    ~Remainder();

    /// Records that the exit sent in vain. It no longer owns them: they are this remainder's alone.
    void keep(client::Records kind, List records);

    /// The completion that did not arrive, with the verdict that came with its failure, if any.
    void keep_completion(Dict completion) { completion_ = std::move(completion); }

    /// The flushes in flight that the exit has stopped waiting for are left to this remainder:
    /// what is still out as the process ends is named as perhaps lost.
    void take_over_flushes(const Closing& closing);

    /// One of those flushes has ended, and `brought_back` what did not arrive. Once the process
    /// is ending, that is sent at once, or named as lost.
    void flush_ended(const Loan& loan, client::Records kind, List brought_back);

    /// Registers the remainder with the finalizer, unless nothing is left, nor still out.
    void leave_to_finalizer();

    /// Sends what is left, each part on its own, and warns of what is still lost, and of what
    /// flushes still have out.
    void send();

private:
    struct Out {
        StillOut flush;
        bool named = false;  // as perhaps lost, as the process ended
    };

    /// How many records of each kind it holds.
    std::array<Py_ssize_t, 4> counts() const;

    /// Takes one of the places for waiting runs for what the remainder holds, unless it holds
    /// one already, or nothing. With none free, what it holds is named as lost, and let go.
    void take_a_place();

    /// Stops counting the flush of `loan` as out. True if it was named as perhaps lost already.
    bool forget(const Loan& loan);

    /// Whether what is left may still be sent: what is no longer worth the wait is lost unsent.
    bool may_send() const;

    /// Sends `records`, if they may still be sent. Gives how many are lost.
    Py_ssize_t send_now(client::Records kind, const List& records) const;

    /// How many records of each kind the flushes still have out, which are named so from now on.
    std::array<Py_ssize_t, 4> name_what_is_still_out();

    Object client_;
    Object run_id_;
    std::vector<std::pair<client::Records, List>> records_;
    std::optional<Dict> completion_;
    std::vector<Out> still_out_;
    bool waiting_ = false;  // counted among those that the finalizer holds
};

}  // namespace tarvon
