#include "host/json.h"

#include "host/error.h"

namespace tarvon {
namespace {

/// The interpreter refuses to write an integer of very many digits.
bool is_printable(const Object& integer) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    return overflow == 0 || !attempt([&] { python_object(PyLong_Type.tp_repr, integer); });
}

}  // namespace

bool is_json_scalar(const Object& value) {
    if (value.is_none() || PyUnicode_Check(value.ptr())) return true;
    if (PyLong_Check(value.ptr())) return is_printable(value);
    return PyFloat_Check(value.ptr());
}

}  // namespace tarvon
