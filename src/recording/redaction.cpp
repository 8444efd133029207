#include "recording/redaction.h"

#include <span>
#include <utility>

#include "host/walk.h"
#include "recording/bindings.h"
#include "recording/payloads.h"

namespace tarvon {
namespace {

struct Replacement {
    Text sensitive;
    Text marker;
};

bool is_marker(const Text& part) { return part.starts_with("[REDACTED:"_k); }

/// Walks the redacted text beside the original: what lies between two literals went to a marker.
void find_replacements(const Text& original, const Text& redacted,
                       std::vector<Replacement>& found) {
    std::vector<Text> parts;
    for (const Object& part :
         elements(import_from("re"_k, "split"_k)(R"((\[REDACTED:\w+\]))"_k, redacted))) {
        if (part) parts.push_back(as<Text>(part));
    }

    Py_ssize_t cursor = 0;
    auto next_literal = parts.begin();
    for (auto part = parts.begin(); part != parts.end(); ++part) {
        if (!is_marker(*part)) {
            if (const auto start = original.find(*part, cursor)) cursor = *start + part->size();
            continue;
        }
        next_literal = std::find_if_not(std::max(next_literal, part), parts.end(), is_marker);
        const std::optional end =
            next_literal == parts.end() ? original.size() : original.find(*next_literal, cursor);
        if (!end.has_value()) continue;
        if (*end > cursor) found.push_back({original.slice(cursor, *end), *part});
        cursor = *end;
    }
}

/// The function installed on a run. Python cannot look inside it, so no repr() shows a secret.
struct Redactor {
    std::vector<Replacement> replacements;

    Text operator()(Text text) const {
        for (const auto& [sensitive, marker] : replacements) text = text.replace(sensitive, marker);
        return text;
    }
};

Object redact_text(const TarvonContext& run, const Text& text) {
    if (!text || !run.redaction.function) return text;
    return run.redaction.function(text);
}

/// The walk that the calls of `_redact_dict` on this thread for one run are part of. The outermost
/// call starts it; the calls it makes for the parts, through the object, join it, so that a part
/// met in several places is redacted once.
struct RedactionWalk {
    const TarvonContext* run;
    Walk walk;
};

thread_local constinit RedactionWalk* current_walk = nullptr;

Object redact_parts(const TarvonContext& run, Walk& walk, const Object& data) {
    const Walk::Level level(walk);
    if (!walk.enter(data)) return Walk::cut();
    if (is_a<Dict>(data)) {
        std::vector<Field> entries = as<Dict>(data).entries();
        std::size_t kept = 0;
        while (kept < entries.size() && !walk.exhausted()) {
            Field& entry = entries[kept++];
            const auto vouched = Walk::vouch_for(data, entry.value);
            entry.value = redact_payload(run, entry.value);
        }
        return Dict(std::span(entries).first(kept));
    }
    std::vector<Object> items = elements(data);
    bool changed = false;
    std::size_t kept = 0;
    while (kept < items.size() && !walk.exhausted()) {
        Object& item = items[kept++];
        changed |= replace(item, redact_payload(run, item));
    }
    if (kept < items.size()) {
        changed = true;
        items.resize(kept);
    }
    if (is_a<List>(data)) return List(items);
    return changed ? Object(Tuple(items)) : data;
}

Object redact_in_walk(const TarvonContext& run, Walk& walk, const Object& data) {
    if (walk.exhausted()) return Walk::cut();
    if (!is_a<Dict>(data) && !is_a<List>(data) && !is_a<Tuple>(data)) {
        walk.take();
        return is_a<Text>(data) ? run.self().method("_redact_text"_k, data) : data;
    }
    return walk.visit(data, 0, [&] { return redact_parts(run, walk, data); });
}

Object redact_dict(const TarvonContext& run, const Object& data) {
    if (current_walk && current_walk->run == &run)
        return redact_in_walk(run, current_walk->walk, data);
    RedactionWalk walk{&run, {}};
    RedactionWalk* const outer = std::exchange(current_walk, &walk);
    Object redacted;
    try_finally([&] { redacted = redact_in_walk(run, walk.walk, data); },
                [&] { current_walk = outer; });
    return redacted;
}

}  // namespace

void set_up_redaction(TarvonContext& run, const Maybe<Dict>& original_inputs,
                      const Dict& redacted_inputs) {
    if (!original_inputs) return;
    std::vector<Replacement> found;
    for (const auto& [key, redacted] : redacted_inputs.entries()) {
        const Object original = original_inputs.get(key);
        if (!is_a<Text>(original) || !is_a<Text>(redacted) || original == as<Text>(redacted))
            continue;
        find_replacements(as<Text>(original), as<Text>(redacted), found);
    }
    if (found.empty()) return;

    // Longest first, so that a fragment inside a longer one does not break up its match.
    std::ranges::stable_sort(found, std::greater(),
                             [](const Replacement& each) { return each.sensitive.size(); });
    run.redaction.function = instantiate(Redactor{std::move(found)});
}

Text clean_text(const TarvonContext& run, const Text& text) {
    return as<Text>(scrub(run.self().method("_redact_text"_k, text)));
}

void bind_redaction(Module& module, ContextClass& context) {
    nb::class_<Redactor>(module, "_Redactor").def("__call__", &Redactor::operator(), "text"_a);
    context
        .def("_setup_content_redaction", set_up_redaction, "original_inputs"_a, "redacted_inputs"_a)
        .def("_redact_text", redact_text, "text"_a)
        .def("_redact_dict", redact_dict, "data"_a);
}

}  // namespace tarvon
