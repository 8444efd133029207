/*
 * Converts Python numbers to 64-bit integers and doubles, and throws when a value cannot be
 * represented. Python's own conversions do the hard cases, and each result is then tested for the
 * API's error signal.
 */
#include "host/numbers.h"

#include "host/error.h"

namespace tarvon {
namespace {

[[noreturn]] void throw_overflow() {
    raise_error(PyExc_OverflowError, "whole number does not fit in 64 bits"_k);
}

/// Whether `object` is an instance of `module.name`. Nothing can be one before the module is
/// loaded, so this imports nothing.
bool is_instance_of_loaded(const Object& object, const Text& module, const Text& name) {
    // Null means either that the module is not loaded or that the lookup failed, and only the
    // second leaves an exception pending.
    PyObject* const found = funnel(PyImport_GetModule, module.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred() != nullptr) throw_pending();
        return false;
    }
    return object.is_instance(Object::steal(found).attr(name));
}

}  // namespace

bool is_other_real(PyObject* object) noexcept {
    if (PyUnicode_Check(object) || PyComplex_Check(object)) return false;
    try {
        const Object given = Object::borrow(object);
        return is_instance_of_loaded(given, "decimal"_k, "Decimal"_k) ||
               is_instance_of_loaded(given, "numbers"_k, "Real"_k);
    } catch (const Error& error) {
        // Ordinary exceptions count as a no. Others, such as KeyboardInterrupt, are put back as
        // pending because nothing may be thrown from here.
        if (!error.is(PyExc_Exception)) error.restore();
        return false;
    }
}

Whole Whole::from(const Object& number) {
    const Object integer =
        PyLong_Check(number.ptr()) ? number : python_object(PyNumber_Long, number);
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (overflow != 0) throw_overflow();
    return value;
}

// Inside the bounds the cast is defined, since 1e18 is below 2^63: -2.9 gives -2. NaN fails both
// comparisons and goes with the large values to `from`, where Python raises.
Whole Whole::truncate(double value) {
    constexpr double safe = 1e18;
    return value > -safe && value < safe ? Whole(static_cast<std::int64_t>(value)) : from(value);
}

Whole Whole::nearest(const Object& number) {
    // An integer skips the double, which would lose digits beyond 2^53. Otherwise 2.5 gives 2 and
    // 3.5 gives 4.
    if (PyLong_Check(number.ptr())) return from(number);
    return from(Object(Real::from(number).value).method("__round__"_k));
}

Whole operator+(Whole left, Whole right) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(left.value_, right.value_, &sum)) throw_overflow();
    return sum;
}

Real Real::from(const Object& number) {
    // -1.0 is both a valid result and the error signal, so the pending exception decides.
    const double value = python(PyFloat_AsDouble, number);
    if (value == -1.0 && PyErr_Occurred() != nullptr) throw_pending();
    return value;
}

double round_to(double value, int digits) {
    return Real::from(Object(value).method("__round__"_k, digits));
}

double to_float(const Object& value) { return Real::from(python_object(PyNumber_Float, value)); }

Object add(const Object& left, const Object& right) {
    return python_object(PyNumber_Add, left, right);
}

Object divide(const Object& left, const Object& right) {
    return python_object(PyNumber_TrueDivide, left, right);
}

Py_ssize_t clamp_to_index(const Object& integer) {
    // With no exception type given, Python clips instead of raising: 10**30 becomes
    // PY_SSIZE_T_MAX.
    const Py_ssize_t value = python(PyNumber_AsSsize_t, integer, nullptr);
    if (value == -1 && PyErr_Occurred() != nullptr) throw_pending();
    return value;
}

}  // namespace tarvon
