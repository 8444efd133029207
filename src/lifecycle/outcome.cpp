#include "lifecycle/outcome.h"

#include "platform/violation.h"

namespace tarvon {

Outcome determine_outcome(const TarvonContext& run, const Object& exc_type, const Object& exc_val,
                          const Object& exc_tb) {
    const auto message_or = [&](const Text& fallback) {
        return exc_val.is_none() ? fallback : describe(exc_val);
    };
    const auto blocked = [&](const Text& reason) -> Outcome {
        return {"blocked"_k, reason, "PolicyViolationError"_k, {}, is_real_error(exc_type)};
    };

    if (run.governance.blocked) {
        const Object reason = run.governance.block_reason;
        return blocked(reason ? describe(reason) : message_or({}));
    }
    if (is_policy_block(exc_type)) return blocked(message_or("Policy violation"_k));
    if (exc_type.is_none()) return {"success"_k, message_or({}), {}, {}, false};

    const bool traced = !exc_val.is_none() && !exc_tb.is_none();
    return {.status = "error"_k,
            .error = message_or({}),
            .error_type = Text::of(exc_type.attr("__name__"_k)),
            .traceback = traced ? format_traceback(exc_type, exc_val, exc_tb) : Text(),
            .real_error = true};
}

}  // namespace tarvon
