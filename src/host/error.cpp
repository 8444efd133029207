#include "host/error.h"

namespace tarvon {
namespace {

constexpr int deepest_walk = 2000;
thread_local constinit int walk_depth = 0;

}  // namespace

void throw_pending() { throw Error::fetch(); }

Error Error::fetch() {
    if (PyErr_Occurred() == nullptr) {
        python(PyErr_SetString, PyExc_SystemError, +"a call failed without raising");
    }
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    python(PyErr_NormalizeException, &type, &value, &traceback);
    Object::steal(type);
    if (traceback != nullptr) python(PyException_SetTraceback, value, Object::steal(traceback));
    return Error(Object::steal(value));
}

void Error::restore() const {
    python(PyErr_Restore, exception_.type().release(), Py_NewRef(exception_.ptr()),
           PyException_GetTraceback(exception_.ptr()));
}

bool Error::is(PyObject* type) const noexcept {
    return PyErr_GivenExceptionMatches(exception_.ptr(), type) != 0;
}

void raise_error(const Object& exception) {
    python(PyErr_SetObject, exception.type(), exception);
    throw_pending();
}

void raise_error(PyObject* type, const Text& message) {
    python(PyErr_SetObject, type, message);
    throw_pending();
}

bool derives_from(const Object& type, const Object& base) noexcept {
    return PyExceptionClass_Check(type.ptr()) &&
           PyErr_GivenExceptionMatches(type.ptr(), base.ptr()) != 0;
}

Text describe(const Object& value) {
    Text text;
    if (attempt([&] { text = Text::of(value); })) {
        return concat("<unprintable "_k, value.class_name(), ">"_k);
    }
    return text;
}

Descent::Descent() {
    if (walk_depth >= deepest_walk) {
        raise_error(PyExc_RecursionError, "maximum recursion depth exceeded in a payload"_k);
    }
    if (python(Py_EnterRecursiveCall, +" in a payload") != 0) throw_pending();
    ++walk_depth;
}

Descent::~Descent() {
    --walk_depth;
    Py_LeaveRecursiveCall();
}

}  // namespace tarvon
