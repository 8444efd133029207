// The names that the module takes from the standard library and from its package when it loads.
// Everything else is imported by the operation that needs it.
#pragma once

namespace tarvon {

void bind_imports();

}  // namespace tarvon
