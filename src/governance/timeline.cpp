/*
 * Turns policy evaluations and approval steps into entries on the run's timeline, and passes some
 * of them on. Each recorder appends its entry through add_entry first, so the timeline has it
 * before anything leaves the run. Approval steps then go through announce, which mirrors them to
 * tracing and may send an event through the run's client. Policy checks are mirrored straight from
 * their recorder, and only when the action is not 'allow'.
 */
#include "governance/timeline.h"

#include "context/records.h"
#include "governance/bindings.h"
#include "platform/tracing.h"

namespace tarvon {
namespace {

/// An entry carries the position of the last event before it, and takes none of its own.
void add_entry(TarvonContext& run, const Span& entry) {
    // Taken before last_position is read and kept until the append is done, so both happen under
    // one hold. It ends with this function, so callers do their tracing and client calls after it.
    const Hold hold(run);
    run.governance.timeline.append(Dict{
        {"name"_k, entry.name},
        {"kind"_k, entry.kind},
        {"status"_k, entry.status},
        {"duration_ms"_k, entry.duration_ms},
        {"position"_k, run.buffers.last_position},
        {"attributes"_k, entry.attributes},
        {"input_data"_k, entry.input_data},
        {"output_data"_k, entry.output_data},
    });
}

// An empty reason adds no key, so readers of output_data must not expect "reason" to be there.
Dict with_reason(Dict outcome, const Text& reason) {
    outcome.set_if_true("reason"_k, reason);
    return outcome;
}

Dict approval_attributes(const Text& action_type, const Text& phase) {
    return {{"approval.action_type"_k, action_type}, {"approval.phase"_k, phase}};
}

/// Mirrors a step of an approval, and tells the control plane.
void announce(TarvonContext& run, const Text& action_type, const Text& event, const Dict& metadata,
              Fields span_attributes) {
    // Comes before the check below, so a run without run info or a client still gets its span.
    tracing::mirror_governance(run.trace.span, "approval:"_k + action_type, event, "approval"_k,
                               span_attributes);
    if (run.run_info.is_none() || run.client.is_none()) return;
    best_effort([&] {
        client::record_event(run.client, {{"workflow_id"_k, run.run_info.attr("workflow_id"_k)},
                                          {"agent_name"_k, run.identity.agent_name},
                                          {"workflow_name"_k, run.identity.workflow_name},
                                          {"event"_k, event},
                                          {"metadata"_k, metadata}});
    });
}

void record_approval_request(TarvonContext& run, const Text& action_type,
                             const Maybe<List>& approvers, const Maybe<Real>& timeout_minutes,
                             const Text& reason, const Maybe<Dict>& metadata) {
    const Dict request{{"action_type"_k, action_type}, {"approvers"_k, approvers.or_empty()}};
    // A copy, because request becomes the entry's input_data: the timeout and the metadata added
    // below go to the announced event alone and stay out of the timeline.
    const Dict details = request.copy();
    details.set_unless_none("timeout_minutes"_k, timeout_minutes);
    details.update(metadata);

    add_entry(run, {.name = "approval:request:"_k + action_type,
                    .kind = "governance"_k,
                    .status = "pending"_k,
                    .attributes = approval_attributes(action_type, "request"_k),
                    .input_data = request,
                    .output_data = with_reason({{"event"_k, "approval_requested"_k}}, reason)});
    announce(run, action_type, "approval_requested"_k, details,
             {{"tarvon.approval.reason"_k, reason.or_none()},
              {"tarvon.approval.action_type"_k, action_type}});
}

void record_approval_response(TarvonContext& run, const Text& action_type, const Text& decision,
                              const Text& approver, const Maybe<Real>& elapsed_seconds,
                              const Maybe<Dict>& metadata) {
    const bool approved = decision == "approved"_k;
    const Dict details{{"action_type"_k, action_type}, {"decision"_k, decision}};
    details.set_if_true("approver"_k, approver);
    details.set_unless_none("elapsed_seconds"_k, elapsed_seconds);
    // Merged last, so a metadata key such as "decision" replaces the one set above. Unlike a
    // request's, these details serve as the entry's output_data as well as the event's metadata,
    // so the replacement shows in both, while the entry's name and status still follow the
    // argument.
    details.update(metadata);

    // For action type "refund", denied after 1.5 seconds, the entry is named
    // "approval:denied:refund", with status "denied" and a duration of 1500.0 ms. Only "approved"
    // is renamed, to the status "ok"; any other decision is its own status.
    add_entry(run,
              {.name = concat("approval:"_k, decision, ":"_k, action_type),
               .kind = "governance"_k,
               .status = approved ? "ok"_k : decision,
               .duration_ms = elapsed_seconds ? Object(elapsed_seconds.value() * 1000.0) : Object(),
               .attributes = approval_attributes(action_type, decision),
               .input_data = Dict{{"action_type"_k, action_type}},
               .output_data = details});
    // The event says "granted" where the decision says "approved": "approved" gives
    // "approval_granted", and "timeout" gives "approval_timeout".
    announce(run, action_type, "approval_"_k + (approved ? "granted"_k : decision), details,
             {{"tarvon.approval.action_type"_k, action_type},
              {"tarvon.approval.phase"_k, decision},
              {"tarvon.approval.approver"_k, approver.or_none()},
              {"tarvon.approval.elapsed_seconds"_k, elapsed_seconds}});
}

}  // namespace

void record_policy_check(TarvonContext& run, const Text& policy_name, const Text& action,
                         const Text& category, const Text& reason, Real duration_ms,
                         const Text& phase, Whole priority) {
    // The match is exact: an action spelled "Allow" would keep that spelling as its status and be
    // mirrored as a span.
    const bool allowed = action == "allow"_k;
    add_entry(run, {.name = "policy:"_k + policy_name,
                    .kind = "governance"_k,
                    .status = allowed ? "ok"_k : action,
                    .duration_ms = Maybe<Real>(duration_ms).or_none(),
                    .attributes = Dict{{"policy_name"_k, policy_name},
                                       {"category"_k, category},
                                       {"action"_k, action},
                                       {"priority"_k, priority},
                                       {"phase"_k, phase}},
                    .input_data = Dict{{"phase"_k, phase}},
                    .output_data = with_reason({{"action"_k, action}}, reason)});
    if (allowed) return;
    tracing::mirror_governance(run.trace.span, policy_name, action, category,
                               {{"tarvon.policy.reason"_k, reason.or_none()}});
}

void bind_timeline(ContextClass& context) {
    // Names pair with the C++ parameters by position, so both orders must change together;
    // swapping two text names would still compile and mix up their values. The defaults exist for
    // Python callers only, and C++ callers of record_policy_check pass every argument.
    context
        .def("record_policy_check", record_policy_check, nb::kw_only(), "policy_name"_a, "action"_a,
             "category"_a = "", "reason"_a = "", "duration_ms"_a = 0.0, "phase"_a = "pre_execution",
             "priority"_a = default_policy_priority,
             "Note the outcome of one policy evaluation. It is not sent to the control plane; one\n"
             "other than 'allow' becomes an OpenTelemetry span.")
        .def("record_approval_request", record_approval_request, nb::kw_only(), "action_type"_a,
             "approvers"_a = nb::none(), "timeout_minutes"_a = nb::none(), "reason"_a = "",
             "metadata"_a = nb::none(), "Record that a person has been asked to approve an action.")
        .def("record_approval_response", record_approval_response, nb::kw_only(), "action_type"_a,
             "decision"_a, "approver"_a = "", "elapsed_seconds"_a = nb::none(),
             "metadata"_a = nb::none(),
             "Record how a request for approval ended: 'approved', 'denied' or 'timeout'.");
}

}  // namespace tarvon
