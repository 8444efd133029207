// Text embeddings from OpenAI, for semantic memory. Both the package and the key are optional.
#pragma once

#include "host/containers.h"

namespace tarvon {

/// How much of a fact is embedded, and how much of it is stored.
inline constexpr Py_ssize_t longest_fact = 8000;

/// None without the package or a key, and after any failure.
Maybe<List> embed_text(const Text& content);

}  // namespace tarvon
