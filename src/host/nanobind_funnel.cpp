// nanobind's own way into the funnel. It allocates and releases objects inside noexcept functions,
// and either can run a `__del__`; a daemon thread ended there would abort the process. So the build
// renames those calls in nanobind's sources, and in those alone, to the functions below.

#include "host/funnel.h"

extern "C" {

PyObject* funnelled_PyType_GenericAlloc(PyTypeObject* type, Py_ssize_t items) {
    return tarvon::funnel(PyType_GenericAlloc, type, items);
}

PyObject* funnelled_PyTuple_New(Py_ssize_t size) { return tarvon::funnel(PyTuple_New, size); }

PyObject* funnelled_PyDict_New() { return tarvon::funnel(PyDict_New); }

void funnelled_Py_Dealloc(PyObject* object) { tarvon::funnel(_Py_Dealloc, object); }

}  // extern "C"
