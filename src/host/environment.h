// The process environment: the switches read from it and the variables left for child processes.
#pragma once

#include "host/text.h"

namespace tarvon::environment {

/// The value that `os.environ` holds, None when the variable is unset or holds no text. Runs no
/// Python code unless `os.environ` has been replaced.
Maybe<Text> get(const char* name);

/// Whether the variable, stripped and lower-cased, is "0", "false", "no" or "off".
bool says_no(const char* name);

/// Whether the variable, stripped and lower-cased, is "1", "true" or "yes".
bool says_yes(const char* name);

/// Why `value` must not be a variable's, or empty text when it may: a line break would read as a
/// second assignment to a reader that goes by lines, a NUL would end it, and the text must encode.
Text unfit(const Text& value);

/// Sets the variable, or removes it for None, both for `os.environ` and for the C library. Runs no
/// Python code unless `os.environ` has been replaced.
void set(const char* name, const Maybe<Text>& value);

}  // namespace tarvon::environment
