#include "host/arguments.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "host/containers.h"
#include "host/error.h"
#include "host/module.h"

namespace tarvon {
namespace {

struct ArgumentType {
    std::string_view shown;
    bool (*accepts)(PyObject*);
    Refusal refusal;
};

// Filled while the extension loads, before any call can come here.
constinit std::array<ArgumentType, 128> argument_types{};
constinit std::size_t argument_type_count = 0;

/// Why `given` is no parameter shown as `shown`. None while any type shown so takes it, or when no
/// such type is known: nanobind's own types are not.
std::optional<Text> refusal_of(std::string_view shown, PyObject* given) {
    std::optional<Refusal> refusal;
    for (const ArgumentType& type : std::span(argument_types).first(argument_type_count)) {
        if (type.shown != shown) continue;
        if (type.accepts(given)) return std::nullopt;
        if (PyErr_Occurred() != nullptr) throw_pending();  // an interrupt while checking
        refusal = refusal.value_or(type.refusal);
    }
    if (!refusal) return std::nullopt;
    return (*refusal)(given);
}

[[noreturn]] void refuse(const Text& message) { raise_error(PyExc_TypeError, message); }

Text quoted(const char* name) { return concat("'"_k, Text(name), "'"_k); }

const char* plural(std::size_t count) { return count == 1 ? "" : "s"; }

/// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
Text listing(const std::vector<const char*>& names) {
    if (names.size() == 1) return quoted(names[0]);
    if (names.size() == 2) return concat(quoted(names[0]), " and "_k, quoted(names[1]));
    Text listed;
    for (const char* name : std::span(names).first(names.size() - 1)) {
        listed = concat(listed, quoted(name), ", "_k);
    }
    return concat(listed, "and "_k, quoted(names.back()));
}

class Explanation {
public:
    explicit Explanation(const RefusedCall& call)
        : call_(call), bound_(call.parameters.size(), nullptr) {}

    /// Raises the first fault that Python would name, in Python's own order.
    void raise_fault() {
        bind_positional();
        bind_keywords();
        check_positional_count();
        check_missing(0, call_.positional, "positional");
        check_missing(call_.positional + (call_.variadic ? 1 : 0), named_end(), "keyword-only");
        check_types();
    }

private:
    std::size_t named_end() const { return call_.parameters.size() - (call_.open ? 1 : 0); }

    bool is_variadic(std::size_t index) const {
        return (call_.variadic && index == call_.positional) || index >= named_end();
    }

    Text operation() const { return concat(call_.operation, "()"_k); }

    void bind_positional() {
        for (std::size_t index = 0; index < std::min(call_.given, call_.positional); ++index) {
            bound_[index] = call_.arguments[index];
        }
    }

    void bind_keywords() {
        const Py_ssize_t count = call_.keywords != nullptr ? PyTuple_GET_SIZE(call_.keywords) : 0;
        for (Py_ssize_t each = 0; each < count; ++each) {
            PyObject* const keyword = PyTuple_GET_ITEM(call_.keywords, each);
            const std::optional<std::size_t> index = parameter_named(keyword);
            if (!index) {
                if (call_.open) continue;
                refuse(concat(operation(), " got an unexpected keyword argument '"_k,
                              Object::borrow(keyword), "'"_k, suggestion(keyword)));
            }
            const Parameter& parameter = call_.parameters[*index];
            if (bound_[*index] != nullptr) {
                refuse(concat(operation(), " got multiple values for argument "_k,
                              quoted(parameter.name)));
            }
            bound_[*index] = call_.arguments[call_.given + static_cast<std::size_t>(each)];
            if (*index >= call_.positional) ++keyword_only_given_;
        }
    }

    std::optional<std::size_t> parameter_named(PyObject* keyword) const {
        for (std::size_t index = 0; index < call_.parameters.size(); ++index) {
            const char* const name = call_.parameters[index].name;
            if (name != nullptr && !is_variadic(index) &&
                PyUnicode_CompareWithASCIIString(keyword, name) == 0) {
                return index;
            }
        }
        return std::nullopt;
    }

    /// " (did you mean 'input'?)" for the closest name the operation takes, if any is close.
    Text suggestion(PyObject* keyword) const {
        return best_effort<Text>(
            [&] {
                List names;
                for (std::size_t index = 0; index < call_.parameters.size(); ++index) {
                    const char* const name = call_.parameters[index].name;
                    if (name != nullptr && !is_variadic(index) &&
                        std::string_view(name) != "self") {
                        names.append(Text(name));
                    }
                }
                const Object close =
                    import_module("difflib"_k)
                        .attr("get_close_matches"_k)(Object::borrow(keyword), names, 1);
                if (!is_a<List>(close) || as<List>(close).empty()) return Text();
                return concat(" (did you mean '"_k, as<List>(close)[0], "'?)"_k);
            },
            Text());
    }

    /// Python's words: "takes from 1 to 3 positional arguments but 4 were given".
    void check_positional_count() const {
        if (call_.variadic || call_.given <= call_.positional) return;
        std::size_t defaults = 0;
        for (const Parameter& parameter : call_.parameters.first(call_.positional)) {
            if (parameter.fallback != nullptr) ++defaults;
        }
        const std::size_t most = call_.positional;
        const Text takes =
            defaults > 0 ? concat("from "_k, most - defaults, " to "_k, most) : concat(most);
        const bool plural_taken = defaults > 0 || most != 1;
        const Text keyword_only =
            keyword_only_given_ > 0
                ? concat(" positional argument"_k, Text(plural(call_.given)), " (and "_k,
                         keyword_only_given_, " keyword-only argument"_k,
                         Text(plural(keyword_only_given_)), ")"_k)
                : Text();
        const bool one = call_.given == 1 && keyword_only_given_ == 0;
        refuse(concat(operation(), " takes "_k, takes, " positional argument"_k,
                      plural_taken ? "s"_k : Text(), " but "_k, call_.given, keyword_only,
                      one ? " was given"_k : " were given"_k));
    }

    void check_missing(std::size_t begin, std::size_t end, const char* kind) const {
        std::vector<const char*> missing;
        for (std::size_t index = begin; index < end; ++index) {
            const Parameter& parameter = call_.parameters[index];
            if (bound_[index] != nullptr || parameter.fallback != nullptr) continue;
            if (parameter.name == nullptr) return;  // nanobind's own account will do
            missing.push_back(parameter.name);
        }
        if (missing.empty()) return;
        refuse(concat(operation(), " missing "_k, missing.size(), " required "_k, Text(kind),
                      " argument"_k, Text(plural(missing.size())), ": "_k, listing(missing)));
    }

    void check_types() const {
        for (std::size_t index = 0; index < call_.parameters.size(); ++index) {
            const Parameter& parameter = call_.parameters[index];
            PyObject* const value = bound_[index] != nullptr ? bound_[index] : parameter.fallback;
            if (value == nullptr || is_variadic(index)) continue;
            if (const auto refusal = refusal_of(parameter.shown, value)) {
                const Text name = parameter.name != nullptr ? Text(parameter.name)
                                                            : concat("argument "_k, index + 1);
                refuse(concat(call_.operation, "(): "_k, name, *refusal));
            }
        }
    }

    const RefusedCall& call_;
    std::vector<PyObject*> bound_;
    std::size_t keyword_only_given_ = 0;
};

}  // namespace

bool register_argument_type(std::string_view shown, bool (*accepts)(PyObject*),
                            Refusal refusal) noexcept {
    if (argument_type_count == argument_types.size()) return false;  // such types go unexplained
    argument_types.at(argument_type_count++) = {shown, accepts, refusal};
    return true;
}

Text type_name_of(PyObject* given) {
    if (given == Py_None) return "None"_k;
    return Text(std::string_view(Py_TYPE(given)->tp_name));
}

bool explain_refused_call(const RefusedCall& call) noexcept {
    if (PyErr_Occurred() != nullptr) return true;  // a check was interrupted: that goes first
    try {
        Explanation(call).raise_fault();
        return false;
    } catch (const Error& error) {
        error.restore();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace tarvon
