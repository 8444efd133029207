/*
 * Weighs up how a run ended, for the exit and the finalizer alike. A block marked on the run comes
 * first, then a policy exception, then a clean end, and last an ordinary error. The finalizer's
 * blocked ending is built from a blocked outcome, so it carries the same reason.
 */
#include "lifecycle/outcome.h"

#include "platform/violation.h"

namespace tarvon {

Outcome blocked_outcome(const TarvonContext& run, const Text& message, bool real_error) {
    const Text reason = describe(run.governance.block_reason.otherwise(message));
    return {"blocked"_k, reason, "PolicyViolationError"_k, {}, real_error};
}

Ending blocked_ending(const Outcome& blocked) {
    const Dict verdict{{"governance_action"_k, "block"_k}, {"governance_reason"_k, blocked.error}};
    return {blocked.status, blocked.error, blocked.error_type, verdict};
}

Ending ending_without_outcome(const TarvonContext& run, Ending cut_short) {
    if (!run.governance.blocked) return cut_short;
    return blocked_ending(blocked_outcome(run, {}, false));
}

Outcome determine_outcome(const TarvonContext& run, const Object& exc_type, const Object& exc_val,
                          const Object& exc_tb) {
    const auto message_or = [&](const Text& fallback) {
        return exc_val.is_none() ? fallback : describe(exc_val);
    };
    if (run.governance.blocked)
        return blocked_outcome(run, message_or({}), is_real_error(exc_type));
    // `real_error` stays false here, so the root span reads "ok" and gets no exception events,
    // though the run ends "blocked".
    if (is_policy_block(exc_type)) {
        return {"blocked"_k, message_or("Policy violation"_k), "PolicyViolationError"_k, {}, false};
    }
    if (exc_type.is_none()) return {"success"_k, message_or({}), {}, {}, false};

    // Without both a value and a traceback, the text stays empty; the type is still reported.
    const bool traced = !exc_val.is_none() && !exc_tb.is_none();
    return {.status = "error"_k,
            .error = message_or({}),
            .error_type = exc_type.name_as_type(),
            .traceback = traced ? format_traceback(exc_type, exc_val, exc_tb) : Text(),
            .real_error = true};
}

}  // namespace tarvon
