// The text form of a caller's value, as `str()` gives it, bounded: a value whose parts are shared
// can be exponentially long when written out in full. Used wherever such a text is kept.
#pragma once

#include <optional>

#include "host/text.h"

namespace tarvon {

/// `str(value)`, or its first `most` code points. A dictionary, list, tuple or set that shows
/// itself as Python's do is written here part by part, with the very text that Python would give:
/// writing stops once `most` are written, and parts written again where a container is met again
/// count against a walk's budget (`host/walk.h`), past which the text ends in the walk's cut.
Text text_form(const Object& value, std::optional<Py_ssize_t> most = std::nullopt);

/// `text_form`, or "<unprintable " and the class's name and ">" where that raises.
Text describe(const Object& value, std::optional<Py_ssize_t> most);

}  // namespace tarvon
