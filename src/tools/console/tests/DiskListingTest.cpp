// `zxpconsole disks` over a model served from memory: what each disk line says about a disk the
// service read and one it could not.
#include <gtest/gtest.h>

#include <cerrno>

#include "common/diskmodel/tests/FakeDiskService.h"
#include "tools/console/DiskListing.h"

namespace zxp::console {
namespace {

using namespace diskmodel;
using namespace diskmodel::test;

TEST(DiskListing, ADiskTheServiceCouldNotReadShowsWhatIsKnownAndWhy)
{
    const struct
    {
        const char* name;
        const char* path;
        std::uint32_t readError;
        std::uint32_t layoutResult;
        std::string line;
    } cases[] = {
        // Refused by the machine (a device policy, a container): size and bus from the kernel.
        {"refused", "/dev/vda", EPERM, 0xC0010009,
         "disk 0  /dev/vda  256.0 GiB, virtual bus, could not be read (Operation not permitted), cannot be encrypted, "
         "not encrypted\n"},
        {"a read that failed", "/dev/vda", EIO, 0xC00C0003,
         "disk 0  /dev/vda  256.0 GiB, virtual bus, could not be read (Input/output error), cannot be encrypted, "
         "not encrypted\n"},
        // Image files in folders the service's unit keeps from it: hidden, not unreadable.
        {"an image in a temporary folder", "/tmp/disk.img", ENOENT, 0xC0010009,
         "disk 0  /tmp/disk.img  256.0 GiB, virtual bus, not visible to the service (No such file or directory), "
         "cannot be encrypted, not encrypted\n"},
        {"an image in a home folder", "/home/ann/disk.img", EACCES, 0xC0010009,
         "disk 0  /home/ann/disk.img  256.0 GiB, virtual bus, not visible to the service (Permission denied), "
         "cannot be encrypted, not encrypted\n"},
        // Read, and blank: that disk truly has no table.
        {"read, no table", "/dev/vda", 0, 0,
         "disk 0  /dev/vda  256.0 GiB, virtual bus, no partition table, not encrypted\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDiskService service;
        FakeDisk& disk = service.add(0, kStyleRaw, {});
        disk.description.path = c.path;
        disk.description.bus = kBusVirtual;
        disk.description.length = 256ull << 30;
        disk.description.readError = c.readError;
        disk.layoutResult = c.layoutResult;
        CDiskModel model(service);
        ASSERT_EQ(model.Refresh(), 0u);
        EXPECT_EQ(listDisks(model, {}), c.line);
    }
}

} // namespace
} // namespace zxp::console
