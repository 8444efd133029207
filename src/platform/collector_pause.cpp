#include "platform/collector_pause.h"

#include "host/containers.h"
#include "host/runtime.h"

namespace tarvon {
namespace {

// Both pause and lift in C, around the call: Python code in between could start a collection.
// What the call needs is made before, for the same reason.
template <typename Scope>
Object call_within(const nb::object& call, const nb::args& arguments) {
    const Object callable = adopt(call);
    const auto positional = as<Tuple>(adopt(arguments));
    const Dict keywords;
    const Scope scope;
    return apply(callable, positional, keywords);
}

}  // namespace

void bind_collector_pause(nb::module_& module) {
    module.def("_without_collector", call_within<CollectorPaused>,
               "Calls `call(*arguments)` with the collector paused on every thread until it "
               "returns.");
    module.def("_with_collector", call_within<CollectorResumed>,
               "Calls `call(*arguments)` with this thread's pause of the collector lifted.");
}

}  // namespace tarvon
