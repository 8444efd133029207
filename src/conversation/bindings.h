// This folder's part in building the module and the Python class.
#pragma once

#include "context/bindings.h"

namespace tarvon {

void bind_human_interactions(Module& module, ContextClass& context);
void bind_messages(ContextClass& context);
void bind_pauses(ContextClass& context);

}  // namespace tarvon
