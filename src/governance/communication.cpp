// Messages that the agent sends out: a signal for policies, and a tool span in the trace.

#include "context/records.h"
#include "governance/bindings.h"
#include "governance/checks.h"
#include "platform/tracing.h"

namespace tarvon {
namespace {

// The body is kept at several lengths: whole in the signal, 2000 in the span, 500 in the step and
// the mirror, 100 in the log line. Anything that must judge the full message has to read the
// signal.
void record_communication(TarvonContext& run, const Text& channel, const Text& recipient,
                          const Text& body, const Text& subject, const Maybe<Dict>& metadata,
                          Flag skip_otel) {
    const Text name = "comm:"_k + channel;
    const Text preview = body.first(500);
    const Dict communication{{"channel"_k, channel},
                             {"recipient"_k, recipient},
                             {"body"_k, body},
                             {"subject"_k, subject}};
    // None and an empty dict both leave the key out, so its presence tells that metadata was
    // given. `const` fixes the handle and not the dict behind it, which is why the dict can still
    // be added to.
    communication.set_if_true("metadata"_k, metadata);

    const Step step{.name = name,
                    .output = {{"_kind"_k, "communication"_k},
                               {"channel"_k, channel},
                               {"recipient"_k, recipient},
                               {"preview"_k, preview}}};
    // The caller reports no timing, so the duration is a plain 0.
    const Span span{.name = name,
                    .kind = "tool"_k,
                    .duration_ms = 0,
                    .attributes = Dict{{"io.direction"_k, "outbound"_k}, {"io.channel"_k, channel}},
                    .input_data = Dict{{"channel"_k, channel},
                                       {"recipient"_k, recipient},
                                       {"subject"_k, subject},
                                       {"body"_k, body.first(2000)}}};
    // The signal is appended by the callable, so that storing it is left to `buffer_event` along
    // with the step and the span.
    buffer_event(run, step, span, [&] { run.signals.communications.append(communication); });

    // Empty texts are mirrored as None here, whereas the signal and the span keep them as empty
    // texts.
    if (!skip_otel) {
        tracing::mirror_tool(run.trace.span, name, "communication"_k,
                             {{"tarvon.comm.channel"_k, channel},
                              {"tarvon.comm.recipient"_k, recipient.or_none()},
                              {"tarvon.comm.body_preview"_k, preview.or_none()},
                              {"tarvon.comm.subject"_k, subject.or_none()}});
    }
    log::info("Communication: %s → %s (%s)"_k, channel, recipient.otherwise("broadcast"_k),
              body.first(100).otherwise("empty"_k));
    // This can raise on a block, so it follows the recording and the log line; the message is then
    // already among the signals being judged.
    trigger_governance(run);
}

}  // namespace

void bind_communication(ContextClass& context) {
    // Only `channel` must be given, and each argument goes by name.
    context.def("record_communication", record_communication, nb::kw_only(), "channel"_a,
                "recipient"_a = "", "body"_a = "", "subject"_a = "", "metadata"_a = nb::none(),
                "_skip_otel"_a = false,
                "Record a message that the agent sent over a channel such as e-mail or chat.");
}

}  // namespace tarvon
