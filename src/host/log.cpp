#include "host/log.h"

namespace tarvon::log {

Object loggable(const Object& value) {
    if (PyUnicode_Check(value.ptr())) {
        return has_controls(value) ? Object(escape_controls(Text::from(value))) : value;
    }
    if (value.is_none() || PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return value;
    Object loggable = value;
    // A value with no text form at all goes as its stand-in, or the logger would fail to format it.
    if (attempt([&] {
            const Text text = Text::of(value);
            if (has_controls(text)) loggable = escape_controls(text);
        })) {
        return describe(value);
    }
    return loggable;
}

}  // namespace tarvon::log
