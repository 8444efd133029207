#include "host/text_form.h"

#include <unordered_set>
#include <vector>

#include "host/containers.h"
#include "host/walk.h"

namespace tarvon {
namespace {

enum class Shape { other, dict, list, tuple, set };

/// How `repr()` writes the value: as a plain container does, or in a way of its own.
Shape shape_of(PyObject* object) {
    const reprfunc repr = Py_TYPE(object)->tp_repr;
    if (PyDict_Check(object) && repr == PyDict_Type.tp_repr) return Shape::dict;
    if (PyList_Check(object) && repr == PyList_Type.tp_repr) return Shape::list;
    if (PyTuple_Check(object) && repr == PyTuple_Type.tp_repr) return Shape::tuple;
    if (PyAnySet_Check(object) && repr == PySet_Type.tp_repr) return Shape::set;
    return Shape::other;
}

class TextForm {
public:
    explicit TextForm(std::optional<Py_ssize_t> most) : most_(most) {}

    Text of(const Object& value) {
        // `str()` of a container that leaves it to `repr()` is that.
        const bool written_here = shape_of(value.ptr()) != Shape::other &&
                                  Py_TYPE(value.ptr())->tp_str == PyBaseObject_Type.tp_str;
        if (!written_here) return cut_to_most(Text::of(value));
        write(value);
        return cut_to_most(Text().join(List(pieces_)));
    }

private:
    Text cut_to_most(const Text& text) const {
        return most_ && text.size() > *most_ ? text.first(*most_) : text;
    }

    bool stopped() const { return (most_ && written_ >= *most_) || walk_.exhausted(); }

    void append(const Text& piece) {
        pieces_.push_back(piece);
        written_ += piece.size();
    }

    /// `repr(value)`, piece by piece.
    void write(const Object& value) {
        if (again_ > 0 && !walk_.spend()) return append(Walk::cut());
        const Shape shape = shape_of(value.ptr());
        if (shape == Shape::other) return append(Text::from(python_object(PyObject_Repr, value)));
        write_container(value, shape);
    }

    void write_container(const Object& value, Shape shape) {
        if (shape == Shape::set) return write_set(value);
        const auto [open, close] = brackets(value, shape);
        std::vector<Object> parts = stored_parts(value, shape);
        if (parts.empty()) return append(open + close);
        // Python writes a container inside itself as its brackets around "...".
        if (checked(python(Py_ReprEnter, value)) > 0) return append(open + "..."_k + close);
        try_finally([&] { write_parts(value, shape, parts, open, close); },
                    [&] { Py_ReprLeave(value.ptr()); });
    }

    /// As Python writes a set: by its type's name alone where it is empty or inside itself, and
    /// its parts in the order that iterating it gives.
    void write_set(const Object& value) {
        const Text name(Py_TYPE(value.ptr())->tp_name);
        if (checked(python(Py_ReprEnter, value)) > 0) return append(name + "(...)"_k);
        try_finally(
            [&] {
                if (PySet_GET_SIZE(value.ptr()) == 0) return append(name + "()"_k);
                const auto [open, close] = brackets(value, Shape::set);
                const std::vector<Object> parts = elements(python_object(PySequence_List, value));
                write_parts(value, Shape::set, parts, open, close);
            },
            [&] { Py_ReprLeave(value.ptr()); });
    }

    void write_parts(const Object& value, Shape shape, const std::vector<Object>& parts,
                     const Text& open, const Text& close) {
        const Walk::Level level(walk_);
        const bool again = !seen_.insert(value.ptr()).second;
        if (!again) held_.push_back(value);  // so that no other object takes its address
        again_ += again ? 1 : 0;
        append(open);
        const std::size_t step = shape == Shape::dict ? 2 : 1;
        for (std::size_t at = 0; at < parts.size() && !stopped(); at += step) {
            if (at > 0) append(", "_k);
            write(parts[at]);
            if (shape != Shape::dict || stopped()) continue;
            append(": "_k);
            write(parts[at + 1]);
        }
        if (!stopped()) {
            if (shape == Shape::tuple && parts.size() == 1) append(","_k);
            append(close);
        }
        again_ -= again ? 1 : 0;
    }

    static std::pair<Text, Text> brackets(const Object& value, Shape shape) {
        if (shape == Shape::dict) return {"{"_k, "}"_k};
        if (shape == Shape::list) return {"["_k, "]"_k};
        if (shape == Shape::tuple) return {"("_k, ")"_k};
        // A frozenset, or a subclass of either kind, is its type's name around the braces.
        if (PySet_CheckExact(value.ptr())) return {"{"_k, "}"_k};
        return {Text(Py_TYPE(value.ptr())->tp_name) + "({"_k, "})"_k};
    }

    /// The parts as they stand, keys and values in turn for a dictionary, as Python's own `repr()`
    /// reads them however a subclass iterates.
    static std::vector<Object> stored_parts(const Object& value, Shape shape) {
        if (shape == Shape::list) return elements(python_object(PyList_AsTuple, value));
        if (shape == Shape::tuple) {
            return elements(python_object(PyTuple_GetSlice, value, 0, PY_SSIZE_T_MAX));
        }
        std::vector<Object> parts;
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        for (Py_ssize_t cursor = 0; PyDict_Next(value.ptr(), &cursor, &key, &item) != 0;) {
            parts.push_back(Object::borrow(key));
            parts.push_back(Object::borrow(item));
        }
        return parts;
    }

    std::optional<Py_ssize_t> most_;
    Walk walk_;
    std::vector<Object> pieces_;
    Py_ssize_t written_ = 0;
    std::unordered_set<PyObject*> seen_;
    std::vector<Object> held_;
    int again_ = 0;  // how many of the containers being written were written before
};

}  // namespace

Text text_form(const Object& value, std::optional<Py_ssize_t> most) {
    return TextForm(most).of(value);
}

Text describe(const Object& value, std::optional<Py_ssize_t> most) {
    Text text;
    if (attempt([&] { text = text_form(value, most); })) {
        return concat("<unprintable "_k, value.class_name(), ">"_k);
    }
    return text;
}

}  // namespace tarvon
