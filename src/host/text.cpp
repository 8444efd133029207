#include "host/text.h"

#include <cstdint>
#include <vector>

namespace tarvon {

Text::Text() : Text(""_k) {}

Text::Text(std::string_view utf8)
    : Object(python_object(PyUnicode_FromStringAndSize, utf8.data(), std::ssize(utf8))) {}

Text Text::from(Object object) {
#if PY_VERSION_HEX < 0x030C0000
    checked(PyUnicode_READY(object.ptr()));
#endif
    if (PyUnicode_CheckExact(object.ptr())) return Text(std::move(object));
    return Text(python_object(PyUnicode_FromObject, object));
}

Text Text::of(const Object& value) {
    return from(is_a<Text>(value) ? value : python_object(PyObject_Str, value));
}

const Text& Text::immortal(const char* utf8) {
    return *new Text(python_object(PyUnicode_InternFromString, utf8));
}

Text Text::slice(Py_ssize_t begin, Py_ssize_t end) const {
    return Text(python_object(PyUnicode_Substring, *this, begin, end));
}

Text Text::after_last(const Text& separator) const {
    const Py_ssize_t found = python(PyUnicode_Find, *this, separator, 0, size(), -1);
    if (found < -1) throw_pending();
    return found == -1 ? *this : slice(found + separator.size(), size());
}

std::optional<Py_ssize_t> Text::find(const Text& part, Py_ssize_t start) const {
    const Py_ssize_t found = python(PyUnicode_Find, *this, part, start, size(), 1);
    if (found < -1) throw_pending();
    return found == -1 ? std::nullopt : std::optional(found);
}

bool Text::starts_with(const Text& prefix) const {
    return checked(python(PyUnicode_Tailmatch, *this, prefix, 0, size(), -1)) != 0;
}

Text Text::replace(const Text& part, const Text& replacement) const {
    return Text(python_object(PyUnicode_Replace, *this, part, replacement, -1));
}

Text Text::join(const Object& texts) const {
    return from(python_object(PyUnicode_Join, *this, texts));
}

Text Text::strip() const { return Text(method("strip"_k)); }
Text Text::lower() const { return Text(method("lower"_k)); }
Text Text::upper() const { return Text(method("upper"_k)); }

Text operator+(const Text& left, const Text& right) {
    return Text(python_object(PyUnicode_Concat, left, right));
}

bool operator==(const Object& value, const Text& text) {
    return value.is(text) || (is_a<Text>(value) && PyUnicode_Compare(value.ptr(), text.ptr()) == 0);
}

namespace {

/// Besides C0, DEL and C1: the line and paragraph separators, at which a reader may break a line,
/// and the marks that turn the direction of what follows them, which can show a line reversed.
bool is_control(Py_UCS4 character) {
    return character < 0x20 || (character >= 0x7f && character < 0xa0) ||
           (character >= 0x2028 && character <= 0x202e) ||
           (character >= 0x2066 && character <= 0x2069);
}

template <class Unit>
bool any_control(const Unit* units, Py_ssize_t size) {
    return std::any_of(units, units + size, [](Unit unit) { return is_control(unit); });
}

bool any_control(const void* data, int kind, Py_ssize_t size) {
    switch (kind) {
        case PyUnicode_1BYTE_KIND:
            return any_control(static_cast<const Py_UCS1*>(data), size);
        case PyUnicode_2BYTE_KIND:
            return any_control(static_cast<const Py_UCS2*>(data), size);
        default:
            return any_control(static_cast<const Py_UCS4*>(data), size);
    }
}

/// Read to the end, without a branch for each unit, so that the compiler reads several at once.
template <class Unit>
bool any_surrogate(const Unit* units, Py_ssize_t size) {
    constexpr auto mask = static_cast<Unit>(~Unit{0x7ff});
    constexpr Unit surrogate = 0xd800;
    Unit found = 0;
    for (Py_ssize_t at = 0; at < size; ++at) {
        found |= static_cast<Unit>((units[at] & mask) == surrogate ? 1 : 0);
    }
    return found != 0;
}

void append_escaped(std::vector<Py_UCS4>& text, Py_UCS4 character) {
    static constexpr std::string_view digits = "0123456789abcdef";
    text.push_back('\\');
    switch (character) {
        case '\n':
            text.push_back('n');
            return;
        case '\r':
            text.push_back('r');
            return;
        case '\t':
            text.push_back('t');
            return;
        default:
            if (character > 0xff) {
                text.insert(text.end(), {'u', static_cast<Py_UCS4>(digits[character >> 12U]),
                                         static_cast<Py_UCS4>(digits[(character >> 8U) & 15U])});
            } else {
                text.push_back('x');
            }
            text.insert(text.end(), {static_cast<Py_UCS4>(digits[(character >> 4U) & 15U]),
                                     static_cast<Py_UCS4>(digits[character & 15U])});
    }
}

}  // namespace

bool has_controls(const Object& text) {
    PyObject* const string = text.ptr();
#if PY_VERSION_HEX < 0x030C0000
    checked(PyUnicode_READY(string));
#endif
    return any_control(PyUnicode_DATA(string), static_cast<int>(PyUnicode_KIND(string)),
                       PyUnicode_GET_LENGTH(string));
}

bool has_surrogates(const Object& text) {
    PyObject* const string = text.ptr();
#if PY_VERSION_HEX < 0x030C0000
    checked(PyUnicode_READY(string));
#endif
    const void* const data = PyUnicode_DATA(string);
    const Py_ssize_t size = PyUnicode_GET_LENGTH(string);
    switch (PyUnicode_KIND(string)) {
        case PyUnicode_1BYTE_KIND:
            return false;
        case PyUnicode_2BYTE_KIND:
            return any_surrogate(static_cast<const Py_UCS2*>(data), size);
        default:
            return any_surrogate(static_cast<const Py_UCS4*>(data), size);
    }
}

Text escape_controls(const Text& text) {
    if (!has_controls(text)) return text;
    const int kind = PyUnicode_KIND(text.ptr());
    const void* const data = PyUnicode_DATA(text.ptr());
    std::vector<Py_UCS4> escaped;
    escaped.reserve(static_cast<std::size_t>(text.size()) + 8);
    for (Py_ssize_t at = 0; at < text.size(); ++at) {
        const Py_UCS4 character = PyUnicode_READ(kind, data, at);
        if (is_control(character)) {
            append_escaped(escaped, character);
        } else {
            escaped.push_back(character);
        }
    }
    return Text::from(Object::steal(PyUnicode_FromKindAndData(
        PyUnicode_4BYTE_KIND, escaped.data(), static_cast<Py_ssize_t>(escaped.size()))));
}

}  // namespace tarvon
