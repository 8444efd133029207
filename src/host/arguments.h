// What Python itself says about a call that no operation takes: an unexpected keyword, a missing or
// repeated argument, too many positional ones, or the first value of the wrong type. nanobind lists
// every signature instead; its dispatcher hands such a call here (`host/nanobind_dispatch.cpp`),
// and only after it has refused it, so a call that is taken pays nothing for this.
#pragma once

#include <span>
#include <string_view>

#include "host/text.h"

namespace tarvon {

/// Why a value is not of a type: the rest of a sentence that starts with the parameter's name, such
/// as " must be int, not str" or "[2] must be str, not None".
using Refusal = Text (*)(PyObject* given);

/// Makes the parameters that signatures show as `shown` checkable by `accepts`, and explained by
/// `refusal`. Called once for each type of the kit that a signature can hold.
bool register_argument_type(std::string_view shown, bool (*accepts)(PyObject*),
                            Refusal refusal) noexcept;

/// The name that a refusal gives to the type of `given`.
Text type_name_of(PyObject* given);

/// One parameter, as the binding declares it.
struct Parameter {
    const char* name;        // null for one that can only be given by position
    PyObject* fallback;      // its default, or null
    std::string_view shown;  // its type, as the signature shows it
};

/// An operation and one call of it, as a vectorcall receives them.
struct RefusedCall {
    Text operation;
    std::span<const Parameter> parameters;
    std::size_t positional;  // how many of the parameters can be given by position
    bool variadic;           // takes `*args`, at `positional`
    bool open;               // takes `**kwargs`, as the last parameter
    PyObject* const* arguments;
    std::size_t given;   // positional arguments; the keywords' values follow them
    PyObject* keywords;  // a tuple of names, or null
};

/// Raises the `TypeError` that names what is wrong with `call`, or an error met on the way. False,
/// raising nothing, when it finds nothing wrong that it can name.
bool explain_refused_call(const RefusedCall& call) noexcept;

}  // namespace tarvon
