/*
 * Wraps CPython's container calls in C++ references. Dropping the last reference to an object can
 * run Python code, which may change the very container being worked on, so Dict::set and
 * List::assign hold what they displace until the write is done. Dict also has to tell plain
 * dictionaries from subclasses, whose overrides the direct C calls bypass.
 */
#include "host/containers.h"

#include <unordered_set>

namespace tarvon {

std::vector<Object> elements(const Object& iterable) {
    // A list or tuple comes back as itself, not as a copy, so the span looks into live storage.
    // The reference taken for each item keeps the result apart from later changes.
    const Object sequence = python_object(PySequence_Fast, iterable, +"expected an iterable");
    const std::span items(PySequence_Fast_ITEMS(sequence.ptr()),
                          static_cast<std::size_t>(PySequence_Fast_GET_SIZE(sequence.ptr())));
    std::vector<Object> taken;
    taken.reserve(items.size());
    for (PyObject* item : items) taken.push_back(Object::borrow(item));
    return taken;
}

Dict::Dict() : Object(python_object(PyDict_New)) {}

Dict::Dict(std::span<const Field> fields) : Dict() {
    for (const auto& [key, value] : fields) {
        checked(funnel(PyDict_SetItem, ptr(), key.ptr(), value.ptr()));
    }
}

bool Dict::contains(const Object& key) const {
    // Asks the table directly, past any __contains__ of a subclass. The call gives -1 on an error
    // such as an unhashable key, which the comparison alone would read as true.
    return checked(python(PyDict_Contains, *this, key)) != 0;
}

bool Dict::looked_up_as_a_dict(const Object& value) {
    if (PyDict_CheckExact(value.ptr())) return true;
    if (!PyDict_Check(value.ptr())) return false;
    const Object dict = Object::borrow(reinterpret_cast<PyObject*>(&PyDict_Type));
    // A subclass that does not override the method inherits the very same object, so identity
    // settles it.
    return value.type().attr("__contains__"_k).is(dict.attr("__contains__"_k));
}

std::vector<Field> Dict::entries() const {
    std::vector<Field> taken;
    taken.reserve(static_cast<std::size_t>(size()));
    if (PyDict_CheckExact(ptr())) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        for (Py_ssize_t cursor = 0; PyDict_Next(ptr(), &cursor, &key, &value) != 0;) {
            taken.push_back({borrow(key), borrow(value)});
        }
    } else {
        for (const Object& pair : elements(method("items"_k))) {
            taken.push_back({pair.item(0), pair.item(1)});
        }
    }
    return taken;
}

bool Dict::any_value() const {
    if (!PyDict_CheckExact(ptr())) {
        return std::ranges::any_of(
            entries(), [](const Field& entry) { return static_cast<bool>(entry.value); });
    }
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t cursor = 0; PyDict_Next(ptr(), &cursor, &key, &value) != 0;) {
        if (borrow(value)) return true;  // held, since its truth may run code that changes us
    }
    return false;
}

Dict Dict::copy() const { return Dict(python_object(PyDict_Copy, *this)); }

// The old value is fetched before the write, so the write does not drop its last reference. It is
// let go on return, when the new entry is already in place.
void Dict::set(const Object& key, const Object& value) const {
    const Object displaced = get(key);  // dies by our hand, which a held lock can defer
    set_item(key, value);
}

void Dict::set(Fields fields) const {
    for (const auto& [key, value] : fields) set(key, value);
}

void Dict::set_if_absent(const Object& key, const Object& value) const {
    if (!contains(key)) set_item(key, value);
}

void Dict::set_if_true(const Object& key, const Object& value) const {
    if (value) set(key, value);
}

void Dict::set_unless_none(const Object& key, const Object& value) const {
    if (!value.is_none()) set(key, value);
}

void Dict::update(const Maybe<Dict>& other) const {
    if (other) checked(python(PyDict_Update, *this, other));
}

// The first call fixes the keys and their order, each with None. Callers must pass the same keys
// each time: one left out still appears as None, and a new one is added to that copy alone. For
// a=1, b=None the blank is {a: None, b: None}, and only a is then written.
Dict Mould::cast(Fields fields) {
    if (blank_ == nullptr) {
        const Dict blank;
        for (const Field& field : fields) blank.set(field.key, {});
        blank_ = new Dict(blank);
    }
    Dict made = blank_->copy();
    for (const auto& [key, value] : fields) {
        if (!value.is_none()) checked(funnel(PyDict_SetItem, made.ptr(), key.ptr(), value.ptr()));
    }
    return made;
}

List::List() : Object(python_object(PyList_New, 0)) {}

List::List(std::span<const Object> items) : Object(python_object(PyList_New, std::ssize(items))) {
    Py_ssize_t index = 0;
    // The macro steals a reference and does not release what the slot held, which suits only the
    // null slots of a new list.
    for (const Object& item : items) PyList_SET_ITEM(ptr(), index++, Py_NewRef(item.ptr()));
}

List List::collect(const Object& iterable) {
    return List(python_object(PySequence_List, iterable));
}

Object List::operator[](Py_ssize_t index) const {
    // PyList_GetItem lends its reference and refuses -1 instead of counting from the end.
    // Py_XNewRef passes on the null of a failed lookup.
    return steal(Py_XNewRef(funnel(PyList_GetItem, ptr(), index)));
}

List List::first(Py_ssize_t count) const {
    // Not a slice, which reads the length before it allocates: a collection in between may run
    // code that shortens the list. A splice into an empty list reads the items after the one
    // allocation that can collect, and copies them without running any code.
    List head;
    checked(python(PyList_SetSlice, head, 0, 0, *this));
    // With five items and a count of 2, positions 2 to 4 are cut from head. copy() passes
    // PY_SSIZE_T_MAX, so nothing is.
    if (count < head.size()) checked(python(PyList_SetSlice, head, count, head.size(), nullptr));
    return head;
}

List List::without(const List& unwanted) const {
    if (unwanted.empty()) return copy();
    // Compares addresses, not values: an equal but distinct object stays, and an unwanted one goes
    // at each place it occurs.
    std::unordered_set<const PyObject*> identities;
    identities.reserve(static_cast<std::size_t>(unwanted.size()));
    for (Py_ssize_t index = 0; index < unwanted.size(); ++index) {
        identities.insert(PyList_GET_ITEM(unwanted.ptr(), index));
    }

    // Borrowed: appending runs no code that could change this list.
    List rest;
    for (Py_ssize_t index = 0; index < size(); ++index) {
        PyObject* const item = PyList_GET_ITEM(ptr(), index);
        if (!identities.contains(item)) checked(PyList_Append(rest.ptr(), item));
    }
    return rest;
}

void List::append(const Object& item) const { checked(funnel(PyList_Append, ptr(), item.ptr())); }

void List::sort() const { checked(python(PyList_Sort, *this)); }

void List::assign(const List& items) const {
    const List displaced = copy();  // dies by our hand, which a held lock can defer
    splice(0, size(), items);
}

void List::clear_held_elsewhere() const {
    checked(python(PyList_SetSlice, *this, 0, size(), nullptr));  // no empty list to let go of
}

void List::splice(Py_ssize_t begin, Py_ssize_t end, const List& items) const {
    // Replaces the positions from begin up to, but not including, end. Equal bounds insert: extend
    // on three items splices at 3, 3.
    checked(python(PyList_SetSlice, *this, begin, end, items));
}

Tuple::Tuple(std::span<const Object> items)
    : Object(python_object(PyTuple_New, std::ssize(items))) {
    Py_ssize_t index = 0;
    for (const Object& item : items) PyTuple_SET_ITEM(ptr(), index++, Py_NewRef(item.ptr()));
}

Object Tuple::operator[](Py_ssize_t index) const {
    return steal(Py_XNewRef(funnel(PyTuple_GetItem, ptr(), index)));
}

Tuple Tuple::first(Py_ssize_t count) const {
    // The slice is clamped, so a count past the end gives the whole tuple.
    return Tuple(python_object(PyTuple_GetSlice, *this, 0, count));
}

Set::Set() : Object(python_object(PySet_New, nullptr)) {}

Set Set::collect(const Object& iterable) { return Set(python_object(PySet_New, iterable)); }

bool Set::contains(const Object& item) const {
    return checked(python(PySet_Contains, *this, item)) != 0;
}

void Set::add(const Object& item) const { checked(python(PySet_Add, *this, item)); }

Object apply(const Object& callable, const Tuple& positional, const Dict& keywords) {
    return python_object(PyObject_Call, callable, positional, keywords);
}

}  // namespace tarvon
