// Container spans: records that enclose whatever their thread or task records while they are open.
#pragma once

#include "context/context.h"

namespace tarvon {

/// Returns the handle that `exit_span` takes.
Dict enter_span(TarvonContext& run, const Text& name, const Text& kind,
                const Maybe<Dict>& attributes, const Maybe<Dict>& input_data);

void exit_span(TarvonContext& run, const Maybe<Dict>& handle, const Maybe<Dict>& output_data,
               const Text& status = "ok"_k, const Text& error = {},
               const Maybe<Exception>& exception = {});

struct Marker {
    Text name;
    Text kind;
    Dict attributes;
    Maybe<Dict> input_data;
    Maybe<Dict> output_data;
};

/// Records a container that is closed at once. It stands on the parent stack of a copy of this
/// thread's or task's context while it is open. Never raises an ordinary error.
void record_marker(TarvonContext& run, const Marker& marker);

}  // namespace tarvon
