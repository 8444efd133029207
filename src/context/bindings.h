// The Python class that every operation is bound to, and this folder's part in building it.
#pragma once

#include "context/context.h"
#include "host/resumable.h"

namespace tarvon {

using Module = nb::module_;
using ContextClass = nb::class_<TarvonContext>;

/// Gives a task of `run`, made in the awaitable form, to Python.
inline Object coroutine_of(const TarvonContext& run, const Text& operation, Routine task) {
    return make_coroutine("TarvonContext."_k + operation, run.self(), std::move(task));
}

ContextClass bind_context_class(Module& module);
void bind_construction(Module& module, ContextClass& context);
void bind_lineage(ContextClass& context);
void bind_scopes(Module& module);
void bind_spawn_variables(ContextClass& context);

}  // namespace tarvon
