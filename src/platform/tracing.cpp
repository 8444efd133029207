#include "platform/tracing.h"

#include <algorithm>

#include "host/error.h"
#include "host/module.h"
#include "host/runtime.h"

namespace tarvon::tracing {
namespace {

constexpr int flush_timeout_ms = 5000;

/// A name of the tracing layer's edge with the API, as it is now.
Object compat(const Text& name) { return global("_tracing_compat"_k, name); }

template <class... Description>
void set_status(const Object& span, const Text& code, const Description&... description) {
    const Object status_code = import_from("opentelemetry.trace"_k, "StatusCode"_k).attr(code);
    span.method("set_status"_k,
                import_from("opentelemetry.trace"_k, "Status"_k)(status_code, description...));
}

/// Whether this thread or task has a current span. Once the tracing layer has found the variable
/// that holds the current context, the context is read from it here, without a call into Python.
bool has_current_span() {
    const Object found = compat("_span_in_context"_k);
    if (is_a<Tuple>(found)) {
        const Tuple place = as<Tuple>(found);  // the variable, and the key of a context's span
        if (place.size() == 2 && ContextVariable::is_variable(place[0])) {
            const Object context = ContextVariable(place[0]).get();
            // The API's contexts are dictionaries; a subclass with its own `in` is left to Python.
            if (Dict::looked_up_as_a_dict(context)) return as<Dict>(context).contains(place[1]);
        }
    }
    return static_cast<bool>(compat("_has_current_span"_k)());
}

bool text_unencodable(PyObject* value) {
    return PyUnicode_Check(value) && PyUnicode_IS_ASCII(value) == 0 &&
           has_surrogates(Object::borrow(value));
}

bool item_unencodable(PyObject* sequence) {
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
    for (Py_ssize_t index = 0; index < size; ++index) {
        if (text_unencodable(PySequence_Fast_GET_ITEM(sequence, index))) return true;
    }
    return false;
}

bool value_unencodable(PyObject* dictionary) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dictionary, &position, &key, &value) != 0) {
        if (text_unencodable(value)) return true;
    }
    return false;
}

/// Whether a text in `value`, or in the items of a list or tuple or the values of a dictionary, has
/// a lone surrogate. Asking costs no call into Python, and ASCII text is not even read.
bool unencodable(PyObject* value) {
    if (PyList_Check(value) || PyTuple_Check(value)) return item_unencodable(value);
    if (PyDict_Check(value)) return value_unencodable(value);
    return text_unencodable(value);
}

/// Whether calling `start`, the starter named `starter`, would start nothing. Each of the tracing
/// layer's own starters returns the no-op span before anything else when it finds no provider, so
/// it need not be called then; any other function in its place always is.
bool starts_nothing(const Text& starter, const Object& start) {
    const Text& layer = "tarvon_observe.tracing.spans"_k;
    return start.is(import_from(layer, starter)) &&
           import_from(layer, "_installed_provider"_k)().is_none();
}

/// Calls the starter with its keywords, their texts escaped where they could not be exported: a
/// text that cannot be encoded would cost the exporter its whole batch, others' spans included.
Object call_starter(const Object& start, Fields keywords) {
    const bool plain = std::none_of(keywords.begin(), keywords.end(), [](const Field& field) {
        return unencodable(field.value.ptr());
    });
    if (plain) return start.call(keywords);
    const Dict given;
    for (const auto& [key, value] : keywords) given.set(key, value);
    const Object escaped = compat("_encodable_keywords"_k)(given);
    return apply(start, Tuple(), as<Dict>(escaped));
}

/// What `start` returns, started as a child of `agent`, a real span, where this thread or task has
/// no span.
template <class Start>
Object start_within(const Object& agent, const Start& start) {
    if (has_current_span()) return start();
    const Object token = attach(agent);
    Object span;
    try_finally([&] { span = start(); }, [&] { detach(token); });
    return span;
}

}  // namespace

bool available() { return static_cast<bool>(global("_HAS_OTEL"_k)); }

bool captures_content() {
    const auto read = [] {
        return static_cast<bool>(import_from("tarvon_observe.tracing"_k, "_capture_content"_k));
    };
    return best_effort<bool>(read, false);
}

Object infer_provider(const Text& model) { return global("_infer_provider"_k)(model); }

Object attribute_key(const Text& constant) { return global("TarvonAttributes"_k).attr(constant); }

Object safe_attribute(const Object& value) { return compat("_safe_attr"_k)(value); }

void flush() {
    import_from("tarvon_observe.tracing"_k, "flush_tracing"_k)
        .call({{"timeout_millis"_k, flush_timeout_ms}});
}

Object no_op_span() { return global("NoOpSpan"_k)(); }

bool is_real(const Object& span) { return span && !span.is_instance(global("NoOpSpan"_k)); }

void mirror(const Object& agent, const Text& starter, Fields keywords, Fields attributes,
            const Outcome& outcome) {
    best_effort([&] {
        const Object start = global(starter);
        const auto started = [&] { return call_starter(start, keywords); };
        // A run whose span is real has a provider, and the question would only cost it time.
        const bool within = is_real(agent);
        if (!within && starts_nothing(starter, start)) return;
        // The API and the SDK's processors make contexts current to start and end a span, and
        // this may run inside a collection.
        const InCopiedContext copy;
        const Object span = within ? start_within(agent, started) : started();
        if (span.type().is(global("NoOpSpan"_k))) return;
        try_finally(
            [&] {
                for (const auto& [key, value] : attributes) {
                    if (!value.is_none())
                        span.method("set_attribute"_k, key, safe_attribute(value));
                }
                if (!outcome.failed) return;
                span.method("set_attribute"_k, "error.type"_k, "_OTHER"_k);
                if (outcome.message) {
                    set_status(span, "ERROR"_k, safe_attribute(outcome.message));
                } else {
                    set_status(span, "ERROR"_k);
                }
            },
            [&] { span.method("end"_k); });
    });
}

Object start_agent_span(Fields keywords) {
    return call_starter(global("start_agent_span"_k), keywords);
}

// The API keeps the current context in a context variable, which these set and reset.
Object attach(const Object& span) {
    const Object context = import_from("opentelemetry.trace"_k, "set_span_in_context"_k)(span);
    const Object attach = import_from("opentelemetry.context"_k, "attach"_k);
    const CollectorPaused paused;
    return attach(context);
}

void detach(const Object& token) {
    const Object detach = import_from("opentelemetry.context"_k, "detach"_k);
    const CollectorPaused paused;
    detach(token);
}

void mark_ok(const Object& span) { set_status(span, "OK"_k); }

void mark_failed(const Object& span, const Object& exception) {
    // A description that cannot be encoded would cost the exporter its whole batch.
    set_status(span, "ERROR"_k, safe_attribute(describe(exception)));
    // So is an event text: the message, or a traceback whose file or line holds a lone surrogate.
    const Object texts = compat("_exception_texts"_k)(exception);
    if (texts.is_none()) {
        span.method("record_exception"_k, exception);
    } else {
        span.method("record_exception"_k, exception, texts);
    }
    import_from("tarvon_observe.utils.exception_attrs"_k, "set_exception_attrs"_k)
        .call({span, exception}, {{"escaped"_k, true}});
}

}  // namespace tarvon::tracing
