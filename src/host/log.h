// The module's log lines. Arguments go to the logger beside the format, never formatted into it,
// and none of them can break the line; nor can the text of an exception whose traceback a line
// carries.
#pragma once

#include "host/containers.h"
#include "host/error.h"
#include "host/module.h"

namespace tarvon::log {

enum Level {
    debug_level = 10,
    info_level = 20,
    warning_level = 30,
    error_level = 40,
    critical_level = 50
};

inline Object logger() { return global("logger"_k); }

/// A value as the logger may take it: one whose text holds a line break, a terminal escape or any
/// other control character, which could forge a line of its own, goes as that text escaped; one
/// with no text form at all, as its stand-in. Any other value goes as it is.
Object loggable(const Object& value);

template <class Argument>
Object loggable(const Argument& argument) {
    if constexpr (std::derived_from<Argument, Object>) {
        return loggable(static_cast<const Object&>(argument));
    } else {
        return argument;  // a number
    }
}

/// Gives `logger` a filter that writes out, for a record carrying an exception, the traceback as
/// `logging.Formatter` would, with the text of each exception in it, and of their notes, escaped as
/// `loggable` escapes a value. The record keeps the exception itself. Called at load.
void escape_tracebacks(const Object& logger);

/// Nearly always false, and every record asks. A logger remembers its answers until a level
/// changes, and reading that memory costs half as much as the call that would.
inline bool wants_info() {
    static const Object& level = *new Object(+info_level);
    const Object source = logger();
    const Object answers = source.attr("_cache"_k, {});
    if (is_a<Dict>(answers) && answers.get(level).is(false)) return false;
    return static_cast<bool>(source.method("isEnabledFor"_k, level));
}

template <class... Arguments>
void info(const Text& format, const Arguments&... arguments) {
    if (wants_info()) logger().method("info"_k, format, loggable(arguments)...);
}

template <class... Arguments>
void warning(const Text& format, const Arguments&... arguments) {
    logger().method("warning"_k, format, loggable(arguments)...);
}

template <class... Arguments>
void error(const Text& format, const Arguments&... arguments) {
    logger().method("error"_k, format, loggable(arguments)...);
}

/// A debug record that carries the traceback of `cause`.
template <class... Arguments>
void debug(const Error& cause, const Text& format, const Arguments&... arguments) {
    logger().attr("debug"_k).call({format, loggable(arguments)...},
                                  {{"exc_info"_k, cause.exception()}});
}

}  // namespace tarvon::log
