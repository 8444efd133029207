// The walk over a payload that masks the secrets in each of its texts. Bound by module.cpp.
#pragma once

#include "host/object.h"

namespace tarvon::scrub {

/// `value` in new plain containers, with its secrets masked. Keys, texts without a secret and
/// values of other types are the very same objects. A part that appears in several places is
/// redacted once and its output shared; past the walk's budget the output is cut.
Object redact_value(const Object& value);

}  // namespace tarvon::scrub
