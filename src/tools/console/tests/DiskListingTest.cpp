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
        std::uint32_t readError;
        std::uint32_t layoutResult;
        std::string line;
    } cases[] = {
        // Refused by the machine (a device policy, a container): size and bus from the kernel.
        {"refused", EPERM, 0xC0010009,
         "disk 0  /dev/vda  256.0 GiB, virtual bus, could not be read (Operation not permitted), cannot be encrypted, "
         "not encrypted\n"},
        {"a read that failed", EIO, 0xC00C0003,
         "disk 0  /dev/vda  256.0 GiB, virtual bus, could not be read (Input/output error), cannot be encrypted, "
         "not encrypted\n"},
        // Read, and blank: that disk truly has no table.
        {"read, no table", 0, 0, "disk 0  /dev/vda  256.0 GiB, virtual bus, no partition table, not encrypted\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDiskService service;
        FakeDisk& disk = service.add(0, kStyleRaw, {});
        disk.description.path = "/dev/vda";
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
