// What is said about a run rather than done in it: scores, tags, metadata, the libraries it used.

#include "context/records.h"
#include "platform/tracing.h"
#include "recording/bindings.h"
#include "recording/payloads.h"

namespace tarvon {
namespace {

// `annotations` is a handle to one of the run's own dicts, so setting through the const reference
// changes the run. A key that is used again replaces its earlier value.
void store(TarvonContext& run, const Dict& annotations, const Text& key, const Object& value) {
    const Hold hold(run);
    annotations.set(key, value);
}

template <class Value>
void put_on_agent_span(const TarvonContext& run, const Text& prefix, const Text& key,
                       const Value& value) {
    // `value` is a callable, so the conversion runs only for a real span and inside the guard. A
    // value that cannot be converted costs the span its attribute, while the annotation stored by
    // the caller stays.
    best_effort([&] {
        const Object span = run.trace.span;
        if (!tracing::is_real(span)) return;
        const Object full_key =
            tracing::safe_attribute(concat(tracing::attribute_key(prefix), key));
        span.method("set_attribute"_k, full_key, value());
    });
}

void set_tag(TarvonContext& run, const Text& key, const Text& value) {
    store(run, run.annotations.tags, key, value);
    put_on_agent_span(run, "TAG_PREFIX"_k, key, [&] { return tracing::safe_attribute(value); });
}

void set_metadata(TarvonContext& run, const Text& key, const Object& value) {
    store(run, run.annotations.metadata, key, value);
    // The run keeps the value as it was given; only the span gets the converted copy.
    put_on_agent_span(run, "META_PREFIX"_k, key,
                      [&] { return tracing::safe_attribute(attribute_copy(value)); });
}

void record_integration(TarvonContext& run, const Text& name, const Text& category) {
    store(run, run.annotations.integrations, name, category);
}

/// Names the framework on the newest LLM span of `model`, or of any model when that is empty.
void annotate_framework(TarvonContext& run, const Text& framework, const Text& model) {
    const Hold hold(run);
    const List spans = run.buffers.spans.records;
    // Runs from newest to oldest and stops at the first match. With an LLM span of `a`, a tool
    // span and an LLM span of `b`, in that order, asking for `a` passes over the last two and
    // marks the first. With no spans the index starts at -1 and nothing happens.
    for (Py_ssize_t index = spans.size() - 1; index >= 0; --index) {
        const Object span = spans[index];
        if (!is_a<Dict>(span) || span.get("kind"_k) != "llm"_k) continue;
        const Object held = span.get("attributes"_k);
        const Dict attributes = is_a<Dict>(held) ? as<Dict>(held) : Dict();
        if (model && attributes.get("model"_k) != model) continue;
        // A framework that the span already names is kept, and the search ends here all the same:
        // no older span is marked in its place.
        return attributes.set_if_absent("tarvon.framework"_k, framework);
    }
}

}  // namespace

void bind_annotations(ContextClass& context) {
    context
        .def("record_score", record_score, "name"_a, "value"_a, "data_type"_a = "numeric",
             "comment"_a = "",
             "Record a score for the run. `data_type` is 'numeric', 'boolean' or 'categorical'.")
        .def("set_tag", set_tag, "key"_a, "value"_a,
             "Put a tag on the run's OpenTelemetry span, for searching traces by.")
        .def("set_metadata", set_metadata, "key"_a, "value"_a,
             "Put any value on the run's OpenTelemetry span; a complex one goes as JSON.")
        .def("_record_integration", record_integration, "name"_a, "category"_a)
        .def("_annotate_framework", annotate_framework, "framework"_a, "model"_a = "");
}

}  // namespace tarvon
