// A Python exception in flight through C++, and the guards that stop one.
//
// Guards stop ordinary errors only (Python's `Exception`): an interrupt, an exit request or a
// cancellation passes through all of them.
#pragma once

#include <exception>
#include <optional>
#include <tuple>

#include "host/text.h"

namespace tarvon {

/// An exception object, as an argument.
class Exception : public Object {
public:
    static constexpr char type_name[] = "BaseException";
    static bool accepts(PyObject* object) { return PyExceptionInstance_Check(object); }
    static Exception from(Object object) { return Exception(std::move(object)); }

private:
    explicit Exception(Object object) : Object(std::move(object)) {}
};

class Error final : public std::exception {
public:
    explicit Error(Object exception) noexcept : exception_(std::move(exception)) {}

    /// Takes the interpreter's pending exception.
    static Error fetch();

    /// Makes this the interpreter's pending exception again.
    void restore() const;

    const Object& exception() const noexcept { return exception_; }
    bool is(PyObject* type) const noexcept;
    const char* what() const noexcept override { return "Python exception"; }

private:
    Object exception_;
};

/// The error that a guard stopped, if any.
using Failure = std::optional<Error>;

[[noreturn]] void raise_error(const Object& exception);
[[noreturn]] void raise_error(PyObject* type, const Text& message);

/// Whether `type` is the exception class `base` or derives from it. False for None.
bool derives_from(const Object& type, const Object& base) noexcept;

/// The text form of a value, or a stand-in when its `__str__` raises.
Text describe(const Object& value);

/// Runs `body`, and returns the ordinary error that ended it.
template <class Body>
[[nodiscard]] Failure attempt(const Body& body) {
    try {
        body();
        return std::nullopt;
    } catch (const Error& error) {
        if (!error.is(PyExc_Exception)) throw;
        return error;
    }
}

/// Runs `body`, and drops an ordinary error without a trace.
template <class Body>
void best_effort(const Body& body) {
    std::ignore = attempt(body);
}

/// What `body` returns, or `fallback` after an ordinary error.
template <class Value = Object, class Body>
Value best_effort(const Body& body, std::type_identity_t<Value> fallback) {
    best_effort([&] { fallback = body(); });
    return fallback;
}

/// Python's `try: body() finally: cleanup()`.
template <class Body, class Cleanup>
void try_finally(const Body& body, const Cleanup& cleanup) {
    std::exception_ptr thrown;
    try {
        body();
    } catch (...) {
        thrown = std::current_exception();
    }
    cleanup();
    if (thrown) std::rethrow_exception(thrown);
}

/// One level of a recursive walk. Raises `RecursionError` at Python's recursion limit, and before
/// the native stack runs out however high that limit is set.
class Descent {
public:
    Descent();
    ~Descent();
    Descent(const Descent&) = delete;
    Descent& operator=(const Descent&) = delete;
};

}  // namespace tarvon
