// The module's log lines. Arguments go to the logger beside the format, never formatted into it.
#pragma once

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

/// Nearly always false, and much cheaper than finding that out through `logger.info`.
inline bool wants_info() {
    return static_cast<bool>(logger().method("isEnabledFor"_k, +info_level));
}

template <class... Arguments>
void info(const Text& format, const Arguments&... arguments) {
    if (wants_info()) logger().method("info"_k, format, arguments...);
}

template <class... Arguments>
void warning(const Text& format, const Arguments&... arguments) {
    logger().method("warning"_k, format, arguments...);
}

template <class... Arguments>
void error(const Text& format, const Arguments&... arguments) {
    logger().method("error"_k, format, arguments...);
}

/// A debug record that carries the traceback of `cause`.
template <class... Arguments>
void debug(const Error& cause, const Text& format, const Arguments&... arguments) {
    logger().attr("debug"_k).call({format, arguments...}, {{"exc_info"_k, cause.exception()}});
}

}  // namespace tarvon::log
