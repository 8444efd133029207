// Grafts the spans that the span processor captured from other libraries onto the run's own tree.

#include "context/lineage.h"
#include "context/records.h"
#include "flush/bindings.h"
#include "flush/flush.h"

namespace tarvon {
namespace {

bool is_llm_span_of(const Object& span, const Text& model) {
    return span.get("kind"_k) == "llm"_k && attributes_of(span).get("model"_k) == model;
}

/// Gives a recorded LLM span what only the capture of the same call knows. Overwrites nothing.
void enrich(TarvonContext& run, const Object& span, const Object& capture) {
    const Dict captured = attributes_of(capture);
    std::vector<Field> extras;
    for (const Text& key : {"finish_reasons"_k, "response_model"_k, "system"_k}) {
        if (captured.contains(key)) extras.push_back({key, captured.get(key)});
    }
    const Object prefixes = run.self().attr("_FRAMEWORK_ATTR_PREFIXES"_k);
    for (const Field& entry : captured.entries()) {
        if (as<Text>(entry.key).method("startswith"_k, prefixes)) extras.push_back(entry);
    }
    const Dict attributes = attributes_of(span);
    const Object duration = capture.get("duration_ms"_k);
    const bool lacks_duration = duration && !span.get("duration_ms"_k);

    const Hold hold(run);
    for (const auto& [key, value] : extras) attributes.set_if_absent(key, value);
    if (lacks_duration) as<Dict>(span).set("duration_ms"_k, duration);
}

void enrich_manual_span(TarvonContext& run, const Text& model, const Dict& capture) {
    for (const Object& span : snapshot(run, run.buffers.spans)) {
        if (is_llm_span_of(span, model)) return enrich(run, span, capture);
    }
}

/// What the merge needs to know of the spans that were recorded by hand.
struct Recorded {
    explicit Recorded(const List& spans) {
        for (const Object& span : spans) {
            const Object kind = span.get("kind"_k);
            if (kind == "llm"_k) {
                if (const Object model = attributes_of(span).get("model"_k)) {
                    first_span_by_model.set_if_absent(model, span);
                }
            } else if (kind == "retriever"_k) {
                if (const Object source = attributes_of(span).get("retrieval.source"_k))
                    sources.add(source);
            }
            if (const Object id = span.get("_otel_span_id"_k)) {
                position_by_id.set_unless_none(id, span.get("position"_k));
            }
        }
    }

    Dict first_span_by_model;
    Set sources;
    Dict position_by_id;
};

/// Whether a capture adds no span of its own. One that repeats an LLM call is folded into it.
bool pass_over(TarvonContext& run, const Recorded& recorded, const Object& capture) {
    const Object kind = capture.get("kind"_k);
    if (kind == "llm"_k) {
        const Object span = recorded.first_span_by_model.get(attributes_of(capture).get("model"_k));
        if (!span.is_none()) enrich(run, span, capture);
        return !span.is_none();
    }
    if (kind == "retriever"_k) {
        return !recorded.sources.empty() &&
               recorded.sources.contains(attributes_of(capture).get("retrieval.source"_k));
    }
    return kind == "governance"_k || kind == "agent"_k;
}

Whole start_offset_ms(const TarvonContext& run, const Object& capture) {
    const Object start_ns = capture.get("_otel_start_ns"_k);
    if (!start_ns || run.clocks.start_wall_ms == 0.0) return run.elapsed_ms();
    const double start_ms = as<Real>(divide(as<Number>(start_ns), 1'000'000));
    return std::max(Whole(), Whole::truncate(start_ms - run.clocks.start_wall_ms));
}

/// A capture on its way to becoming a span record.
struct Graft {
    Span span;
    Moment moment;  // its parent position holds unless `parent` is set
    Object parent_id;
    std::optional<std::size_t> parent{};  // the graft that it hangs on
    bool dropped = false;                 // it only repeats its parent's name
};

Graft graft_of(const TarvonContext& run, const Object& capture) {
    const Object attributes = capture.get("attributes"_k, Dict());
    if (attributes && !is_a<Dict>(attributes)) throw_wrong_type("a dictionary", attributes);
    return {.span = {.name = capture.get("name"_k, "otel-span"_k),
                     .kind = capture.get("kind"_k, "chain"_k),
                     .status = capture.get("status"_k, "ok"_k),
                     .duration_ms = capture.get("duration_ms"_k),
                     .attributes = attributes,
                     .input_data = capture.get("input_data"_k),
                     .output_data = capture.get("output_data"_k)},
            .moment = {start_offset_ms(run, capture), current_step_position()},
            .parent_id = capture.get("_otel_parent_id"_k)};
}

void find_parents(std::vector<Graft>& grafts, const Dict& index_by_id, const Recorded& recorded) {
    for (Graft& graft : grafts) {
        if (!graft.parent_id) continue;
        if (const Object index = index_by_id.get(graft.parent_id); !index.is_none()) {
            graft.parent = static_cast<std::size_t>(as<Whole>(index).value());
            const Object& parent_name = grafts.at(*graft.parent).span.name;
            graft.dropped = parent_name && parent_name.equals(graft.span.name);
        }
        if (const Object position = recorded.position_by_id.get(graft.parent_id);
            !position.is_none()) {
            graft.moment.parent_position = position;
            graft.parent.reset();
        }
    }
}

/// Hangs each child of a dropped graft on its nearest surviving ancestor.
void bypass_dropped(std::vector<Graft>& grafts) {
    std::vector<Graft*> path;
    for (Graft& start : grafts) {
        // Cutting each link on the way up ends a loop of parent ids, and mending them all on the
        // way back keeps the whole linear.
        Graft* top = &start;
        while (top->parent.has_value() && grafts[*top->parent].dropped) {
            path.push_back(top);
            top = &grafts[*std::exchange(top->parent, {})];
        }
        for (Graft* below : path) {
            below->parent = top->parent;
            below->moment.parent_position = top->moment.parent_position;
        }
        path.clear();
    }
}

/// A dropped graft still uses up its position.
void buffer_grafts(const Hold& hold, const std::vector<Graft>& grafts) {
    Buffers& buffers = hold.run.buffers;
    const Whole first = buffers.last_position + 1;
    const List records;
    for (std::size_t index = 0; index < grafts.size(); ++index) {
        const Graft& graft = grafts[index];
        if (graft.dropped) continue;
        Moment moment = graft.moment;
        if (graft.parent.has_value()) moment.parent_position = first + *graft.parent;
        records.append(span_record(graft.span, first + index, moment));
    }
    buffers.last_position += grafts.size();
    buffers.spans.records.extend(records);
}

}  // namespace

void merge_captures(TarvonContext& run, const List& captures) {
    if (captures.empty()) return;
    const Recorded recorded(snapshot(run, run.buffers.spans));

    std::vector<Graft> grafts;
    const Dict index_by_id;
    for (const Object& item : captures) {
        const auto capture = as<Dict>(item);
        if (pass_over(run, recorded, capture)) continue;
        if (const Object id = capture.get("_otel_span_id"_k)) index_by_id.set(id, grafts.size());
        grafts.push_back(graft_of(run, capture));
    }
    find_parents(grafts, index_by_id, recorded);
    bypass_dropped(grafts);
    buffer_grafts(Hold(run), grafts);
}

void bind_merge(ContextClass& context) {
    adopt(context).set_attr(
        "_FRAMEWORK_ATTR_PREFIXES"_k,
        Tuple::of("tarvon.langchain."_k, "tarvon.crewai."_k, "tarvon.autogen."_k, "tarvon.agno."_k,
                  "tarvon.langroid."_k, "tarvon.composio."_k, "tarvon.camel."_k,
                  "tarvon.pydanticai."_k, "tarvon.smolagents."_k, "tarvon.letta."_k));
    context
        .def("_merge_otel_spans",
             [](TarvonContext& run) { merge_captures(run, snapshot(run, run.buffers.captures)); })
        .def("_enrich_manual_span", enrich_manual_span, "model"_a, "otel_span"_a);
}

}  // namespace tarvon
