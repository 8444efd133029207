// Markers for where a run waited and where one picked up again. No failure of theirs reaches the
// agent.

#include "context/records.h"
#include "conversation/bindings.h"
#include "host/text_form.h"
#include "recording/container_spans.h"

namespace tarvon {
namespace {

// Suspends once, for as long as the with block runs. Reason and metadata are taken by value so
// that the coroutine's frame owns them, since the references passed to start may end before the
// block does.
Task<void> pause(TarvonContext& run, Text reason, Dict metadata) {
    Maybe<Dict> handle;
    best_effort([&] {
        const Dict attributes{{"_phase"_k, "pause_marker"_k}, {"pause_reason"_k, reason}};
        // The prefix keeps the caller's names off the fixed keys: a keyword pause_reason='x' is
        // stored as pause.pause_reason and leaves pause_reason alone.
        for (const auto& [name, value] : metadata.entries())
            attributes.set(concat("pause."_k, name), value);
        handle = enter_span(run, "paused"_k, "io"_k, attributes, Dict{{"reason"_k, reason}});
    });
    // A failure inside the block comes back here as a value, so the span is closed first and the
    // error is rethrown after it.
    const Failure raised = co_await WithBlock();
    best_effort([&] { exit_span(run, handle, Dict{{"reason"_k, reason}}); });
    if (raised) throw Error(*raised);
}

void mark_resumed(TarvonContext& run, const Text& from_run_id, const Object& payload) {
    const Dict attributes{{"_phase"_k, "post_resume"_k}};
    attributes.set_if_true("resumed_from_run_id"_k, from_run_id);
    best_effort([&] {
        Maybe<Dict> output;
        // Only None counts as no payload, so 0 or an empty dict is still recorded.
        if (!payload.is_none()) output = Dict{{"payload"_k, text_form(payload, 500)}};
        record_marker(run, {.name = "resumed"_k,
                            .kind = "io"_k,
                            .attributes = attributes,
                            .input_data = wrap_if_true("from_run_id"_k, from_run_id),
                            .output_data = output});
    });
}

}  // namespace

void bind_pauses(ContextClass& context) {
    const auto start = [](TarvonContext& run, const Text& reason, const Dict& metadata) {
        return make_generator("TarvonContext.pause"_k, run.self(), pause(run, reason, metadata));
    };
    // The factory is built once, at binding, and kept in the lambda for every later call.
    const auto open = [factory = scope_factory(start)](const TarvonContext& run, const Text& reason,
                                                       const nb::kwargs& metadata) -> Scope {
        return factory(run.self(), reason, adopt(metadata));
    };
    context
        .def("pause", open, "reason"_a = "awaiting_user", "metadata"_a,
             nb::sig("def pause(self, reason: str = 'awaiting_user', **metadata: typing.Any) "
                     "-> contextlib._GeneratorContextManager[None]"),
             "Return a `with` block that marks a wait in the trace. It may enclose an `await`.")
        .def("mark_resumed", mark_resumed, nb::kw_only(), "from_run_id"_a = "",
             "payload"_a = nb::none(), "Mark that this run continues one that paused earlier.");
}

}  // namespace tarvon
