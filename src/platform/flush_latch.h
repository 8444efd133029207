// `_FlushLatch`: how the package's flushing thread tells the caller of a flush that it is done,
// quicker than a lock can wake a sleeping thread. The caller keeps a lock for longer flushes.
#pragma once

#include "host/binding.h"

namespace tarvon {

void bind_flush_latch(nb::module_& module);

}  // namespace tarvon
