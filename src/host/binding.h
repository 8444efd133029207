// Teaches nanobind the kit's types, which makes a parameter's C++ type its argument convention:
// `Text` takes text, `Whole` any real number, `Flag` anything, `ListOf<T>` a list of `T`s,
// `Maybe<T>` None too. A call that breaks them is explained as Python would (`host/arguments.h`).
// Included by every file that binds an operation.
#pragma once

#include <nanobind/nanobind.h>

#include "host/arguments.h"
#include "host/containers.h"
#include "host/error.h"
#include "host/numbers.h"

namespace tarvon {

namespace nb = nanobind;
using nb::literals::operator""_a;

/// Any object, shown in signatures and stubs as `annotation`.
template <Literal annotation>
struct Annotated : Object {
    static constexpr const auto& type_name = annotation.text;
    static Annotated from(Object object) { return {std::move(object)}; }

    Annotated(Object object) : Object(std::move(object)) {}
};

inline Object adopt(nb::handle handle) { return Object::borrow(handle.ptr()); }

/// A new Python instance of a bound class, made from `value`.
template <class Class>
Object instantiate(Class value) {
    return adopt(nb::cast(std::move(value)));
}

/// The value that `instance`, made by `instantiate`, holds.
template <class Class>
Class& instance_of(const Object& instance) {
    return nb::cast<Class&>(nb::handle(instance.ptr()));
}

/// The Python instance that holds `value`, made by `instantiate`.
template <class Class>
Object instance_holding(const Class& value) {
    return adopt(nb::find(value));
}

/// The `tp_traverse` of a bound class. `references(instance, each)` calls `each` with every object
/// that the instance holds; it is skipped for one that has not been constructed yet.
template <class Class, class References>
int traverse_instance(PyObject* self, visitproc visit, void* arg, const References& references) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    int outcome = 0;
    references(*nb::inst_ptr<Class>(self), [&](const Object& held) {
        if (outcome == 0) outcome = visit(held.ptr(), arg);
    });
    return outcome;
}

/// Runs the `bind` step of an extension's load. From here on an `Error` reaches Python as the
/// exception it carries.
template <class Bind>
void load_extension(const Bind& bind) {
    // A host process may well end with a run still held by a daemon thread: no news to its user.
    nb::set_leak_warnings(TARVON_DEVELOPMENT != 0);
    nb::register_exception_translator([](const std::exception_ptr& thrown, void* /*payload*/) {
        try {
            std::rethrow_exception(thrown);
        } catch (const Error& error) {
            error.restore();
        }
    });
    try {
        bind();
    } catch (const Error& error) {
        error.restore();
        nb::raise_python_error();
    }
}

template <class Type>
concept KitType = requires(PyObject* object) { Type::accepts(object); };

template <class Type>
inline constexpr bool is_maybe = false;
template <class Type>
inline constexpr bool is_maybe<Maybe<Type>> = true;

template <class Type>
inline constexpr bool is_list_of = false;
template <class Item>
inline constexpr bool is_list_of<ListOf<Item>> = true;

/// What a refusal says that a `Type` must be: "int", "dict", "list".
template <class Type>
Text expected_name() {
    if constexpr (requires { Type::expected; }) {
        return Text(Type::expected);
    } else {
        return Text(Type::type_name);
    }
}

/// Why `given` is not a `Type`, as `Refusal` says it.
template <class Type>
Text refusal_of(PyObject* given) {
    if constexpr (is_maybe<Type>) {
        using Inner = decltype(std::declval<Type>().value());
        if (is_list_of<Inner> && PyList_Check(given)) return refusal_of<Inner>(given);
        return concat(" must be "_k, expected_name<Inner>(), " or None, not "_k,
                      type_name_of(given));
    } else if constexpr (is_list_of<Type>) {
        if (PyList_Check(given)) {
            if (const auto index = Type::first_refused(given)) {
                const Object item = List::from(Object::borrow(given))[*index];
                return concat("["_k, *index, "]"_k, refusal_of<typename Type::Element>(item.ptr()));
            }
        }
        return concat(" must be list, not "_k, type_name_of(given));
    } else {
        return concat(" must be "_k, expected_name<Type>(), ", not "_k, type_name_of(given));
    }
}

// Compared as types: to a sanitized build, comparing the two addresses is no constant expression.
template <class Type, class Other>
concept AcceptsLike = std::same_as<std::integral_constant<bool (*)(PyObject*), &Type::accepts>,
                                   std::integral_constant<bool (*)(PyObject*), &Other::accepts>>;

template <class Type>
concept TakesNone =
    KitType<Type> && (is_maybe<Type> || AcceptsLike<Type, Object> || AcceptsLike<Type, Flag>);

}  // namespace tarvon

namespace nanobind::detail {

template <tarvon::TakesNone Type>
struct has_arg_defaults<Type> : std::true_type {};

template <tarvon::KitType Type>
struct type_caster<Type> {
    using Value = Type;
    template <class>
    using Cast = Type;

    // nanobind itself adds "| None" to an argument that takes it, but not to a result.
    static constexpr auto Name = [] {
        constexpr auto name = const_name(Type::type_name);
        if constexpr (tarvon::is_maybe<Type>) {
            return const_name("@") + name + const_name("@") + name + const_name(" | None@");
        } else {
            return name;
        }
    }();

    template <class>
    static constexpr bool can_cast() {
        return true;
    }

    // So that a refused call can be explained: see `host/arguments.h`.
    static inline const bool explained =
        tarvon::register_argument_type(Name.text, &Type::accepts, &tarvon::refusal_of<Type>);

    // This step may not throw, so it only checks the type; the conversion operator does the rest.
    bool from_python(handle given, uint32_t /*flags*/, cleanup_list* /*cleanup*/) noexcept {
        static_cast<void>(&explained);
        source = given.ptr();
        return Type::accepts(source);
    }
    explicit operator Type() { return Type::from(tarvon::Object::borrow(source)); }

    static handle from_cpp(const Type& value, rv_policy /*policy*/,
                           cleanup_list* /*cleanup*/) noexcept {
        try {
            tarvon::Object object = value;
            return object.release();
        } catch (const tarvon::Error& error) {
            error.restore();
            return {};
        }
    }

    PyObject* source = nullptr;
};

}  // namespace nanobind::detail
