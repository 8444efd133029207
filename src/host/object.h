// An owned reference to a Python object, and what can be done with any object: attributes, calls,
// truth. The base of every other type in the kit. All of it needs the GIL; failures throw `Error`.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <utility>

#include "host/funnel.h"

namespace tarvon {

class Text;
struct Field;

/// Keyword arguments, or the entries of a dictionary, in order.
using Fields = std::initializer_list<Field>;

/// Throws the interpreter's pending exception as an `Error`.
[[noreturn]] void throw_pending();

/// Passes on the result of a C API call that reports failure as a negative number.
template <std::signed_integral Status>
Status checked(Status status) {
    if (status < 0) throw_pending();
    return status;
}

class Object {
public:
    static constexpr char type_name[] = "typing.Any";
    static bool accepts(PyObject* /*any*/) { return true; }
    static Object from(Object object) { return object; }

    /// None.
    Object() noexcept : ptr_(Py_NewRef(Py_None)) {}

    template <std::same_as<bool> Bool>
    Object(Bool value) noexcept : ptr_(Py_NewRef(value ? Py_True : Py_False)) {}

    template <std::integral Integer>
        requires(!std::same_as<Integer, bool>)
    Object(Integer value) : Object(steal(PyLong_FromLongLong(static_cast<long long>(value)))) {}

    template <std::floating_point Float>
    Object(Float value) : Object(steal(PyFloat_FromDouble(value))) {}

    Object(const Object& other) noexcept : ptr_(Py_NewRef(other.ptr_)) {}
    Object(Object&& other) noexcept : ptr_(other.release()) {}

    /// The old value dies only after the new one is in place: its `__del__` may look.
    Object& operator=(Object other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }

    ~Object() {
        if (ptr_ == nullptr) return;
        if (Py_REFCNT(ptr_) > 1) {
            Py_DECREF(ptr_);
        } else {
            release_last(ptr_);
        }
    }

    /// Takes over the result of a C API call; null means that the call raised.
    static Object steal(PyObject* result) {
        if (result == nullptr) throw_pending();
        return Object(result);
    }
    static Object borrow(PyObject* object) noexcept { return Object(Py_NewRef(object)); }

    PyObject* ptr() const noexcept { return ptr_; }
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }

    bool is(const Object& other) const noexcept { return ptr_ == other.ptr_; }
    bool is_none() const noexcept { return ptr_ == Py_None; }
    bool is_instance(const Object& type) const;

    /// Python's truth test.
    explicit operator bool() const {
        if (ptr_ == Py_None || ptr_ == Py_False) return false;
        return ptr_ == Py_True || test_truth();
    }

    /// Python's `self or fallback`.
    Object otherwise(const Object& fallback) const { return *this ? *this : fallback; }

    /// Python's `==`.
    bool equals(const Object& other) const;

    Object type() const noexcept;
    /// The `__name__` of this type, or the name it was made with if that cannot be read.
    Text name_as_type() const;
    Text class_name() const;

    Object attr(const Text& name) const;
    Object attr(const Text& name, const Object& fallback) const;
    bool has_attr(const Text& name) const;
    void set_attr(const Text& name, const Object& value) const;

    /// `get` of a dictionary, or of anything else that has one.
    Object get(const Object& key, const Object& fallback = {}) const;
    Object item(const Object& key) const;
    void set_item(const Object& key, const Object& value) const;

    /// Calls the object with positional arguments.
    template <class... Arguments>
    Object operator()(const Arguments&... arguments) const {
        return call_with(std::array<Object, sizeof...(Arguments)>{arguments...}, {});
    }
    Object call(Fields keywords) const;
    Object call(std::initializer_list<Object> positional, Fields keywords) const;

    /// Calls a method with positional arguments.
    template <class... Arguments>
    Object method(const Text& name, const Arguments&... arguments) const {
        return call_method(name, std::array<Object, 1 + sizeof...(Arguments)>{*this, arguments...},
                           {});
    }

    /// Calls a method with keyword arguments alone, in their order.
    Object method_by_keyword(const Text& name, std::span<const Field> keywords) const;

private:
    explicit Object(PyObject* owned) noexcept : ptr_(owned) {}

    static void release_last(PyObject* object) noexcept;
    static Object call_method(const Text& name, std::span<const Object> self_and_arguments,
                              std::span<const Field> keywords);
    Object call_with(std::span<const Object> positional, std::span<const Field> keywords) const;
    bool test_truth() const;

    PyObject* ptr_;
};

/// Assigns, and tells whether that put a different object there.
inline bool replace(Object& slot, Object value) {
    const bool differs = !slot.is(value);
    slot = std::move(value);
    return differs;
}

struct Field {
    Object key;
    Object value;
};

inline Object Object::call(Fields keywords) const { return call_with({}, std::span(keywords)); }

inline Object Object::call(std::initializer_list<Object> positional, Fields keywords) const {
    return call_with(std::span(positional), std::span(keywords));
}

inline Object Object::method_by_keyword(const Text& name, std::span<const Field> keywords) const {
    const Object self = *this;  // held, like the arguments: the call may reassign our source
    return call_method(name, std::span(&self, 1), keywords);
}

/// While one of these lives, objects that lose their last reference on this thread stay alive, so
/// that no `__del__` runs. They are released when the outermost one ends.
class DeferredReleases {
public:
    DeferredReleases() noexcept;
    ~DeferredReleases();
    DeferredReleases(const DeferredReleases&) = delete;
    DeferredReleases& operator=(const DeferredReleases&) = delete;
};

namespace detail {

struct Pinned {
    Object object;
    operator PyObject*() const noexcept { return object.ptr(); }
};

template <class Argument>
auto pin(const Argument& argument) {
    if constexpr (std::derived_from<Argument, Object>) {
        return Pinned{argument};
    } else {
        return argument;
    }
}

}  // namespace detail

/// Calls a C API function through the funnel. `Object` arguments are kept alive for the length of
/// the call, since the code it runs may reassign the attribute they came from.
template <class Api, class... Arguments>
auto python(Api api, const Arguments&... arguments) {
    return funnel(api, detail::pin(arguments)...);
}

/// The same, for a function that returns a new reference.
template <class Api, class... Arguments>
Object python_object(Api api, const Arguments&... arguments) {
    return Object::steal(python(api, arguments...));
}

/// Raises `TypeError` for a value that should have been an `expected`.
[[noreturn]] void throw_wrong_type(const char* expected, const Object& value);

template <class Type>
bool is_a(const Object& value) {
    return Type::accepts(value.ptr());
}

/// Converts to a type of the kit by the rules that apply to arguments, or raises `TypeError`.
template <class Type>
Type as(Object value) {
    if (!is_a<Type>(value)) {
        if (PyErr_Occurred() != nullptr) throw_pending();  // an interrupt while checking
        throw_wrong_type(Type::type_name, value);
    }
    return Type::from(std::move(value));
}

/// A `Type` or None. Its truth is Python's: None, zero and empty are all false.
template <class Type>
class Maybe : public Object {
public:
    static constexpr const auto& type_name = Type::type_name;
    static bool accepts(PyObject* object) { return object == Py_None || Type::accepts(object); }
    static Maybe from(Object object) {
        return object.is_none() ? Maybe() : Maybe(Type::from(std::move(object)));
    }

    Maybe() = default;
    Maybe(Type value) : Object(std::move(value)) {}

    /// A narrower one: a list of texts or None is also a list or None.
    template <std::derived_from<Type> Narrower>
    Maybe(const Maybe<Narrower>& narrower) : Object(narrower) {}

    /// Raises `TypeError` for None.
    Type value() const { return as<Type>(*this); }

    /// The value when it is true, else a new empty one.
    Type or_empty() const { return *this ? value() : Type(); }

    /// The value when it is true, else None.
    Maybe or_none() const { return *this ? *this : Maybe(); }
};

}  // namespace tarvon
