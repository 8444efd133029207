// This folder's part in building the Python class.
#pragma once

#include "context/bindings.h"

namespace tarvon {

void bind_flushes(ContextClass& context);
void bind_merge(ContextClass& context);
void bind_placeholders(ContextClass& context);
void bind_span_cap(ContextClass& context);

}  // namespace tarvon
