#include "host/module.h"

#include "host/error.h"

namespace tarvon {
namespace {

// Never released. The interpreter empties both at shutdown, after which a late call raises.
PyObject* home_namespace = nullptr;
PyObject* loaded_modules = nullptr;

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

Object import_from(const Text& module, const Text& name) {
    // The import machinery costs more than most operations, so look in sys.modules first. A module
    // that another thread is still loading may lack the name; importing it waits for that thread.
    if (PyObject* const loaded = find(loaded_modules, module)) {
        if (PyObject* const found = find_in_module(loaded, name)) return Object::borrow(found);
    }
    const Object imported = import_module(module);
    if (imported.has_attr(name)) return imported.attr(name);
    raise_error(PyExc_ImportError,
                concat("cannot import name '"_k, name, "' from '"_k, module, "'"_k));
}

}  // namespace tarvon
