#include "host/log.h"

namespace tarvon::log {

Object loggable(const Object& value) {
    if (PyUnicode_Check(value.ptr())) {
        return has_controls(value) ? Object(escape_controls(Text::from(value))) : value;
    }
    if (value.is_none() || PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return value;
    return best_effort(
        [&] {
            const Text text = Text::of(value);
            return has_controls(text) ? Object(escape_controls(text)) : value;
        },
        value);
}

}  // namespace tarvon::log
