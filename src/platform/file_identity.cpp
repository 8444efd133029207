#include "platform/file_identity.h"

#include <sys/stat.h>

#include <cstdint>

namespace tarvon {
namespace {

/// False too when the path names nothing, or cannot be looked up.
bool names_file(const nb::bytes& path, std::uint64_t device, std::uint64_t inode) {
    struct stat found{};
    int status = 0;
    {
        nb::gil_scoped_release released;  // as `os.lstat` does: the disk may be slow
        status = ::lstat(path.c_str(), &found);
    }
    return status == 0 && found.st_dev == device && found.st_ino == inode;
}

}  // namespace

void bind_file_identity(nb::module_& module) {
    module.def("_names_file", names_file, "path"_a, "device"_a, "inode"_a,
               "Whether `path`, encoded, names the file with this device and inode itself, not "
               "through a link.");
}

}  // namespace tarvon
