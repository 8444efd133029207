#include "recording/payloads.h"

#include "host/environment.h"
#include "host/json.h"
#include "platform/package.h"
#include "recording/bindings.h"

namespace tarvon {
namespace {

Text placeholder_for(const Object& value) {
    return concat("<unserializable: "_k, value.class_name(), ">"_k);
}

/// The text form of a key that JSON cannot carry, numbered if it would displace another entry.
Text text_key(const Object& key, const Dict& original, const Dict& rebuilt) {
    Text text = best_effort<Text>([&] { return Text::of(key); }, placeholder_for(key));
    while (original.contains(text) || rebuilt.contains(text))
        text = concat(text, "#"_k, rebuilt.size());
    return text;
}

/// Makes a value representable as JSON in one pass. Whatever `json.dumps` would take as it stands
/// comes back as the very same object.
class JsonConverter {
public:
    Object convert(const Object& value) {
        if (is_json_scalar(value)) return value;
        const Descent descent;
        if (is_a<Dict>(value)) return convert_entries(as<Dict>(value));
        if (is_a<List>(value) || is_a<Tuple>(value)) return convert_items(value);

        for (const Text& method : {"model_dump"_k, "dict"_k}) {
            if (!value.has_attr(method)) continue;
            if (std::optional<Object> dumped = convert_dump(value, method)) return *dumped;
        }
        return placeholder_for(value);
    }

private:
    // An object may dump to itself, or to ever new ones as a mock does. Once dumps have proved
    // endless they are followed only a little way, or every branch would be followed as far.
    static constexpr int deepest_dump = 100;
    static constexpr int deepest_after_runaway = 4;

    Object convert_entries(const Dict& dictionary) {
        std::vector<Field> entries = dictionary.entries();
        bool changed = false;
        for (auto& [key, item] : entries) {
            changed |= replace(item, convert(item)) || !is_json_scalar(key);
        }
        if (!changed) return dictionary;

        Dict rebuilt;
        for (const auto& [key, item] : entries) {
            rebuilt.set(is_json_scalar(key) ? key : Object(text_key(key, dictionary, rebuilt)),
                        item);
        }
        return rebuilt;
    }

    Object convert_items(const Object& sequence) {
        std::vector<Object> items = elements(sequence);
        bool changed = false;
        for (Object& item : items) changed |= replace(item, convert(item));
        return changed ? List(items) : sequence;
    }

    /// Nothing when the dump, or its conversion, fails.
    std::optional<Object> convert_dump(const Object& value, const Text& method) {
        if (nesting_ >= nesting_limit_) {
            nesting_limit_ = deepest_after_runaway;
            return std::nullopt;
        }
        std::optional<Object> converted;
        ++nesting_;
        const Failure failure = attempt([&] { converted = convert(value.method(method)); });
        --nesting_;
        if (failure && failure->is(PyExc_RecursionError)) nesting_limit_ = deepest_after_runaway;
        return converted;
    }

    int nesting_ = 0;
    int nesting_limit_ = deepest_dump;
};

bool scrubbing_is_on() { return !environment::says_no("TARVON_REDACT_TELEMETRY"); }

Object scrub_telemetry(const Object& value) {
    if (!global("_telemetry_redaction_enabled"_k)()) return value;
    return best_effort([&] { return package::redact_value(value); }, value);
}

Object json_safe(const Object& value) { return JsonConverter().convert(value); }

Object safe_json_payload(const Object& value) { return scrub(global("_json_safe"_k)(value)); }

void set_result(TarvonContext& run, const Dict& result) { run.result = safe_payload(result); }

}  // namespace

void bind_payloads(Module& module, ContextClass& context) {
    module.def("_telemetry_redaction_enabled", scrubbing_is_on)
        .def("_scrub_telemetry", scrub_telemetry, "value"_a)
        .def("_json_safe", json_safe, "value"_a)
        .def("_safe_json_payload", safe_json_payload, "value"_a);
    context.def("set_result", set_result, "result"_a,
                "Set the result that the run is completed with, replacing any earlier one.");
}

}  // namespace tarvon
