// This folder's part in building the module and the Python class.
#pragma once

#include "context/bindings.h"

namespace tarvon {

void bind_agent_span(ContextClass& context);
void bind_annotations(ContextClass& context);
void bind_container_spans(ContextClass& context);
void bind_events(ContextClass& context);
void bind_llm_calls(ContextClass& context);
void bind_payloads(Module& module, ContextClass& context);
void bind_print_capture(Module& module, ContextClass& context);
void bind_redaction(Module& module, ContextClass& context);
void bind_steps(ContextClass& context);

}  // namespace tarvon
