/*
 * Carries out Object's operations through the Python C API, turning failures into thrown errors.
 * Calls lay their arguments out in a fixed array for vectorcall, positional ones first and keyword
 * values behind them. A per-thread deferral lets an object's last reference be put aside while a
 * DeferredReleases is alive, so that its finalizer runs only after the outermost one ends.
 */
#include "host/object.h"

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "host/error.h"
#include "host/text.h"

namespace tarvon {
namespace {

// `depth` counts the DeferredReleases now alive on this thread. `objects` stays null until
// something is put off, and each entry owns one reference.
struct Deferral {
    int depth;
    std::vector<PyObject*>* objects;  // a plain pointer, so that thread exit has nothing to run
};
thread_local constinit Deferral deferral{};

/// The arguments of a vectorcall, with the spare slot in front that lets a bound method add `self`.
class ArgumentVector {
public:
    // Slot 0 stays spare, so three arguments fill slots 1 to 3. A sixteenth makes `at` throw. The
    // pointers are borrowed: the argument objects must outlive the call.
    void push(const Object& argument) { slots_.at(++count_) = argument.ptr(); }
    PyObject* const* data() const { return &slots_[1]; }

private:
    std::array<PyObject*, 16> slots_;
    std::size_t count_ = 0;
};

/// The names of a vectorcall's keywords. Their values are pushed after the positional arguments.
class KeywordNames {
public:
    KeywordNames(ArgumentVector& arguments, std::span<const Field> keywords) {
        if (keywords.empty()) return;
        names_ = python_object(PyTuple_New, std::ssize(keywords));
        Py_ssize_t index = 0;
        for (const Field& keyword : keywords) {
            // The tuple takes over a reference, hence the new one. Name and value go in together,
            // as vectorcall matches them by position.
            PyTuple_SET_ITEM(names_->ptr(), index++, Py_NewRef(keyword.key.ptr()));
            arguments.push(keyword.value);
        }
    }

    /// Null for none.
    PyObject* ptr() const noexcept { return names_ ? names_->ptr() : nullptr; }

private:
    std::optional<Object> names_;
};

/// Null, with no exception pending, when the attribute does not exist.
PyObject* optional_attr(const Object& object, const Text& name) {
    PyObject* found = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    checked(python(PyObject_GetOptionalAttr, object, name, &found));
#else
    checked(python(_PyObject_LookupAttr, object, name, &found));
#endif
    return found;
}

}  // namespace

DeferredReleases::DeferredReleases() noexcept { ++deferral.depth; }

DeferredReleases::~DeferredReleases() {
    if (--deferral.depth > 0 || deferral.objects == nullptr) return;
    // The list is detached before anything is released, because a finalizer may defer releases of
    // its own. Those start a fresh list instead of growing the one being walked.
    const std::unique_ptr<std::vector<PyObject*>> objects(std::exchange(deferral.objects, nullptr));
    for (PyObject* object : *objects) funnel(Py_DecRef, object);
}

void Object::release_last(PyObject* object) noexcept {
    // Exact strings, integers and floats run no Python code when they die, so they need not wait.
    const bool inert =
        PyUnicode_CheckExact(object) || PyLong_CheckExact(object) || PyFloat_CheckExact(object);
    if (inert || deferral.depth == 0) return funnel(Py_DecRef, object);
    try {
        if (deferral.objects == nullptr) deferral.objects = new std::vector<PyObject*>;
        deferral.objects->push_back(object);
    } catch (const std::bad_alloc&) {
        // With no memory to note the object, it is released at once rather than leaked.
        funnel(Py_DecRef, object);
    }
}

void throw_wrong_type(const char* expected, const Object& value) {
    raise_error(PyExc_TypeError,
                concat("expected "_k, Text(expected), ", got "_k, value.class_name()));
}

bool Object::test_truth() const { return checked(python(PyObject_IsTrue, *this)) != 0; }

bool Object::is_instance(const Object& type) const {
    return checked(python(PyObject_IsInstance, *this, type)) != 0;
}

bool Object::equals(const Object& other) const {
    // Identical objects count as equal without `__eq__` being asked, so a NaN equals itself here.
    return checked(python(PyObject_RichCompareBool, *this, other, Py_EQ)) != 0;
}

Object Object::type() const noexcept { return borrow(reinterpret_cast<PyObject*>(Py_TYPE(ptr_))); }

Text Object::name_as_type() const {
    if (!PyType_Check(ptr_)) return Text::of(attr("__name__"_k));
    // A metaclass may make `__name__` fail: the name that the type was made with stands in.
    const char* const made_as = reinterpret_cast<PyTypeObject*>(ptr_)->tp_name;
    // The stored name may carry its module: "package.module.Thing" gives "Thing", and a name
    // without a dot is used whole.
    const char* const dot = std::strrchr(made_as, '.');
    return best_effort<Text>([&] { return Text::of(attr("__name__"_k)); },
                             Text(std::string_view(dot == nullptr ? made_as : dot + 1)));
}

Text Object::class_name() const { return type().name_as_type(); }

Object Object::attr(const Text& name) const { return python_object(PyObject_GetAttr, *this, name); }

Object Object::attr(const Text& name, const Object& fallback) const {
    // Only a missing attribute yields the fallback; an error raised while looking it up is thrown.
    PyObject* const found = optional_attr(*this, name);
    return found == nullptr ? fallback : steal(found);
}

bool Object::has_attr(const Text& name) const {
    PyObject* const found = optional_attr(*this, name);
    // The lookup returned a new reference, which this temporary takes over and drops.
    if (found != nullptr) steal(found);
    return found != nullptr;
}

void Object::set_attr(const Text& name, const Object& value) const {
    checked(python(PyObject_SetAttr, *this, name, value));
}

Object Object::get(const Object& key, const Object& fallback) const {
    if (!PyDict_Check(ptr_)) return method("get"_k, key, fallback);
    // Comparing keys can run Python code that drops the caller's last reference to the dict, so
    // this one keeps it alive until the value has its own.
    const Object self = *this;  // the value is only borrowed from it
    if (PyObject* const found = python(PyDict_GetItemWithError, self.ptr_, key))
        return borrow(found);
    // Null stands for an absent key as well as for a failure, such as an unhashable key.
    if (PyErr_Occurred() != nullptr) throw_pending();
    return fallback;
}

Object Object::item(const Object& key) const { return python_object(PyObject_GetItem, *this, key); }

void Object::set_item(const Object& key, const Object& value) const {
    checked(python(PyObject_SetItem, *this, key, value));
}

Object Object::call_with(std::span<const Object> positional,
                         std::span<const Field> keywords) const {
    // Holds the callable through the call, which may replace whatever else referred to it.
    const Object callable = *this;
    ArgumentVector arguments;
    for (const Object& argument : positional) arguments.push(argument);
    const KeywordNames names(arguments, keywords);
    // The count covers positional arguments only. With two of them and one keyword it is 2, the
    // keyword's value sits in slot 3, and the names tuple tells the callee to read it. The flag
    // lets the callee overwrite slot 0 for the length of the call.
    return python_object(PyObject_Vectorcall, callable, arguments.data(),
                         positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr());
}

// The first element is the object whose method is called, so the span must not be empty, and the
// count passed on includes it.
Object Object::call_method(const Text& name, std::span<const Object> self_and_arguments,
                           std::span<const Field> keywords) {
    ArgumentVector arguments;
    for (const Object& argument : self_and_arguments) arguments.push(argument);
    const KeywordNames names(arguments, keywords);
    return python_object(PyObject_VectorcallMethod, name, arguments.data(),
                         self_and_arguments.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr());
}

}  // namespace tarvon
