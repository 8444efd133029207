#include "host/log.h"

namespace tarvon::log {

Object loggable(const Object& value) {
    PyObject* const given = value.ptr();
    if (PyUnicode_CheckExact(given)) {
        return has_controls(value) ? Object(escape_controls(Text::from(value))) : value;
    }
    if (value.is_none() || PyLong_CheckExact(given) || PyBool_Check(given) ||
        PyFloat_CheckExact(given)) {
        return value;
    }
    Object loggable = value;
    // What the logger writes is the value's text form, which for a subclass of a text or a number
    // need not be its content. A value with no text form at all goes as its stand-in, or the logger
    // would fail to format it.
    if (attempt([&] {
            const Text text = Text::from(python_object(PyObject_Str, value));
            if (has_controls(text)) loggable = escape_controls(text);
        })) {
        return describe(value);
    }
    return loggable;
}

}  // namespace tarvon::log
