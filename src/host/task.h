// C++ coroutines, so that a sequence with a blocking and an awaitable form is written once.
//
// In the blocking form every `co_await` is ready at once and `run_blocking` returns the result. In
// the awaitable form a Python-facing object (host/resumable.h) drives the same body.
//
// A task starts only when it is awaited, so it takes objects by value. g++ 12 mishandles braced
// lists inside a `co_await` expression: name such values on the line before.
#pragma once

#include <coroutine>

#include "host/error.h"

namespace tarvon {

enum class Form { blocking, awaitable };

/// Where a chain of tasks has stopped, and what crosses between it and its driver.
struct Suspension {
    std::coroutine_handle<> point;
    bool awaiting = false;  // whether `value` is an awaitable to run, not a value to yield
    Object value;           // on the way back in, the result
    Failure failure;        // on the way back in, what was raised instead
};

struct Promise {
    struct ReturnToCaller : std::suspend_always {
        template <class Derived>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Derived> self) const noexcept {
            return self.promise().caller;
        }
    };

    std::suspend_always initial_suspend() const noexcept { return {}; }
    ReturnToCaller final_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { thrown = std::current_exception(); }

    std::coroutine_handle<> caller = std::noop_coroutine();
    Suspension* suspension = nullptr;
    std::exception_ptr thrown;
    Object result;
};

/// Owns a coroutine, whatever it returns. Awaiting it runs it.
class [[nodiscard]] Routine {
public:
    Routine(std::coroutine_handle<> frame, Promise& promise) : frame_(frame), promise_(&promise) {}
    Routine(Routine&& other) noexcept
        : frame_(std::exchange(other.frame_, {})), promise_(other.promise_) {}
    Routine& operator=(Routine&&) = delete;
    ~Routine() {
        if (frame_) frame_.destroy();
    }

    /// Makes `suspension` the place where this routine, and those it awaits, stop.
    void attach(Suspension& suspension) const {
        promise_->suspension = &suspension;
        suspension.point = frame_;
    }

    bool done() const noexcept { return frame_.done(); }

    /// What the finished routine returned; throws what it threw.
    Object result() const {
        if (promise_->thrown) std::rethrow_exception(promise_->thrown);
        return promise_->result;
    }

    bool await_ready() const noexcept { return false; }
    template <class Derived>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Derived> caller) const noexcept {
        promise_->caller = caller;
        promise_->suspension = caller.promise().suspension;
        return frame_;
    }
    Object await_resume() const { return result(); }

private:
    std::coroutine_handle<> frame_;
    Promise* promise_;
};

template <class Result>
struct Returning;

template <>
struct Returning<void> : Promise {
    void return_void() const noexcept {}
};

template <>
struct Returning<Object> : Promise {
    void return_value(Object value) noexcept { result = std::move(value); }
};

/// The return type of a coroutine. `Result` is `void` or `Object`.
template <class Result>
struct [[nodiscard]] Task : Routine {
    using Routine::Routine;

    struct promise_type : Returning<Result> {
        Task get_return_object() {
            return {std::coroutine_handle<promise_type>::from_promise(*this), *this};
        }
    };
};

/// Runs a task that was made in the blocking form.
inline Object run_blocking(const Routine& routine) {
    Suspension suspension;
    routine.attach(suspension);
    suspension.point.resume();
    if (!routine.done()) raise_error(PyExc_SystemError, "a blocking operation was suspended"_k);
    return routine.result();
}

/// `co_await Attempt(task)` is `attempt` for a task: it gives the ordinary error that ended it.
class Attempt : public Routine {
public:
    explicit Attempt(Routine&& routine) : Routine(std::move(routine)) {}

    [[nodiscard]] Failure await_resume() const {
        return attempt([&] { result(); });
    }
};

/// What a Python function returned when called in a given form. Awaiting it gives the answer:
/// the value itself in the blocking form, the outcome of awaiting it in the other.
class [[nodiscard]] Reply {
public:
    Reply(Form form, Object returned) : form_(form), returned_(std::move(returned)) {}

    /// The answer to a call in the blocking form, for a caller that is not a task.
    Object now() && { return std::move(returned_); }

    bool await_ready() const noexcept { return form_ == Form::blocking; }

    template <class Derived>
    void await_suspend(std::coroutine_handle<Derived> point) noexcept {
        suspension_ = point.promise().suspension;
        *suspension_ = {
            .point = point, .awaiting = true, .value = std::move(returned_), .failure = {}};
    }

    Object await_resume() {
        if (suspension_ == nullptr) return std::move(returned_);
        if (const Failure failure = std::exchange(suspension_->failure, {})) throw Error(*failure);
        return std::exchange(suspension_->value, {});
    }

private:
    Form form_;
    Object returned_;
    Suspension* suspension_ = nullptr;
};

/// `co_await WithBlock()` is the `yield` of a scope: the caller's `with` block runs here. It gives
/// whatever the block raised, interrupts included, for the scope to throw once it has cleaned up.
class WithBlock : public std::suspend_always {
public:
    template <class Derived>
    void await_suspend(std::coroutine_handle<Derived> point) noexcept {
        suspension_ = point.promise().suspension;
        *suspension_ = {.point = point, .awaiting = false, .value = {}, .failure = {}};
    }

    [[nodiscard]] Failure await_resume() const { return std::exchange(suspension_->failure, {}); }

private:
    Suspension* suspension_ = nullptr;
};

}  // namespace tarvon
