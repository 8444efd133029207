#include "host/module.h"

#include "host/error.h"
#include "host/runtime.h"

namespace tarvon {
namespace {

// Never released. The interpreter empties both at shutdown.
PyObject* home_namespace = nullptr;
PyObject* loaded_modules = nullptr;
// The package's modules that were loaded with the extension, and those that `import_from` has
// loaded since, by name: the interpreter empties `sys.modules` before its last collection, whose
// finalizers may still open runs and record into them. Only the package's: holding another module
// would keep it, and what it holds, for the end to clear instead of letting go of them.
PyObject* found_modules = nullptr;

bool of_the_package(PyObject* name) {
    return PyUnicode_Check(name) &&
           PyUnicode_Tailmatch(name, "tarvon_observe."_k.ptr(), 0, PY_SSIZE_T_MAX, -1) == 1;
}

PyObject* find(PyObject* dictionary, const Text& name) {
    PyObject* const found = funnel(PyDict_GetItemWithError, dictionary, name.ptr());
    if (found == nullptr && PyErr_Occurred() != nullptr) throw_pending();
    return found;
}

PyObject* find_in_module(PyObject* module, const Text& name) {
    return PyModule_CheckExact(module) ? find(PyModule_GetDict(module), name) : nullptr;
}

}  // namespace

void set_home_module(const Object& module) {
    home_namespace = PyModule_GetDict(Py_NewRef(module.ptr()));
    loaded_modules = Py_NewRef(PyImport_GetModuleDict());
    found_modules = python_object(PyDict_New).release();
}

Object global(const Text& name) {
    if (PyObject* const found = find(home_namespace, name)) return Object::borrow(found);
    raise_error(PyExc_NameError, concat("name '"_k, name, "' is not defined"_k));
}

Object global(const Text& module, const Text& name) {
    const Object holder = global(module);
    PyObject* const found = find_in_module(holder.ptr(), name);
    return found != nullptr ? Object::borrow(found) : holder.attr(name);
}

void set_global(const Text& name, const Object& value) {
    checked(python(PyDict_SetItem, home_namespace, name, value));
}

Object import_module(const Text& module) { return python_object(PyImport_Import, module); }

void remember_loaded_modules() {
    PyObject* name = nullptr;
    PyObject* module = nullptr;
    for (Py_ssize_t position = 0; PyDict_Next(loaded_modules, &position, &name, &module);) {
        if (PyModule_CheckExact(module) && of_the_package(name)) {
            checked(python(PyDict_SetItem, found_modules, name, module));
        }
    }
}

Object import_from(const Text& module, const Text& name) {
    // The import machinery costs more than most operations, so look in sys.modules first. A module
    // that another thread is still loading may lack the name; importing it waits for that thread.
    PyObject* loaded = find(loaded_modules, module);
    if (loaded == nullptr || (loaded == Py_None && interpreter_is_ending())) {
        loaded = find(found_modules, module);  // the end lets go of them before its collection
    }
    if (loaded != nullptr) {
        if (PyObject* const found = find_in_module(loaded, name)) return Object::borrow(found);
    }
    const Object imported = import_module(module);
    if (PyModule_CheckExact(imported.ptr()) && of_the_package(module.ptr())) {
        checked(python(PyDict_SetItem, found_modules, module, imported));
    }
    if (imported.has_attr(name)) return imported.attr(name);
    raise_error(PyExc_ImportError,
                concat("cannot import name '"_k, name, "' from '"_k, module, "'"_k));
}

}  // namespace tarvon
