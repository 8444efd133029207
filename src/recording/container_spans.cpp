/*
 * Keeps the positions of the open containers as a tuple in a context variable, which serves as the
 * parent stack. `enter_span` buffers the record at once, pushes its position and returns a handle
 * with the record, the token and the start time. `exit_span` needs that handle: it pops the
 * position and completes the same record in place. `record_marker` does both in a copied context.
 */
#include "recording/container_spans.h"

#include "context/lineage.h"
#include "context/records.h"
#include "recording/bindings.h"
#include "recording/payloads.h"

namespace tarvon {
namespace {

// None stands for a kind with no counterpart, such as `custom`; `enter_span` then adds no
// attribute for it.
Object openinference_kind(const Text& kind) {
    if (kind == "tool"_k) return "TOOL"_k;
    if (kind == "agent"_k) return "AGENT"_k;
    if (kind == "llm"_k) return "LLM"_k;
    if (kind == "retrieval"_k) return "RETRIEVER"_k;
    if (kind == "embedding"_k) return "EMBEDDING"_k;
    return {};
}

/// A token fails when it was made in another thread or task, or has been used.
void pop_container(const Object& token) {
    const ContextVariable stack = parent_stack();
    // `attempt` returns the failure, so no failure means that the reset worked. Otherwise the
    // innermost position is dropped by hand: (3, 7) becomes (3), and an empty stack is left alone.
    if (!attempt([&] { stack.reset(token); })) return;
    const auto open = as<Tuple>(stack.get());
    if (!open.empty()) stack.set(open.first(open.size() - 1));
}

/// What closing a container writes into its record.
struct Closure {
    std::vector<Field> attributes;
    Object events;

    void note(const Exception& exception, const Text& error) {
        const Text type_name = exception.class_name();
        // An exception without a message of its own falls back on the caller's `error` text.
        const Text message = describe(exception).otherwise(error);
        const Text stack_trace = format_traceback(exception);
        attributes.push_back({"error.type"_k, type_name});
        attributes.push_back({"error.message"_k, message});
        events = exception_events(type_name, message, stack_trace.first(4000));
    }
};

Object duration_since(const Object& start_ms) {
    if (start_ms.is_none()) return {};
    // Fractions are cut off and the result is never below zero: a start at 1000.0 and an end at
    // 1012.9 give 12.
    return std::max(Whole(), Whole::truncate(monotonic_ms() - as<Real>(start_ms)));
}

}  // namespace

Dict enter_span(TarvonContext& run, const Text& name, const Text& kind,
                const Maybe<Dict>& attributes, const Maybe<Dict>& input_data) {
    // Copied, so that the kind added below does not show up in the caller's dict. A kind that the
    // caller has set itself is kept.
    const Dict own_attributes = attributes ? attributes.value().copy() : Dict();
    if (const Object known = openinference_kind(kind)) {
        own_attributes.set_if_absent("openinference.span.kind"_k, known);
    }
    const Span span{.name = name,
                    .kind = kind,
                    .attributes = own_attributes,
                    .input_data = safe_payload_or_none(input_data)};
    const Moment moment = now(run);
    // The hold ends with this lambda, before the parent stack is touched. A tool's name is noted
    // under the same hold that buffers its span.
    const Dict record = [&] {
        const Hold hold(run);
        if (kind == "tool"_k) run.signals.tools_used.add(name);
        return buffer_span(hold, span, moment);
    }();

    const Object position = record.get("position"_k);
    const ContextVariable stack = parent_stack();
    // The position is known only after buffering, so the push comes last. `add` builds a new
    // tuple, which leaves contexts that share the old one unchanged.
    const Object token = stack.set(add(stack.get(), Tuple::of(position)));
    return {{"span"_k, record},
            {"position"_k, position},
            {"token"_k, token},
            {"start_ms"_k, monotonic_ms()}};
}

void exit_span(TarvonContext& run, const Maybe<Dict>& handle, const Maybe<Dict>& output_data,
               const Text& status, const Text& error, const Maybe<Exception>& exception) {
    if (!handle) return;
    // Popped before the record is looked at, so a handle without a span still takes its position
    // off the stack.
    if (const Object token = handle.get("token"_k); !token.is_none()) pop_container(token);
    const Object span = handle.get("span"_k);
    if (span.is_none()) return;

    const auto record = as<Dict>(span);
    // The payload, the traceback and the duration are worked out before the run is held, so the
    // hold covers only the writes.
    const Object output = output_data.is_none() ? Object() : safe_payload(output_data);
    Closure closure;
    if (error) closure.attributes.push_back({"error"_k, error});
    if (!exception.is_none()) closure.note(exception.value(), error);
    const Object duration_ms = duration_since(handle.get("start_ms"_k));

    const Hold hold(run);
    record.set_unless_none("output_data"_k, output);
    record.set("status"_k, status);
    for (const auto& [key, value] : closure.attributes) {
        // The record may have no attributes yet. A closing value replaces an opening one under the
        // same key.
        record.set_if_absent("attributes"_k, Dict());
        as<Dict>(record.get("attributes"_k)).set(key, value);
    }
    record.set_unless_none("events"_k, closure.events);
    // A duration already in the record wins over the measured one.
    if (record.get("duration_ms"_k).is_none()) record.set_unless_none("duration_ms"_k, duration_ms);
}

void record_marker(TarvonContext& run, const Marker& marker) {
    best_effort([&] {
        // A marker is pushed on the parent stack only while it is open, and it may be recorded
        // from inside a collection, which must replace no variable of the program's context.
        const InCopiedContext copy;
        const Dict handle =
            enter_span(run, marker.name, marker.kind, marker.attributes, marker.input_data);
        exit_span(run, handle, marker.output_data);
    });
}

void bind_container_spans(ContextClass& context) {
    context
        .def("enter_span", enter_span, "name"_a, nb::kw_only(), "kind"_a = "custom",
             "attributes"_a = nb::none(), "input_data"_a = nb::none(),
             "Open a span, and return the handle to give to `exit_span`.\n\n"
             "Until then it is the parent of whatever this thread or task records.")
        .def(
            "exit_span", exit_span, "handle"_a, nb::kw_only(), "output_data"_a = nb::none(),
            "status"_a = "ok", "error"_a = "", "exc"_a = nb::none(),
            "Close a span opened by `enter_span`. `status` is not inferred from `error` or `exc`.");
}

}  // namespace tarvon
