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

/// `value` for an OpenTelemetry attribute: a copy in plain containers that `json.dumps` writes as
/// it would write the value, running none of the caller's code, or the value's text form where it
/// would refuse the value. Anything but a dictionary, list or tuple comes back as it is.
Object attribute_copy(const Object& value);

}  // namespace tarvon
