// Print capture: while a run's audit policy asks for it, every `print` in the process is also
// logged to "tarvon.stdout", scrubbed, as one line without terminal escapes. The run that installed
// the wrapper is the one that removes it.
#pragma once

#include "context/context.h"

namespace tarvon {

void attach_print_capture(TarvonContext& run);
void detach_print_capture(TarvonContext& run);

/// Removes a terminal's colour and style codes, and no other escape sequence.
Text strip_ansi(const Text& text);

}  // namespace tarvon
