// This folder's part in building the Python class.
#pragma once

#include "context/bindings.h"

namespace tarvon {

// bind_checks, for one, returns nothing and adds its methods to the class object it is given by
// reference, so that object must exist before the call.
void bind_checks(ContextClass& context);
void bind_code_execution(ContextClass& context);
void bind_communication(ContextClass& context);
void bind_configuration(ContextClass& context);
void bind_conversation_state(ContextClass& context);
void bind_evidence(ContextClass& context);
void bind_memory_snapshot(ContextClass& context);
void bind_signals(ContextClass& context);
void bind_surface_gate(ContextClass& context);
void bind_timeline(ContextClass& context);

}  // namespace tarvon
