// The module's own namespace, and other modules, by name at the moment of the call. Whatever is
// reached this way can be replaced at run time, as it could in a module written in Python.
#pragma once

#include "host/text.h"

namespace tarvon {

/// Makes `module` the one that `global` reads. The first thing done at load.
void set_home_module(const Object& module);

/// A name in the module's namespace.
Object global(const Text& name);
void set_global(const Text& name, const Object& value);

/// Python's `module.name`, for a module in the namespace. Quicker than `attr` for a real module.
Object global(const Text& module, const Text& name);

/// Python's `import module`.
Object import_module(const Text& module);

/// Python's `from module import name`. A module of the package's that was loaded when
/// `remember_loaded_modules` was called, or that it has loaded since, it still finds once it is
/// gone from `sys.modules`, as the interpreter's end lets go of them all.
Object import_from(const Text& module, const Text& name);
void remember_loaded_modules();

/// A built-in, as it is now.
inline Object builtin(const Text& name) { return import_from("builtins"_k, name); }

}  // namespace tarvon
