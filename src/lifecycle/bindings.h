// This folder's part in building the Python class.
#pragma once

#include "context/bindings.h"

namespace tarvon {

void bind_abrupt_exit(ContextClass& context);
void bind_entry(ContextClass& context);
void bind_exit(ContextClass& context);
void bind_remainder(Module& module);
void bind_run_spans(ContextClass& context);
void bind_run_start(ContextClass& context);

}  // namespace tarvon
