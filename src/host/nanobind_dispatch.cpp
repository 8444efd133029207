// nanobind's dispatcher, built with our account of a call that no overload takes. nanobind would
// list every signature, 19 parameters long; Python itself names the one thing that is wrong. The
// build compiles this file in place of nanobind's own, so a call that is taken runs the very code
// it always did: only the refused one reaches `explain_refused_call` (`host/arguments.h`).

#include <nanobind/nanobind.h>

namespace nanobind::detail {
static PyObject* nb_func_error_overload(PyObject* self, PyObject* const* arguments, size_t given,
                                        PyObject* keywords) noexcept;
}  // namespace nanobind::detail

// Its definition becomes nanobind's own account, kept for what we cannot explain; the dispatcher's
// references, which take no argument list, are left to name ours.
#define nb_func_error_overload(...) nanobind_overload_message(__VA_ARGS__)
#include <../src/nb_func.cpp>  // NOLINT(bugprone-suspicious-include)
#undef nb_func_error_overload

#include <string_view>
#include <vector>

#include "host/arguments.h"

namespace nanobind::detail {
namespace {

/// The type of each parameter as the signature shows it: what stands between braces in `descr`.
std::vector<std::string_view> shown_types(const char* descr) {
    std::vector<std::string_view> shown;
    const char* begin = nullptr;
    int depth = 0;
    for (const char* cursor = descr; *cursor != '\0'; ++cursor) {
        if (*cursor == '{' && depth++ == 0) begin = cursor + 1;
        if (*cursor == '}' && --depth == 0) shown.emplace_back(begin, cursor - begin);
    }
    return shown;
}

tarvon::Text operation_name(PyObject* self, const func_data& function) {
    tarvon::Text name(function.name);
    PyObject* const scope = reinterpret_cast<nb_func*>(self)->scope;
    if ((function.flags & (uint32_t)func_flags::is_constructor) == 0 || scope == nullptr ||
        !PyType_Check(scope)) {
        return name;
    }
    const std::string_view type = reinterpret_cast<PyTypeObject*>(scope)->tp_name;
    return tarvon::concat(tarvon::Text(type.substr(type.rfind('.') + 1)), tarvon::Text("."), name);
}

bool explain(PyObject* self, PyObject* const* arguments, size_t given, PyObject* keywords) {
    if (Py_SIZE(self) != 1) return false;  // overloads: nanobind's list of them says it best
    const func_data& function = *nb_func_data(self);
    if (function.name == nullptr || *function.name == '\0') return false;  // a property's setter
    const std::vector<std::string_view> shown = shown_types(function.descr);
    if (shown.size() != function.nargs) return false;

    const bool named = (function.flags & (uint32_t)func_flags::has_args) != 0;
    std::vector<tarvon::Parameter> parameters;
    parameters.reserve(function.nargs);
    for (size_t index = 0; index < function.nargs; ++index) {
        const arg_data* const declared = named ? &function.args[index] : nullptr;
        parameters.push_back({.name = declared != nullptr ? declared->name : nullptr,
                              .fallback = declared != nullptr ? declared->value : nullptr,
                              .shown = shown[index]});
    }
    return tarvon::explain_refused_call(
        {.operation = operation_name(self, function),
         .parameters = parameters,
         .positional = function.nargs_pos,
         .variadic = (function.flags & (uint32_t)func_flags::has_var_args) != 0,
         .open = (function.flags & (uint32_t)func_flags::has_var_kwargs) != 0,
         .arguments = arguments,
         .given = given,
         .keywords = keywords});
}

}  // namespace

static PyObject* nb_func_error_overload(PyObject* self, PyObject* const* arguments, size_t given,
                                        PyObject* keywords) noexcept {
    try {
        if (explain(self, arguments, given, keywords)) return nullptr;
    } catch (...) {
        PyErr_Clear();
    }
    return nanobind_overload_message(self, arguments, given, keywords);
}

}  // namespace nanobind::detail
