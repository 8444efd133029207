#include "context/batch.h"

#include <chrono>

namespace tarvon {
namespace {

constexpr std::chrono::seconds patience_with_other_threads{5};

bool in_flight(const Loan& loan) { return loan.sender != std::thread::id(); }

void give_back(const Hold& hold, const std::shared_ptr<Loan>& loan) {
    Delivery& delivery = hold.run.delivery;
    if (std::erase(delivery.loans, loan) == 0) return;  // recalled, or the parent process's
    const Buffer& buffer = *loan->buffer;
    if (loan->left_in_buffer) {
        buffer.handed_over.assign(buffer.handed_over.without(loan->records));
    } else {
        buffer.records.prepend(loan->records);
        delivery.overdue = true;
    }
}

}  // namespace

Borrower::~Borrower() {
    if (!loan_) return;
    try {
        give_back(Hold(run_, std::nothrow), loan_);
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): out of memory
    }
}

void Borrower::take(const Hold& /*hold*/) {
    if (buffer_.records.empty()) return;
    if (run_.delivery.closers > 0) {
        run_.delivery.overdue = true;
        return;
    }
    const List unsent = buffer_.records.without(buffer_.handed_over);
    borrow(unsent, false);
    buffer_.records.assign(buffer_.handed_over.empty() ? List() : buffer_.records.without(unsent));
}

void Borrower::claim(const Hold& /*hold*/) {
    if (buffer_.records.empty()) return;
    const List unsent = buffer_.records.without(buffer_.handed_over);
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
    return std::ranges::find(run_.delivery.loans, loan_) == run_.delivery.loans.end();
}

List Borrower::dispatch() {
    if (empty()) return {};
    loan_->sender = std::this_thread::get_id();
    return loan_->records.copy();
}

void Borrower::arrived() {
    std::erase(run_.delivery.loans, loan_);
    loan_ = nullptr;
}

Task<Object> Batch::send(Form form, Object run_id, std::optional<Object> conversation_state) {
    if (empty()) co_return Object();
    const List records = dispatch();
    Object answer =
        co_await client::record(run().client, form, kind_, run_id, records, conversation_state);
    arrived();
    co_return answer;
}

Closing::Closing(TarvonContext& run) : run_(run) {
    const Hold hold(run, std::nothrow);
    // Latest first, since each goes back to the head of its buffer.
    for (const auto& loan : std::vector(run.delivery.loans.rbegin(), run.delivery.loans.rend())) {
        if (!in_flight(*loan)) give_back(hold, loan);
    }
    ++run.delivery.closers;
}

void Closing::wait_for_other_threads() const {
    const auto elsewhere = [](const std::shared_ptr<Loan>& loan) {
        return in_flight(*loan) && loan->sender != std::this_thread::get_id();
    };
    const auto deadline = std::chrono::steady_clock::now() + patience_with_other_threads;
    while (std::ranges::any_of(run_.delivery.loans, elsewhere) &&
           std::chrono::steady_clock::now() < deadline) {
        nap();
    }
    run_.delivery.overdue = false;  // the first sweep is still to come
}

}  // namespace tarvon
