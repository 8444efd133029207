// Text, kept as a Python `str` from end to end: lone surrogates survive, and every length and cut
// counts code points. Also the `"key"_k` literal, an interned `Text` that is built once.
#pragma once

#include <algorithm>
#include <optional>
#include <string_view>

#include "host/object.h"

namespace tarvon {

/// Always exactly a `str`, never a subclass, so that no operation on it runs foreign code.
class Text : public Object {
public:
    static constexpr char type_name[] = "str";
    static bool accepts(PyObject* object) { return PyUnicode_Check(object); }
    static Text from(Object object);

    /// Empty text.
    Text();
    explicit Text(std::string_view utf8);

    /// The text form of a value: the value itself when it is text, else `str(value)`.
    static Text of(const Object& value);

    /// An interned text that is never destroyed.
    static const Text& immortal(const char* utf8);

    Py_ssize_t size() const { return PyUnicode_GET_LENGTH(ptr()); }
    bool empty() const { return size() == 0; }
    explicit operator bool() const { return !empty(); }

    Text otherwise(const Text& fallback) const { return empty() ? fallback : *this; }
    Object or_none() const { return empty() ? Object() : Object(*this); }

    Text first(Py_ssize_t count) const { return slice(0, count); }
    Text slice(Py_ssize_t begin, Py_ssize_t end) const;
    Text after_last(const Text& separator) const;
    std::optional<Py_ssize_t> find(const Text& part, Py_ssize_t start = 0) const;
    bool starts_with(const Text& prefix) const;

    Text replace(const Text& part, const Text& replacement) const;
    Text join(const Object& texts) const;
    Text strip() const;
    Text lower() const;
    Text upper() const;

    friend Text operator+(const Text& left, const Text& right);

private:
    explicit Text(Object exact) : Object(std::move(exact)) {}
};

/// Whether `value` is text equal to `text`. Runs no Python code.
bool operator==(const Object& value, const Text& text);
inline bool operator==(const Text& left, const Text& right) {
    return static_cast<const Object&>(left) == right;
}

/// The text with its control characters (C0, DEL and C1, the line and paragraph separators and the
/// direction marks) written out as `\n`, `\r`, `\t`, `\xhh` or `\uhhhh`, so that it stays on one
/// line, reads in its own order and sends nothing to a terminal. Text without any comes back as the
/// very same object.
Text escape_controls(const Text& text);

/// Whether the text holds a character that `escape_controls` writes out.
bool has_controls(const Object& text);

/// Whether the text holds a lone surrogate, the one kind of character that UTF-8 cannot carry.
/// Only text stored two or four bytes a character can hold one, so most text is not even read.
bool has_surrogates(const Object& text);

/// Joins the text forms of the parts.
template <class... Parts>
Text concat(const Parts&... parts) {
    return (... + Text::of(parts));
}

/// A string literal that can be a template argument.
template <std::size_t Size>
struct Literal {
    constexpr Literal(const char (&literal)[Size]) { std::copy_n(literal, Size, text); }
    char text[Size]{};
};

template <Literal literal>
const Text& operator""_k() {
    static const Text& interned = Text::immortal(literal.text);
    return interned;
}

}  // namespace tarvon
