// Python's dictionary, list, tuple and set. Like every `Object` they are references: a copy of the
// C++ value shares the container, and `copy()` makes a new one.
#pragma once

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "host/text.h"

namespace tarvon {

/// What a `for` loop over `iterable` gives, taken at once so that later changes cannot reach it.
std::vector<Object> elements(const Object& iterable);

class Dict : public Object {
public:
    static constexpr char type_name[] = "dict[typing.Any, typing.Any]";
    static constexpr char expected[] = "dict";
    static bool accepts(PyObject* object) { return PyDict_Check(object); }
    static Dict from(Object object) { return Dict(std::move(object)); }

    Dict();
    Dict(Fields fields) : Dict(std::span(fields)) {}
    explicit Dict(std::span<const Field> fields);

    Py_ssize_t size() const { return PyDict_GET_SIZE(ptr()); }
    bool empty() const { return size() == 0; }
    bool contains(const Object& key) const;

    /// Whether `value` is a dictionary whose `in` is the dictionary's own, so that `contains`
    /// answers as Python's `in` would: a subclass may define its own. Empty or not.
    static bool looked_up_as_a_dict(const Object& value);

    /// The entries as they are now; through `items()` for a subclass.
    std::vector<Field> entries() const;

    /// Python's `any(self.values())`, without taking the entries first.
    bool any_value() const;

    /// A plain, shallow copy.
    Dict copy() const;

    void set(const Object& key, const Object& value) const;
    void set(Fields fields) const;
    void set_if_absent(const Object& key, const Object& value) const;
    void set_if_true(const Object& key, const Object& value) const;
    void set_unless_none(const Object& key, const Object& value) const;
    void update(const Maybe<Dict>& other) const;

private:
    explicit Dict(Object object) : Object(std::move(object)) {}
};

/// Makes dictionaries that all have the same keys, by copying a blank one: a large dictionary built
/// key by key is resized on the way. Meant to be a static beside the one list of its fields.
class Mould {
public:
    Dict cast(Fields fields);

private:
    const Dict* blank_ = nullptr;  // never destroyed
};

class List : public Object {
public:
    static constexpr char type_name[] = "list[typing.Any]";
    static constexpr char expected[] = "list";
    static bool accepts(PyObject* object) { return PyList_Check(object); }
    static List from(Object object) { return List(std::move(object)); }

    List();
    explicit List(std::span<const Object> items);
    static List of(const Object& only) { return List(std::span(&only, 1)); }
    static List collect(const Object& iterable);

    Py_ssize_t size() const { return PyList_GET_SIZE(ptr()); }
    bool empty() const { return size() == 0; }
    Object operator[](Py_ssize_t index) const;

    List copy() const { return first(PY_SSIZE_T_MAX); }
    List first(Py_ssize_t count) const;

    /// A new list without the very objects that `unwanted` holds. Linear in both.
    List without(const List& unwanted) const;

    void append(const Object& item) const;
    void extend(const List& items) const { insert(size(), items); }
    void insert(Py_ssize_t index, const List& items) const { splice(index, index, items); }
    void sort() const;

    /// Replaces the contents, so that whoever else holds this list sees the change.
    void assign(const List& items) const;

    /// Empties it, for a caller that holds each of its items elsewhere: none of them can die here.
    void clear_held_elsewhere() const;

    /// Owns each item it hands out and checks the length at each step: the list may change.
    struct Iterator {
        const List* list;
        Py_ssize_t index;

        Object operator*() const { return (*list)[index]; }
        void operator++() { ++index; }
        bool operator==(std::default_sentinel_t /*end*/) const { return index >= list->size(); }
    };
    Iterator begin() const { return {this, 0}; }
    static std::default_sentinel_t end() { return {}; }

private:
    explicit List(Object object) : Object(std::move(object)) {}
    void splice(Py_ssize_t begin, Py_ssize_t end, const List& items) const;
};

namespace detail {

template <std::size_t Size>
struct TypeName {
    char text[Size]{};
};

template <class Item>
constexpr auto list_name() {
    constexpr std::string_view head = "list[", item = Item::type_name;
    TypeName<head.size() + item.size() + 2> name;
    std::ranges::copy(head, name.text);
    std::ranges::copy(item, name.text + head.size());
    name.text[head.size() + item.size()] = ']';
    return name;
}

template <class Item>
inline constexpr auto list_name_of = list_name<Item>();

}  // namespace detail

/// A list whose every item is taken as an `Item` would be. The items are left as they came.
template <class Item>
class ListOf : public List {
public:
    using Element = Item;
    static constexpr const auto& type_name = detail::list_name_of<Item>.text;
    static bool accepts(PyObject* object) { return PyList_Check(object) && !first_refused(object); }
    static ListOf from(Object object) { return ListOf(List::from(std::move(object))); }

    /// The position of the first item that is not an `Item`. Holds each item while it is checked,
    /// since checking one may run code that changes the list.
    static std::optional<Py_ssize_t> first_refused(PyObject* list) {
        for (Py_ssize_t index = 0; index < PyList_GET_SIZE(list); ++index) {
            const Object item = Object::borrow(PyList_GET_ITEM(list, index));
            if (!Item::accepts(item.ptr())) return index;
        }
        return std::nullopt;
    }

    ListOf() = default;

private:
    explicit ListOf(List list) : List(std::move(list)) {}
};

class Tuple : public Object {
public:
    static constexpr char type_name[] = "tuple[typing.Any, ...]";
    static constexpr char expected[] = "tuple";
    static bool accepts(PyObject* object) { return PyTuple_Check(object); }
    static Tuple from(Object object) { return Tuple(std::move(object)); }

    explicit Tuple(std::span<const Object> items = {});

    template <class... Items>
    static Tuple of(const Items&... items) {
        return Tuple(std::array<Object, sizeof...(Items)>{items...});
    }

    Py_ssize_t size() const { return PyTuple_GET_SIZE(ptr()); }
    bool empty() const { return size() == 0; }
    Object operator[](Py_ssize_t index) const;
    Tuple first(Py_ssize_t count) const;

private:
    explicit Tuple(Object object) : Object(std::move(object)) {}
};

class Set : public Object {
public:
    static constexpr char type_name[] = "set[typing.Any]";
    static constexpr char expected[] = "set";
    static bool accepts(PyObject* object) { return PySet_Check(object); }
    static Set from(Object object) { return Set(std::move(object)); }

    Set();
    static Set collect(const Object& iterable);

    bool empty() const { return PySet_GET_SIZE(ptr()) == 0; }
    bool contains(const Object& item) const;
    void add(const Object& item) const;

private:
    explicit Set(Object object) : Object(std::move(object)) {}
};

/// Python's `callable(*positional, **keywords)`.
Object apply(const Object& callable, const Tuple& positional, const Dict& keywords);

}  // namespace tarvon
