#include "host/arguments.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "host/error.h"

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

// Names are suggested as CPython suggests them: by an edit distance in which a change of case
// costs less than any other change, and only when few enough characters need changing.
constexpr std::size_t move_cost = 2;  // a substitution, an insertion or a deletion
constexpr std::size_t case_cost = 1;
constexpr std::size_t longest_compared = 40;  // what is left of a name once common ends are cut

std::size_t substitution_cost(char a, char b) {
    if (a == b) return 0;
    const auto lower = [](char c) { return 'A' <= c && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(a) == lower(b) ? case_cost : move_cost;
}

/// The cost of turning `a` into `b`, or `most` + 1 once it is certain to be more than `most`.
std::size_t edit_cost(std::string_view a, std::string_view b, std::size_t most) {
    while (!a.empty() && !b.empty() && a.front() == b.front()) {
        a.remove_prefix(1);
        b.remove_prefix(1);
    }
    while (!a.empty() && !b.empty() && a.back() == b.back()) {
        a.remove_suffix(1);
        b.remove_suffix(1);
    }
    if (a.empty() || b.empty()) return (a.size() + b.size()) * move_cost;
    if (a.size() > longest_compared || b.size() > longest_compared) return most + 1;
    if (b.size() < a.size()) std::swap(a, b);
    if ((b.size() - a.size()) * move_cost > most) return most + 1;
    // One row of the table, kept in place: row[i] is the cost of turning b's start into a[:i + 1].
    std::array<std::size_t, longest_compared> row{};
    for (std::size_t index = 0; index < a.size(); ++index) row.at(index) = (index + 1) * move_cost;
    std::size_t cost = 0;
    for (std::size_t b_index = 0; b_index < b.size(); ++b_index) {
        std::size_t diagonal = cost = b_index * move_cost;
        std::size_t cheapest = SIZE_MAX;
        for (std::size_t index = 0; index < a.size(); ++index) {
            const std::size_t substituted = diagonal + substitution_cost(b[b_index], a[index]);
            diagonal = row.at(index);
            cost = std::min(std::min(cost, diagonal) + move_cost, substituted);
            row.at(index) = cost;
            cheapest = std::min(cheapest, cost);
        }
        if (cheapest > most) return most + 1;  // every way on is dearer already
    }
    return cost;
}

/// The most that `given` may cost to change into `name` for `name` to be suggested: no more than a
/// third of the characters of both need changing.
std::size_t most_suggested_cost(std::string_view given, std::string_view name) {
    return (given.size() + name.size() + 3) * move_cost / 6;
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
        Py_ssize_t size = 0;
        const char* const utf8 = PyUnicode_AsUTF8AndSize(keyword, &size);
        if (utf8 == nullptr) {  // a keyword with a lone surrogate is close to no name of ours
            PyErr_Clear();
            return Text();
        }
        const std::string_view given(utf8, static_cast<std::size_t>(size));
        const char* closest = nullptr;
        std::size_t closest_cost = 0;
        for (std::size_t index = 0; index < call_.parameters.size(); ++index) {
            const char* const name = call_.parameters[index].name;
            if (name == nullptr || is_variadic(index) || std::string_view(name) == "self") continue;
            const std::size_t most = most_suggested_cost(given, name);
            const std::size_t bound = closest != nullptr ? std::min(most, closest_cost) : most;
            const std::size_t cost = edit_cost(given, name, bound);
            if (cost <= most && (closest == nullptr || cost < closest_cost)) {
                closest = name;
                closest_cost = cost;
            }
        }
        if (closest == nullptr) return Text();
        return concat(" (did you mean "_k, quoted(closest), "?)"_k);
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
