// Counters, amounts and flags as C++ values, with the rules by which Python values become them.
#pragma once

#include <compare>
#include <cstdint>

#include "host/object.h"

namespace tarvon {

/// Whether `object` is a real number other than an `int` or a `float`: a `Decimal`, or anything
/// registered as a `numbers.Real`. What an object converts to does not count, so text, addresses
/// and identifiers are not numbers. An interrupt raised by the check stays pending; the result is
/// false.
bool is_other_real(PyObject* object) noexcept;

/// Any real number, left as it came: an `int` (`bool` too), a `float` or another real number.
class Number : public Object {
public:
    static constexpr char type_name[] = "float";
    static bool accepts(PyObject* object) {
        return PyLong_Check(object) || PyFloat_Check(object) || is_other_real(object);
    }
    static Number from(Object object) { return Number(std::move(object)); }

private:
    explicit Number(Object object) : Object(std::move(object)) {}
};

/// A whole number. Takes any real number, as `Number` does, and cuts it toward zero. One that does
/// not fit in 64 bits, given or summed, raises `OverflowError`.
class Whole {
public:
    static constexpr char type_name[] = "int";
    static bool accepts(PyObject* object) { return Number::accepts(object); }
    static Whole from(const Object& number);

    /// Cuts toward zero.
    static Whole truncate(double value);

    /// The nearest whole number, ties to even.
    static Whole nearest(const Object& number);

    constexpr Whole() = default;
    template <std::integral Integer>
    constexpr Whole(Integer value) : value_(static_cast<std::int64_t>(value)) {}

    operator Object() const { return value_; }
    std::int64_t value() const { return value_; }

    friend auto operator<=>(Whole, Whole) = default;
    friend Whole operator+(Whole left, Whole right);
    Whole& operator+=(Whole other) { return *this = *this + other; }

private:
    std::int64_t value_ = 0;
};

/// A float. Takes any real number.
struct Real {
    static constexpr char type_name[] = "float";
    static bool accepts(PyObject* object) { return Number::accepts(object); }
    static Real from(const Object& number);

    constexpr Real(double number = 0.0) : value(number) {}
    operator double() const { return value; }
    operator Object() const { return value; }

    double value;
};

/// A boolean. Takes any value, by its truth.
struct Flag {
    static constexpr char type_name[] = "bool";
    static bool accepts(PyObject* /*any*/) { return true; }
    static Flag from(const Object& object) { return static_cast<bool>(object); }

    constexpr Flag(bool flag = false) : value(flag) {}
    operator bool() const { return value; }
    operator Object() const { return value; }

    bool value;
};

/// A flag that takes True and False only.
struct Boolean : Flag {
    static bool accepts(PyObject* object) { return PyBool_Check(object); }
    static Boolean from(const Object& object) { return {Flag::from(object)}; }
};

/// Python's `round(value, digits)`: from the exact value of the float, ties to even.
double round_to(double value, int digits);

/// Python's `float(value)`, which also parses text.
double to_float(const Object& value);

/// Python's `left + right`.
Object add(const Object& left, const Object& right);

/// Python's `left / right`, which for integers is exact beyond a float's 53 bits.
Object divide(const Object& left, const Object& right);

/// An integer of any size, held to the range of an index.
Py_ssize_t clamp_to_index(const Object& integer);

}  // namespace tarvon
