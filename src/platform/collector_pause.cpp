#include "platform/collector_pause.h"

#include "host/containers.h"
#include "host/error.h"
#include "host/module.h"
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

/// The callbacks' list, with ours first and last, so that what the others do while a collection
/// runs falls between them. A callback added since went last: ours goes after it.
void stay_around_the_others(const Object& first, const Object& last) {
    const Object callbacks = import_from("gc"_k, "callbacks"_k);
    if (!callbacks.method("__contains__"_k, first)) callbacks.method("insert"_k, 0, first);
    if (callbacks.method("__getitem__"_k, -1).is(last)) return;
    if (callbacks.method("__contains__"_k, last)) callbacks.method("remove"_k, last);
    callbacks.method("append"_k, last);
}

void watch_collections(nb::module_& module) {
    if (!collections_interrupt_changes()) return;
    module.def("_collection_begins", [](const nb::object& phase, const nb::object& /*info*/) {
        if (adopt(phase) == "start"_k) {
            collection_begins();
            best_effort([] {
                stay_around_the_others(global("_collection_begins"_k),
                                       global("_collection_ends"_k));
            });
        }
    });
    module.def("_collection_ends", [](const nb::object& phase, const nb::object& /*info*/) {
        if (adopt(phase) == "stop"_k) collection_ends();
    });
    module.def("_collections_watched_no_more", [] {
        best_effort([] {
            const Object callbacks = import_from("gc"_k, "callbacks"_k);
            for (const Text& name : {"_collection_begins"_k, "_collection_ends"_k}) {
                if (callbacks.method("__contains__"_k, global(name))) {
                    callbacks.method("remove"_k, global(name));
                }
            }
        });
        collections_watched_no_more();
    });
    stay_around_the_others(global("_collection_begins"_k), global("_collection_ends"_k));
    // Once the program's own exit handlers are done: they may still enter runs.
    import_from("atexit"_k, "register"_k)(global("_collections_watched_no_more"_k));
}

}  // namespace

void bind_collector_pause(nb::module_& module) {
    watch_collections(module);
    module.def("_without_collector", call_within<CollectorPaused>,
               "Calls `call(*arguments)` with the collector paused on every thread until it "
               "returns.");
    module.def("_with_collector", call_within<CollectorResumed>,
               "Calls `call(*arguments)` with this thread's pause of the collector lifted.");
}

}  // namespace tarvon
