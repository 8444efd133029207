// Storing a memory through the run: one call traces it, has it judged, and writes it to the control
// plane's memory store. Each stage goes ahead whatever became of the one before, a block included.

#include "host/text_form.h"
#include "memory/activity.h"
#include "memory/bindings.h"
#include "platform/embeddings.h"
#include "recording/payloads.h"

namespace tarvon {
namespace {

// What both kinds of memory hand to `remember`. It is built for the one call, and nothing keeps it
// afterwards.
struct Recollection {
    // Doubles as the memory type of the recorded write.
    Text tier;
    Text slot_name;
    // None stands for the run's default scope, which is worked out when the memory is stored.
    Maybe<Text> scope_key;
    // The value itself for an episodic memory, the content's text for a semantic one.
    Object data;
};

/// `write` is given the run id and the scope, and is called only once the run has an id.
template <class Write>
void remember(TarvonContext& run, const Recollection& memory, const Write& write) {
    // Covers the store's write as well, so an ordinary error there does not reach the agent, and
    // the caller gets no sign that the memory was not stored.
    best_effort([&] {
        const Text scope = memory.scope_key ? memory.scope_key.value() : default_memory_scope(run);
        // One description serves both records: the span takes its first 200 characters, the
        // recorded write up to 2000.
        const Text content = describe(memory.data, 2000);
        trace_memory(run, "write"_k, memory.tier, memory.slot_name, content.first(200));
        // A guard of its own, because a policy's block is raised from here. With the outer guard
        // alone, that error would leave the whole block and skip the store's write below.
        best_effort([&] {
            record_memory_write(run, memory.tier, content.first(2000), memory.slot_name, scope,
                                memory.data);
        });
        // A run without an id or a client stops here, with the memory traced and judged but not
        // sent to the store.
        if (const Object run_id = run.run_id(); run_id && run.client) write(run_id, scope);
    });
}

// `memory_type` goes to the store only; the recorded write has "episodic" as its type whatever is
// passed. The data reaches the client as it was given, not as the shortened description that the
// span carries.
void remember_episodic(TarvonContext& run, const Text& slot_name, const Object& data,
                       const Maybe<Text>& scope_key, Whole ttl_seconds,
                       const Maybe<Whole>& max_items, const Maybe<Text>& memory_type) {
    remember(run, {"episodic"_k, slot_name, scope_key, data},
             [&](const Object& run_id, const Text& scope) {
                 // The captures by reference hold because `remember` calls this before it returns.
                 client::write_episodic_memory(run.client, {{"run_id"_k, run_id},
                                                            {"slot_name"_k, slot_name},
                                                            {"scope_key"_k, scope},
                                                            {"data"_k, data},
                                                            {"memory_type"_k, memory_type},
                                                            {"ttl_seconds"_k, ttl_seconds},
                                                            {"max_items"_k, max_items}});
             });
}

void remember_semantic(TarvonContext& run, const Text& slot_name, const Text& content,
                       const Maybe<Text>& scope_key, Real importance, const Maybe<List>& tags,
                       const Maybe<Text>& fact_key, const Text& source_tool,
                       const Maybe<ListOf<Number>>& content_embedding) {
    // Returns ahead of `remember`, so empty content leaves no span and no recorded write, and
    // consults no gate.
    if (!content) return;
    remember(
        run, {"semantic"_k, slot_name, scope_key, content},
        [&](const Object& run_id, const Text& scope) {
            // Worked out in here, and not before `remember`, so that no text is embedded for a run
            // that could not store the fact. The content is scrubbed first, since embedding it
            // sends it to an outside service. An embedding from the caller is used as it stands,
            // and then nothing is sent out for one.
            const Maybe<List> embedding = content_embedding ? Maybe<List>(content_embedding)
                                                            : embed_text(Text::of(scrub(content)));
            if (!embedding) return;
            client::write_semantic_fact(run.client, {{"run_id"_k, run_id},
                                                     {"slot_name"_k, slot_name},
                                                     {"scope_key"_k, scope},
                                                     {"content"_k, content.first(longest_fact)},
                                                     {"content_embedding"_k, embedding},
                                                     {"importance"_k, importance},
                                                     {"tags"_k, tags},
                                                     {"fact_key"_k, fact_key},
                                                     {"source_tool"_k, source_tool}});
        });
}

}  // namespace

// `slot_name` and the value to store have no default, so Python refuses a call that lacks them.
// The default `ttl_seconds` of 86400 is one day. `_embed_text` ignores the run, which it takes
// only because a method is passed its object first.
void bind_remember(ContextClass& context) {
    context
        .def("remember_episodic", remember_episodic, nb::kw_only(), "slot_name"_a, "data"_a,
             "scope_key"_a = nb::none(), "ttl_seconds"_a = 86400, "max_items"_a = nb::none(),
             "memory_type"_a = nb::none(),
             "Store a value under a slot in the control plane's memory store, as it is given.")
        .def("remember_semantic", remember_semantic, nb::kw_only(), "slot_name"_a, "content"_a,
             "scope_key"_a = nb::none(), "importance"_a = 0.7, "tags"_a = nb::none(),
             "fact_key"_a = nb::none(), "source_tool"_a = "", "content_embedding"_a = nb::none(),
             "Store a fact with its embedding in the control plane's memory store.\n\n"
             "Without `content_embedding` it is embedded through OpenAI, which takes the `openai`\n"
             "package and OPENAI_API_KEY. With no embedding the fact is recorded but not stored.")
        .def(
            "_embed_text",
            [](const TarvonContext& /*run*/, const Text& content) { return embed_text(content); },
            "content"_a);
}

}  // namespace tarvon
