// Content redaction: when a policy redacts a run's inputs, the fragments it took out are also
// taken out of the previews, tool payloads and user messages that the run records.
#pragma once

#include "context/context.h"

namespace tarvon {

/// Works out what was redacted by comparing the two, and installs the function that repeats it.
void set_up_redaction(TarvonContext& run, const Maybe<Dict>& original_inputs,
                      const Dict& redacted_inputs);

/// Redacts every text in a payload. Goes through the Python object, so a subclass can step in.
inline Object redact_payload(const TarvonContext& run, const Object& payload) {
    return run.self().method("_redact_dict"_k, payload);
}

/// Redacts a text, then scrubs it.
Text clean_text(const TarvonContext& run, const Text& text);

}  // namespace tarvon
