// This folder's part in building the Python class.
#pragma once

#include "context/bindings.h"

namespace tarvon {

void bind_memory_activity(ContextClass& context);
void bind_remember(ContextClass& context);

}  // namespace tarvon
