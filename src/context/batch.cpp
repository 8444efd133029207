#include "context/batch.h"

#include <chrono>

namespace tarvon {
namespace {

constexpr std::chrono::seconds patience_with_flushes{5};

bool in_flight(const Loan& loan) { return loan.sender != std::thread::id(); }

LeaveToTheEnd leave_to_the_end = nullptr;

/// False if the records are not the buffer's to take back, as the end of their run has stopped
/// waiting for them: they are for the finalizer then.
bool give_back(const Hold& hold, const std::shared_ptr<Loan>& loan) {
    Delivery& delivery = hold.run.delivery;
    const auto found = std::ranges::find(delivery.loans, loan);
    if (found == delivery.loans.end()) return true;  // recalled, or the parent process's
    const auto next = delivery.loans.erase(found);
    const std::span later(next, delivery.loans.end());
    if (loan->left_to_the_end) return false;

    const Buffer& buffer = *loan->buffer;
    if (loan->left_in_buffer) {
        buffer.handed_over.assign(buffer.handed_over.without(loan->records));
        return true;
    }
    buffer.records.insert(loan->place, loan->records);
    for (const auto& other : later) {
        if (other->buffer == &buffer) other->place += loan->records.size();
    }
    delivery.overdue = true;
    return true;
}

/// The outbox that `loan` took its records from, if it took them from one.
Outbox* outbox_of(TarvonContext& run, const Loan& loan) {
    for (Outbox* outbox : run.buffers.outboxes()) {
        if (outbox == loan.buffer) return outbox;
    }
    return nullptr;
}

/// Outside the run's lock, since the finalizer is told.
void leave_late_return(TarvonContext& run, const Loan& loan, List brought_back) {
    const Outbox* outbox = outbox_of(run, loan);
    if (outbox != nullptr && leave_to_the_end != nullptr) {
        leave_to_the_end(loan.left_to_the_end, loan, outbox->kind, std::move(brought_back));
    }
}

bool on_an_asyncio_loop() { return !import_from("asyncio"_k, "_get_running_loop"_k)().is_none(); }

}  // namespace

void leave_late_returns_by(LeaveToTheEnd leave) { leave_to_the_end = leave; }

Borrower::~Borrower() {
    if (!loan_) return;
    try {
        if (!give_back(Hold(run_, std::nothrow), loan_))
            leave_late_return(run_, *loan_, loan_->records);
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): out of memory
    }
}

void Borrower::take(const Hold& /*hold*/, Taker taker) {
    if (buffer_.records.empty()) return;
    // The end sends only what it claimed as it began each kind: what the run records meanwhile
    // stays in the buffer, for a check to have judged.
    const auto for_a_check_beside_the_end = [&] {
        return taker == Taker::check && run_.delivery.closers == 1 &&
               the_end_completes_it_elsewhere(run_);
    };
    if (run_.delivery.closers > 0 && !for_a_check_beside_the_end()) {
        run_.delivery.overdue = true;
        return;
    }
    const List unsent = buffer_.unsent();
    borrow(unsent, false);
    for (const auto& loan : run_.delivery.loans) {
        if (loan->buffer == &buffer_) loan->place = 0;
    }
    if (buffer_.handed_over.empty()) {
        buffer_.records.clear_held_elsewhere();  // by the loan
    } else {
        buffer_.records.assign(buffer_.records.without(unsent));
    }
}

void Borrower::claim(const Hold& /*hold*/) {
    if (buffer_.records.empty()) return;
    const List unsent = buffer_.unsent();
    borrow(unsent, true);
    buffer_.handed_over.extend(unsent);
}

void Borrower::borrow(const List& records, bool left_in_buffer) {
    if (records.empty()) return;
    loan_ = std::make_shared<Loan>(
        Loan{.buffer = &buffer_, .records = records, .left_in_buffer = left_in_buffer});
    run_.delivery.loans.push_back(loan_);
}

bool Borrower::empty() const {
    if (run_.delivery.epoch != fork_epoch()) return true;  // borrowed by the parent process
    return std::ranges::find(run_.delivery.loans, loan_) == run_.delivery.loans.end();
}

List Borrower::dispatch(Form form) {
    if (empty()) return {};
    loan_->sender = std::this_thread::get_id();
    loan_->form = form;
    return loan_->records.copy();
}

void Borrower::arrived() {
    std::erase(run_.delivery.loans, loan_);
    const std::shared_ptr<Loan> loan = std::exchange(loan_, nullptr);
    if (loan && loan->left_to_the_end) leave_late_return(run_, *loan, {});
}

List Borrower::left_behind() {
    if (empty() || !claimed()) return {};
    List records = loan_->records;
    arrived();
    return records;
}

Task<Object> Batch::send(Form form, Object run_id, std::optional<Object> conversation_state) {
    if (empty()) co_return Object();
    const client::Moment moment = claimed() ? client::Moment::end : client::Moment::mid_run;
    const List records = dispatch(form);
    Object answer = co_await client::record(run().client, form, kind_, moment, run_id, records,
                                            conversation_state);
    arrived();
    co_return answer;
}

bool the_end_completes_it_elsewhere(const TarvonContext& run) {
    const std::thread::id& ending_on = run.delivery.ending_on;
    return ending_on != std::thread::id() && ending_on != std::this_thread::get_id();
}

Closing::Closing(TarvonContext& run, Closer closer) : run_(run), closer_(closer) {
    const Hold hold(run, std::nothrow);
    for (const auto& loan : std::vector(run.delivery.loans)) {
        if (!in_flight(*loan)) give_back(hold, loan);
    }
    ++run.delivery.closers;
    if (closer == Closer::end) run.delivery.ending_on = std::this_thread::get_id();
}

Task<void> Closing::wait_for_flushes(Form form) const {
    Delivery& delivery = run_.delivery;
    const bool yielding =
        form == Form::awaitable && !delivery.loans.empty() && on_an_asyncio_loop();
    // A send on this very thread can only finish if it is another task's, and that task gets to
    // run. One that an earlier exit of this context stopped waiting for is that run's, not this
    // one's.
    const auto can_finish = [yielding](const std::shared_ptr<Loan>& loan) {
        if (loan->left_to_the_end) return false;
        return loan->sender != std::this_thread::get_id() ||
               (yielding && loan->form == Form::awaitable);
    };

    const auto deadline = std::chrono::steady_clock::now() + patience_with_flushes;
    while (std::ranges::any_of(delivery.loans, can_finish) && !interpreter_is_ending()) {
        if (std::chrono::steady_clock::now() > deadline) {
            raise_error(PyExc_TimeoutError, "a flush is still sending its records"_k);
        }
        if (yielding) {
            co_await Reply(form, import_from("asyncio"_k, "sleep"_k)(0.001));
        } else {
            nap();
        }
    }
    delivery.overdue = false;  // the first sweep is still to come
}

std::vector<StillOut> Closing::leave_the_flushes_to_the_end(const Object& left) const {
    const Hold hold(run_, std::nothrow);
    std::vector<StillOut> still_out;
    for (const auto& loan : run_.delivery.loans) {
        // One that an earlier exit of this context left to its own end stays that run's.
        const Outbox* outbox = outbox_of(run_, *loan);
        if (in_flight(*loan) && !loan->left_in_buffer && !loan->left_to_the_end &&
            outbox != nullptr) {
            loan->left_to_the_end = left;
            still_out.push_back({loan, outbox->kind});
        }
    }
    return still_out;
}

bool Closing::end() {
    if (!std::exchange(ended_, true)) {
        --run_.delivery.closers;
        if (closer_ == Closer::end) run_.delivery.ending_on = {};
    }
    return run_.delivery.overdue;
}

}  // namespace tarvon
