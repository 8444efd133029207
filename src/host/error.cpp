/*
 * Carries exceptions between the interpreter's pending state and C++ throws, and bounds recursive
 * walks. The raise_error functions set a pending exception, which throw_pending takes back out
 * through Error::fetch, so the thrown Error owns it and the interpreter no longer has it pending.
 * Error::restore goes the other way.
 */
#include "host/error.h"

#include <pthread.h>

#include <cstdint>

namespace tarvon {
namespace {

constexpr int deepest_walk = 2000;
constexpr int shallow_walk = 16;  // not worth a look at the stack
thread_local constinit int walk_depth = 0;

struct Stack {
    std::uintptr_t bottom = 0;
    std::size_t size = 0;  // 0 where the platform does not tell
};

Stack this_threads_stack() {
    Stack stack;
#ifdef __linux__
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return stack;
    void* bottom = nullptr;
    pthread_attr_getstack(&attributes, &bottom, &stack.size);
    pthread_attr_destroy(&attributes);
    stack.bottom = reinterpret_cast<std::uintptr_t>(bottom);
#endif
    return stack;
}

/// The last quarter is left for the Python code that a walk calls, and for unwinding.
bool stack_is_low() {
    thread_local const Stack stack = this_threads_stack();
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // The stack grows downwards, so the difference is what remains: of 8 MiB, less than 2 MiB
    // counts as low. With an unknown size of 0 the unsigned comparison is never true, and only the
    // depth limits apply.
    return here - stack.bottom < stack.size / 4;
}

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
    // Released at once, since the normalized value carries its own type.
    Object::steal(type);
    if (traceback != nullptr) python(PyException_SetTraceback, value, Object::steal(traceback));
    return Error(Object::steal(value));
}

void Error::restore() const {
    // PyErr_Restore steals all three references, so each is a new one, and the traceback may be
    // null. The Error keeps its own and stays usable.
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
    if (walk_depth >= deepest_walk || (walk_depth > shallow_walk && stack_is_low())) {
        raise_error(PyExc_RecursionError, "maximum recursion depth exceeded in a payload"_k);
    }
    if (python(Py_EnterRecursiveCall, +" in a payload") != 0) throw_pending();
    // Counted last: when the constructor throws, the destructor does not run, so nothing would
    // undo an earlier increment.
    ++walk_depth;
}

Descent::~Descent() {
    --walk_depth;
    Py_LeaveRecursiveCall();
}

}  // namespace tarvon
