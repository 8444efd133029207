// `PolicyViolationError`: the one error that governance means the agent to see.
#pragma once

#include "host/log.h"

namespace tarvon {

inline Object violation_class() { return global("PolicyViolationError"_k); }

inline bool is_policy_block(const Object& exc_type) {
    return derives_from(exc_type, violation_class());
}

/// Whether a block that ended with `exc_type`, which may be None, failed other than by a policy.
inline bool is_real_error(const Object& exc_type) {
    return !exc_type.is_none() && !is_policy_block(exc_type);
}

[[noreturn]] inline void raise_violation(const Object& reason) {
    raise_error(violation_class()(reason));
}

/// The guard around a send: a violation goes on to the agent, any other failure becomes a warning.
inline void warn_unless_violation(const Text& prefix, const Failure& failure) {
    if (!failure) return;
    if (failure->is(violation_class().ptr())) throw Error(*failure);
    log::warning(prefix + "%s"_k, describe(failure->exception()));
}

}  // namespace tarvon
