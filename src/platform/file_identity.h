// `_names_file`: whether a path still names a file, known by its device and inode. The store asks
// before each write; unlike `os.lstat`, the answer makes no object.
#pragma once

#include "host/binding.h"

namespace tarvon {

void bind_file_identity(nb::module_& module);

}  // namespace tarvon
