#include "platform/under_way.h"

#include <utility>
#include <vector>

#include "host/runtime.h"
#include "platform/package.h"

namespace tarvon {

/// The marks held, newest first, and whether the finalizer is told of each new one. Changed only
/// under the GIL, and by nothing that runs Python code, so a signal handler never finds them half
/// changed.
class Marks {
public:
    static void link(UnderWay& mark) noexcept {
        for (UnderWay* other = newest; other != nullptr; other = other->older_) {
            if (other->run_.is(mark.run_)) other->counted_ = false;
        }
        mark.older_ = newest;
        if (newest != nullptr) newest->newer_ = &mark;
        newest = &mark;
        mark.linked_ = true;
    }

    static void unlink(UnderWay& mark) noexcept {
        if (!std::exchange(mark.linked_, false)) return;
        (mark.newer_ != nullptr ? mark.newer_->older_ : newest) = mark.older_;
        if (mark.older_ != nullptr) mark.older_->newer_ = mark.newer_;
        mark.older_ = mark.newer_ = nullptr;
    }

    /// The run and the thread of each mark that counts. Gathered before any Python object is made:
    /// making one may start a collection, whose finalizers may end any mark, the one at hand too.
    static List counted() {
        std::vector<std::pair<Object, unsigned long>> found;
        for (const UnderWay* mark = newest; mark != nullptr; mark = mark->older_) {
            if (mark->counted_) found.emplace_back(mark->run_, mark->thread_);
        }
        const List marks;
        for (const auto& [run, thread] : found) marks.append(Tuple::of(run, Object(thread)));
        return marks;
    }

    static UnderWay* counted_of(const Object& run) noexcept {
        for (UnderWay* mark = newest; mark != nullptr; mark = mark->older_) {
            if (mark->counted_ && mark->run_.is(run)) return mark;
        }
        return nullptr;
    }

    /// Whether the run had a mark that counted, which now holds `keepsake` until it ends.
    /// The list is made first, as making it may end the mark, as `counted` says.
    static bool keep(const Object& run, const Object& keepsake) {
        List fresh;
        UnderWay* mark = counted_of(run);
        if (mark == nullptr) return false;
        if (!mark->kept_) mark->kept_.emplace(std::move(fresh));
        mark->kept_->append(keepsake);
        return true;
    }

    static void drop(const Object& run, bool let_go) {
        std::vector<List> released;
        for (UnderWay* mark = newest; mark != nullptr; mark = mark->older_) {
            if (!mark->run_.is(run)) continue;
            mark->counted_ = false;
            if (let_go && mark->kept_) released.push_back(*std::exchange(mark->kept_, {}));
        }
    }

    /// In a forked child: the marks belong to threads that the child does not have, or to a start
    /// or exit that its parent finalizes.
    static void forget() {
        announcing = false;
        std::vector<List> released;
        while (newest != nullptr) {
            UnderWay& mark = *newest;
            mark.counted_ = false;
            if (mark.kept_) released.push_back(*std::exchange(mark.kept_, {}));
            unlink(mark);
        }
    }

    static inline UnderWay* newest = nullptr;
    static inline bool announcing = false;
};

UnderWay::UnderWay(Object run) : run_(std::move(run)), thread_(thread_ident()) {
    Marks::link(*this);
    if (!Marks::announcing) return;
    try {
        best_effort([&] { package::announce_under_way(run_); });
    } catch (...) {
        unlink();
        throw;
    }
}

// What it kept goes after, with the members, as its end calls the finalizer back, which must find
// the mark gone.
UnderWay::~UnderWay() { unlink(); }

void UnderWay::unlink() noexcept { Marks::unlink(*this); }

void drop_marks(const Object& run, bool let_go) { Marks::drop(run, let_go); }

void bind_under_way(nb::module_& module) {
    module.def("_marks_under_way", &Marks::counted,
               "The run and the thread of each start or exit under way, newest first.");
    module.def("_keep_with_mark", &Marks::keep, "run"_a, "keepsake"_a,
               "Has the mark of the run's start or exit under way hold `keepsake` until it ends. "
               "False if none is.");
    module.def("_drop_marks", &drop_marks, "run"_a, "let_go"_a = false,
               "Lets the marks of the run's starts and exits count no longer. With `let_go`, what "
               "they hold is released at once.");
    module.def("_forget_marks", &Marks::forget, "Forgets every mark, in a forked child.");
    module.def("_end_by_signal_at_last", &end_by_signal_at_last, "signum"_a,
               "Has the process end by the signal once the interpreter has ended, unless it ends "
               "before.");
    module.def("_wake_the_main_thread_by", &wake_the_main_thread_by, "signum"_a, "on_main"_a,
               "Has the signal wake the main thread when another thread takes it. Called once its "
               "handler has been set from Python; `on_main`: on the main thread.");
    module.def("_signals_settled", &signals_settled, "signals"_a, "ours"_a,
               "Whether claiming the signals, with the main thread woken for those whose handler "
               "is `ours`, would change nothing now.");
    module.def("_claim_signals_on_the_main_thread", &claim_signals_on_the_main_thread, "claim"_a,
               "Has the main thread call `claim` as it next runs Python.");
    module.def("_waiting_for_the_end", &waiting_for_the_end, "on"_a,
               "Counts this thread among those that wait for the end of the process, or no "
               "longer.");
    module.def("_nap_waiting_for_the_end", &nap_waiting_for_the_end, "seconds"_a,
               "Sleeps without the GIL as a thread that waits for the end; once the exit handlers "
               "have all run, until the process ends. Never on the main thread.");
    module.def(
        "_announce_marks", [](bool on) { Marks::announcing = on; }, "on"_a,
        "Whether each new mark is announced to the finalizer's `under_way`.");
}

}  // namespace tarvon
