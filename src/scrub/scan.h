// The one pass over a text that finds its secrets. Used by the walk; knows nothing of Python.
#pragma once

#include <vector>

#include "scrub/detectors.h"

namespace tarvon::scrub {

/// The secrets of `text`, in order and apart, in linear time. What lies between them holds no more.
std::vector<Secret> find_secrets(Passage text);

}  // namespace tarvon::scrub
