// The turns of a conversation: what the user said, and what the agent answered.

#include "conversation/bindings.h"
#include "conversation/exchange.h"
#include "governance/checks.h"
#include "recording/redaction.h"

namespace tarvon {
namespace {

Dict message_attributes(const Text& direction, const Maybe<Dict>& metadata) {
    Dict attributes{{"io.direction"_k, direction}};
    attributes.update(metadata);
    return attributes;
}

// Instrumentors learn of the user's message only after the first LLM call, so it is put at the very
// start of the trace rather than where it was reported.
void record_user_message(TarvonContext& run, const Text& content, const Text& message,
                         const Maybe<Dict>& metadata) {
    const Text cleaned = clean_text(run, content.otherwise(message));
    const Span span{.name = "user_message"_k,
                    .kind = "io"_k,
                    .attributes = message_attributes("inbound"_k, metadata),
                    .input_data = Dict{{"content"_k, cleaned}}};
    const Moment start{.start_offset_ms = 0, .parent_position = now(run).parent_position};
    {
        const Hold hold(run);
        run.conversation.user_turns += 1;
        run.conversation.message_count += 1;
        buffer_event(hold, exchange_step("user_message"_k, "user_message"_k, cleaned), span, 0,
                     start);
    }
    trigger_governance(run);
}

void record_agent_response(TarvonContext& run, const Text& content, const Maybe<Dict>& metadata) {
    buffer_event(run, exchange_step("agent_response"_k, "agent_response"_k, content),
                 {.name = "agent_response"_k,
                  .kind = "io"_k,
                  .attributes = message_attributes("outbound"_k, metadata),
                  .output_data = Dict{{"content"_k, content}}},
                 [&] {
                     run.conversation.assistant_turns += 1;
                     run.conversation.message_count += 1;
                 });
    trigger_governance(run);
}

}  // namespace

void bind_messages(ContextClass& context) {
    context
        .def("record_user_message", record_user_message, "content"_a = "", nb::kw_only(),
             "message"_a = "", "metadata"_a = nb::none(),
             "Record what the user said, scrubbed. `message` is another name for `content`.")
        .def("record_agent_response", record_agent_response, "content"_a, nb::kw_only(),
             "metadata"_a = nb::none(), "Record what the agent told the user, as it was said.");
}

}  // namespace tarvon
