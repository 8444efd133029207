// The one way into the interpreter. Every C API call that can run Python code goes through here.
//
// At shutdown CPython ends a daemon thread with pthread_exit() the moment it asks for the GIL.
// That unwinds the stack, and our destructors would then release references without the GIL. The
// funnel is the first of our frames such an unwind meets, and it goes no further.
#pragma once

#include <Python.h>

#include <type_traits>

namespace tarvon {

/// Puts the calling thread to sleep until the process ends.
[[noreturn]] void park_thread() noexcept;

/// Calls `api`. Never inlined: inside a noexcept caller the guard could be compiled away.
template <class Result, class... Parameters>
[[gnu::noinline]] Result funnel(Result (*api)(Parameters...),
                                std::type_identity_t<Parameters>... arguments) {
    struct Guard {
        bool returned = false;
        ~Guard() {
            if (!returned) park_thread();
        }
    } guard;

    if constexpr (std::is_void_v<Result>) {
        api(arguments...);
        guard.returned = true;
    } else {
        Result result = api(arguments...);
        guard.returned = true;
        return result;
    }
}

/// Lets other threads run while `wait` blocks. `wait` must not touch Python objects.
template <class Wait>
void without_gil(const Wait& wait) {
    static_assert(std::is_nothrow_invocable_v<Wait>);
    PyThreadState* const state = PyEval_SaveThread();
    wait();
    funnel(PyEval_RestoreThread, state);
}

}  // namespace tarvon
