// Hands a task to Python: as a coroutine for `await`, or as a scope for `with`.
#pragma once

#include "host/binding.h"
#include "host/module.h"
#include "host/task.h"

namespace tarvon {

using Awaitable = Annotated<"collections.abc.Coroutine[typing.Any, typing.Any, None]">;
using NeverSuppresses = Annotated<"typing.Literal[False]">;  // what an `__exit__` returns
using Scope = Annotated<"contextlib._GeneratorContextManager[None]">;

/// Creates the Python type behind the two functions below. Called at load.
void create_resumable_type();

/// A coroutine object that runs `routine` when awaited. It keeps `owner`, which the routine may
/// refer to, alive until then.
Object make_coroutine(const Text& name, const Object& owner, Routine routine);

/// The same as a generator, for a routine that stops once at `WithBlock`.
Object make_generator(const Text& name, const Object& owner, Routine routine);

/// Applies `contextlib.contextmanager` to a C++ function that returns `make_generator(...)`.
template <class Function>
Object scope_factory(Function function) {
    // The partial hides a `__qualname__` of None, which contextmanager would fail to copy.
    const Object start = import_from("functools"_k, "partial"_k)(adopt(nb::cpp_function(function)));
    return global("contextmanager"_k)(start);
}

}  // namespace tarvon
