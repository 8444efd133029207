#include "platform/tracing.h"

#include "host/error.h"
#include "host/module.h"

namespace tarvon::tracing {
namespace {

constexpr int flush_timeout_ms = 5000;

template <class... Description>
void set_status(const Object& span, const Text& code, const Description&... description) {
    const Object status_code = import_from("opentelemetry.trace"_k, "StatusCode"_k).attr(code);
    span.method("set_status"_k,
                import_from("opentelemetry.trace"_k, "Status"_k)(status_code, description...));
}

bool has_current_span() {
    return static_cast<bool>(
        import_from("tarvon_observe.tracing._compat"_k, "_has_current_span"_k)());
}

/// What `start` returns, started as a child of `agent` where this thread or task has no span.
template <class Start>
Object start_within(const Object& agent, const Start& start) {
    if (!is_real(agent) || has_current_span()) return start();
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

Object safe_attribute(const Object& value) {
    return import_from("tarvon_observe.tracing._compat"_k, "_safe_attr"_k)(value);
}

void flush() {
    import_from("tarvon_observe.tracing"_k, "flush_tracing"_k)
        .call({{"timeout_millis"_k, flush_timeout_ms}});
}

Object no_op_span() { return global("NoOpSpan"_k)(); }

bool is_real(const Object& span) { return span && !span.is_instance(global("NoOpSpan"_k)); }

void mirror(const Object& agent, const Text& starter, Fields keywords, Fields attributes,
            const Text& failure) {
    best_effort([&] {
        const Object span = start_within(agent, [&] { return global(starter).call(keywords); });
        if (span.type().is(global("NoOpSpan"_k))) return;
        try_finally(
            [&] {
                for (const auto& [key, value] : attributes) {
                    if (!value.is_none())
                        span.method("set_attribute"_k, key, safe_attribute(value));
                }
                if (!failure) return;
                span.method("set_attribute"_k, "error.type"_k, "_OTHER"_k);
                set_status(span, "ERROR"_k, safe_attribute(failure));
            },
            [&] { span.method("end"_k); });
    });
}

Object start_agent_span(Fields keywords) { return global("start_agent_span"_k).call(keywords); }

Object attach(const Object& span) {
    const Object context = import_from("opentelemetry.trace"_k, "set_span_in_context"_k)(span);
    return import_from("opentelemetry.context"_k, "attach"_k)(context);
}

void detach(const Object& token) { import_from("opentelemetry.context"_k, "detach"_k)(token); }

void mark_ok(const Object& span) { set_status(span, "OK"_k); }

void mark_failed(const Object& span, const Object& exception) {
    // A description that cannot be encoded would cost the exporter its whole batch.
    set_status(span, "ERROR"_k, safe_attribute(describe(exception)));
    // So is an event text: the message, or a traceback whose file or line holds a lone surrogate.
    const Object texts =
        import_from("tarvon_observe.tracing._compat"_k, "_exception_texts"_k)(exception);
    if (texts.is_none()) {
        span.method("record_exception"_k, exception);
    } else {
        span.method("record_exception"_k, exception, texts);
    }
    import_from("tarvon_observe.utils.exception_attrs"_k, "set_exception_attrs"_k)
        .call({span, exception}, {{"escaped"_k, true}});
}

}  // namespace tarvon::tracing
