// The walk over a payload that masks the secrets in each of its texts. Bound by module.cpp.
#pragma once

#include "host/object.h"

namespace tarvon::scrub {

/// `value` in new plain containers, with its secrets masked. Keys, texts without a secret and
/// values of other types are the very same objects.
Object redact_value(const Object& value);

}  // namespace tarvon::scrub
