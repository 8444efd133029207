// What makes a caller's value safe to leave the process. Both functions run the caller's own code,
// so neither is called with the run's lock held.
#pragma once

#include "host/module.h"

namespace tarvon {

/// Masks credentials and personal data. If that fails, the value passes through as it is.
inline Object scrub(const Object& value) { return global("_scrub_telemetry"_k)(value); }

/// Makes the value representable as JSON, then scrubs it. Raises `RecursionError` for one that
/// contains itself or is nested too deep.
inline Object safe_payload(const Object& value) { return global("_safe_json_payload"_k)(value); }

/// The same, but None for an empty value.
inline Object safe_payload_or_none(const Object& value) {
    return value ? safe_payload(value) : Object();
}

}  // namespace tarvon
