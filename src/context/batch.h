// How records leave a run exactly once. Every sender borrows them from their buffer, and they go
// back unless the sender says that they arrived. While borrowed they belong to that sender alone.
#pragma once

#include "context/context.h"

namespace tarvon {

/// Who takes records from a run mid-run: a flush, or a check that has a policy judge them.
enum class Taker : std::uint8_t { flush, check };

class Borrower {
public:
    Borrower(TarvonContext& run, Buffer& buffer) : run_(run), buffer_(buffer) {}

    /// Gives back, at the head of the buffer and in order, whatever did not arrive.
    ~Borrower();
    Borrower(const Borrower&) = delete;
    Borrower& operator=(const Borrower&) = delete;

    /// Mid-run: moves the unsent records out of the buffer. Takes none while the run is closing,
    /// but for a check while the end of the process alone completes the run, on another thread:
    /// what the run records meanwhile is the check's to have judged, and the end leaves it be.
    void take(const Hold& hold, Taker taker = Taker::flush);

    /// At the end of the run: reserves the unsent records, which stay in the buffer to be read.
    void claim(const Hold& hold);

    /// True also once the records have been recalled for the run to close.
    bool empty() const;

    /// Puts the records in flight, beyond recall, and returns them in a list of their own.
    List dispatch(Form form = Form::blocking);
    void arrived();

    /// After a failed send of claimed records: they stay handed over, and the caller takes them,
    /// to be sent by other means.
    List left_behind();

protected:
    TarvonContext& run() const { return run_; }

    /// Whether the records were claimed as the run ends, rather than taken from it mid-run.
    bool claimed() const { return loan_ && loan_->left_in_buffer; }

private:
    void borrow(const List& records, bool left_in_buffer);

    TarvonContext& run_;
    Buffer& buffer_;
    std::shared_ptr<Loan> loan_;
};

/// A flush in flight that the end of its run stopped waiting for.
struct StillOut {
    std::weak_ptr<const Loan> loan;  // gone once the flush has ended, however it ended
    client::Records kind;
};

/// How a flush that the end of its run stopped waiting for ends: `brought_back` holds its records
/// if they did not arrive, and `left` is what the exit left to the finalizer, which is told. The
/// exit sets it at load.
using LeaveToTheEnd = void (*)(const Object& left, const Loan& loan, client::Records kind,
                               List brought_back);
void leave_late_returns_by(LeaveToTheEnd leave);

/// Borrowed records on their way to the control plane.
class Batch : public Borrower {
public:
    Batch(TarvonContext& run, Outbox& outbox) : Borrower(run, outbox), kind_(outbox.kind) {}

    /// Gives the control plane's answer; None, without a call, for an empty batch.
    Task<Object> send(Form form, Object run_id, std::optional<Object> conversation_state);

    /// A send that asks for no verdict.
    Task<Object> send(Form form, const Object& run_id) { return send(form, run_id, std::nullopt); }

private:
    client::Records kind_;
};

/// Who hands over what is left: the run's own exit, or the end of the process, which completes the
/// run while its thread may go on.
enum class Closer : std::uint8_t { exit, end };

/// Whether the end of the process is completing the run on another thread as this one goes on.
bool the_end_completes_it_elsewhere(const TarvonContext& run);

/// Lives while an exit or the finalizer hands over what is left. It recalls the records that
/// flushes have borrowed but not yet dispatched, and keeps flushes from taking more.
class Closing {
public:
    explicit Closing(TarvonContext& run, Closer closer = Closer::exit);
    ~Closing() { end(); }
    Closing(const Closing&) = delete;
    Closing& operator=(const Closing&) = delete;

    /// Waits to learn the fate of what flushes have in flight. Gives up after a few seconds, with
    /// a `TimeoutError`.
    Task<void> wait_for_flushes(Form form) const;

    /// What the flushes in flight bring back, having failed, goes to `left`, what the exit leaves
    /// to the finalizer: the end that waited for them has stopped waiting, and their buffer is no
    /// longer that run's to send, nor, once the context is entered again, even its. Gives them.
    std::vector<StillOut> leave_the_flushes_to_the_end(const Object& left) const;

    /// Lets flushes send again. True if one failed or was turned away since the wait.
    bool end();

private:
    TarvonContext& run_;
    Closer closer_;
    bool ended_ = false;
};

}  // namespace tarvon
