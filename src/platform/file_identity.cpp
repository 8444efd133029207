#include "platform/file_identity.h"

#include <sys/stat.h>

#include <cstdint>

#include "host/funnel.h"

namespace tarvon {
namespace {

/// False too when the path names nothing, or cannot be looked up.
bool names_file(const nb::bytes& path, std::uint64_t device, std::uint64_t inode) {
    struct stat found{};
    int status = 0;
    const char* const name = path.c_str();
    // As `os.lstat` does, since the disk may be slow; through the funnel, as a daemon thread that
    // takes the GIL back at shutdown is ended there.
    without_gil([&]() noexcept { status = ::lstat(name, &found); });
    return status == 0 && found.st_dev == device && found.st_ino == inode;
}

}  // namespace

void bind_file_identity(nb::module_& module) {
    module.def("_names_file", names_file, "path"_a, "device"_a, "inode"_a,
               "Whether `path`, encoded, names the file with this device and inode itself, not "
               "through a link.");
}

}  // namespace tarvon
