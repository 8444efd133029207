#include "lifecycle/remainder.h"

#include "context/batch.h"
#include "host/binding.h"
#include "lifecycle/bindings.h"
#include "platform/package.h"

namespace tarvon {
namespace {

/// A store that fails for good would leave every run's records with the process. It keeps those of
/// this many runs at a time, and names what later ones lose at once.
constexpr int most_waiting = 64;
int waiting = 0;

Text counted(Py_ssize_t count, const Text& one, const Text& many) {
    return concat(Object(count), " "_k, count == 1 ? one : many);
}

/// "50 steps, 1 span and the run's completion", say.
Text what_is_lost(const std::array<Py_ssize_t, 4>& counts, bool completion) {
    const std::array<std::pair<const Text&, const Text&>, 4> names{{
        {"LLM call"_k, "LLM calls"_k},
        {"step"_k, "steps"_k},
        {"score"_k, "scores"_k},
        {"span"_k, "spans"_k},
    }};
    const List parts;
    for (std::size_t kind = 0; kind < counts.size(); ++kind) {
        if (counts.at(kind) > 0) {
            parts.append(counted(counts.at(kind), names.at(kind).first, names.at(kind).second));
        }
    }
    if (completion) parts.append("the run's completion"_k);
    if (parts.size() == 1) return Text::of(parts[0]);
    const Text last = Text::of(parts[parts.size() - 1]);
    return concat(", "_k.join(parts.first(parts.size() - 1)), " and "_k, last);
}

}  // namespace

void warn_lost_as_the_process_ended(const Object& run_id, const std::array<Py_ssize_t, 4>& lost,
                                    bool completion) {
    if (completion || std::ranges::any_of(lost, [](Py_ssize_t count) { return count > 0; })) {
        log::warning("Lost as the process ended, for run %s: %s"_k, run_id,
                     what_is_lost(lost, completion));
    }
}

void warn_perhaps_lost_as_the_process_ended(const Object& run_id,
                                            const std::array<Py_ssize_t, 4>& on_their_way) {
    if (std::ranges::any_of(on_their_way, [](Py_ssize_t count) { return count > 0; })) {
        log::warning(
            "Perhaps lost as the process ended, for run %s: %s, on their way in a send that did "
            "not finish"_k,
            run_id, what_is_lost(on_their_way, false));
    }
}

Remainder::~Remainder() {
    if (waiting_) --waiting;
}

std::array<Py_ssize_t, 4> Remainder::counts() const {
    std::array<Py_ssize_t, 4> counts{};
    for (const auto& [kind, records] : records_) {
        counts.at(static_cast<std::size_t>(kind)) += records.size();
    }
    return counts;
}

void Remainder::keep(client::Records kind, List records) {
    if (!records.empty()) records_.emplace_back(kind, std::move(records));
}

void Remainder::take_over_flushes(const Closing& closing) {
    for (StillOut& flush : closing.leave_the_flushes_to_the_end(instance_holding(*this))) {
        still_out_.push_back({.flush = std::move(flush)});
    }
}

bool Remainder::forget(const Loan& loan) {
    bool named = false;
    std::erase_if(still_out_, [&](const Out& out) {
        const std::shared_ptr<const Loan> still = out.flush.loan.lock();
        if (still.get() == &loan) named = out.named;
        return !still || still.get() == &loan;
    });
    return named;
}

void Remainder::flush_ended(const Loan& loan, client::Records kind, List brought_back) {
    if (!brought_back.empty() && package::process_is_ending()) {
        // The end has sent what was left, or is sending it, and will not look again: this goes
        // now, or is named, unless the end has named it already as still out.
        std::array<Py_ssize_t, 4> lost{};
        lost.at(static_cast<std::size_t>(kind)) = send_now(kind, brought_back);
        if (!forget(loan)) warn_lost_as_the_process_ended(run_id_, lost, false);
        return;
    }
    forget(loan);
    // However many flushes come back, they take the one place of this run's.
    keep(kind, std::move(brought_back));
    take_a_place();
    if (records_.empty() && !completion_ && still_out_.empty()) {
        package::let_go_of(instance_holding(*this));  // all arrived: nothing to send, nor to name
    }
}

void Remainder::take_a_place() {
    if (waiting_ || (records_.empty() && !completion_)) return;
    if (waiting >= most_waiting) {
        log::warning("Lost, as too many runs wait for the store already, for run %s: %s"_k, run_id_,
                     what_is_lost(counts(), completion_.has_value()));
        records_.clear();
        completion_.reset();
        return;
    }
    ++waiting;
    waiting_ = true;
}

void Remainder::leave_to_finalizer() {
    take_a_place();
    if (records_.empty() && !completion_ && still_out_.empty()) return;
    package::leave_to_finalizer(instance_holding(*this));
}

std::array<Py_ssize_t, 4> Remainder::name_what_is_still_out() {
    std::array<Py_ssize_t, 4> counts{};
    for (Out& out : still_out_) {
        const std::shared_ptr<const Loan> loan = out.flush.loan.lock();
        if (!loan || std::exchange(out.named, true)) continue;
        counts.at(static_cast<std::size_t>(out.flush.kind)) += loan->records.size();
    }
    return counts;
}

bool Remainder::may_send() const {
    return best_effort<bool>([&] { return package::may_still_send(client_); }, false);
}

Py_ssize_t Remainder::send_now(client::Records kind, const List& records) const {
    const bool failed = !may_send() || attempt([&] {
        run_blocking(client::record(client_, Form::blocking, kind, client::Moment::end, run_id_,
                                    records, std::nullopt));
    });
    return failed ? records.size() : 0;
}

void Remainder::send() {
    std::array<Py_ssize_t, 4> lost{};
    for (auto& [kind, records] : std::exchange(records_, {})) {
        lost.at(static_cast<std::size_t>(kind)) += send_now(kind, records);
    }
    const std::optional<Dict> completion = std::exchange(completion_, std::nullopt);
    const bool completion_lost =
        completion && (!may_send() || attempt([&] {
            client::complete_run(client_, Form::blocking, *completion).now();
        }));
    warn_lost_as_the_process_ended(run_id_, lost, completion_lost);
    warn_perhaps_lost_as_the_process_ended(run_id_, name_what_is_still_out());
}

namespace {

/// How a flush ends once the end of its run has stopped waiting for it: what it brings back joins
/// what the exit could not send, in `left`, to be sent at the end or named there.
void leave_late_return_to_the_end(const Object& left, const Loan& loan, client::Records kind,
                                  List brought_back) {
    best_effort(
        [&] { instance_of<Remainder>(left).flush_ended(loan, kind, std::move(brought_back)); });
}

}  // namespace

void bind_remainder(Module& module) {
    leave_late_returns_by(leave_late_return_to_the_end);
    nb::class_<Remainder>(module, "_Remainder", "What an exit could not store, for the finalizer.")
        .def("_emergency_finalize", &Remainder::send);
}

}  // namespace tarvon
