// What Python's JSON encoder takes, decided without running it.
#pragma once

#include "host/object.h"

namespace tarvon {

/// Whether `json.dumps` takes `value` as a leaf, which is also when it takes it as a key.
bool is_json_scalar(const Object& value);

}  // namespace tarvon
