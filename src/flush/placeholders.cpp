// Instrumentors record the retrievals they see with documents that are only made-up ids. Where the
// agent recorded the same source with real documents, those spans say nothing and are removed.

#include "flush/bindings.h"
#include "flush/flush.h"

namespace tarvon {
namespace {

bool is_real_document(const Object& document) {
    if (!is_a<Dict>(document)) return false;
    const Object id = document.get("id"_k);
    return as<Dict>(document).size() != 1 || !is_a<Text>(id) ||
           !as<Text>(id).method("startswith"_k,
                                global("TarvonContext"_k).attr("_PLACEHOLDER_ID_PREFIXES"_k));
}

bool is_placeholder_retrieval(const Dict& span) {
    const Object documents = span.get("output_data"_k).otherwise(Dict()).get("documents"_k);
    return !documents || std::ranges::none_of(elements(documents), is_real_document);
}

/// The retriever spans that name a source, by the part of it after its last dot.
Dict retrievals_by_family(const List& spans) {
    Dict families;
    for (const Object& span : spans) {
        if (span.get("kind"_k) != "retriever"_k) continue;
        const Dict attributes = attributes_of(span);
        const Object source =
            attributes.get("tarvon.retrieval.source"_k).otherwise(attributes.get("source"_k));
        if (!source) continue;
        const Text family = as<Text>(source).after_last("."_k);
        families.set_if_absent(family, List());
        as<List>(families.item(family)).append(span);
    }
    return families;
}

}  // namespace

// The documents are the caller's objects, so they are judged outside the lock. Removing by identity
// leaves alone whatever was recorded meanwhile.
void remove_placeholder_retrievals(TarvonContext& run) {
    const List redundant;
    for (const Field& family : retrievals_by_family(snapshot(run, run.buffers.spans)).entries()) {
        const auto spans = as<List>(family.value);
        if (spans.size() < 2) continue;
        const List placeholders;
        for (const Object& span : spans) {
            if (is_placeholder_retrieval(as<Dict>(span))) placeholders.append(span);
        }
        if (placeholders.size() < spans.size()) redundant.extend(placeholders);
    }
    if (redundant.empty()) return;

    const Hold hold(run);
    const List& spans = run.buffers.spans.records;
    spans.assign(spans.without(redundant));
}

void bind_placeholders(ContextClass& context) {
    adopt(context).set_attr("_PLACEHOLDER_ID_PREFIXES"_k,
                            Tuple::of("hit_"_k, "match_"_k, "row_"_k, "result_"_k));
    context.def("_deduplicate_retrieval_spans", remove_placeholder_retrievals)
        .def_static("_is_placeholder_retrieval", is_placeholder_retrieval, "span"_a);
}

}  // namespace tarvon
