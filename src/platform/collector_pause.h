// `_without_collector` and `_with_collector`: run a call with the collector paused, or with this
// thread's pause lifted. The store's own thread runs under one, so that no finalizer of the user's
// runs there, and lifts it only for a wait in C, which runs no code that could start a collection.
#pragma once

#include "host/binding.h"

namespace tarvon {

void bind_collector_pause(nb::module_& module);

}  // namespace tarvon
