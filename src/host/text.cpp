#include "host/text.h"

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

}  // namespace tarvon
