/*
 * Walks one disk's volume table through a single scenario: two volumes are registered out of key
 * order, a third with a key already taken is refused, then lookup, order and clearing are read
 * back. Each step relies on the registrations before it.
 */
#include "disk/driver/VolumeTable.h"
#include "disk/driver/tests/DiskFixture.h"

namespace zxp::fde {
namespace {

using namespace test;
using namespace kernel;

std::shared_ptr<ZxpFdeVolume> volume(std::int64_t key, std::uint8_t index, std::uint8_t system = 0)
{
    auto v = std::make_shared<ZxpFdeVolume>();
    v->key = key;
    v->index = index;
    v->systemVolume = system;
    return v;
}

TEST(VolumeTable, VolumesAreKeptByKeyAndTheSystemVolumeMarksTheBootDisk)
{
    ProtectedDisk p;
    p.disk.partitionNumber = 1;
    EXPECT_EQ(FirstVolume(p.disk), nullptr);
    const auto second = volume(200, 2);
    ASSERT_EQ(RegisterVolume(p.disk, second), STATUS_SUCCESS);
    EXPECT_EQ(second->disk, &p.disk);
    EXPECT_EQ(p.disk.bootDisk.load(), 0);
    const auto first = volume(-5, 7, 1);
    ASSERT_EQ(RegisterVolume(p.disk, first), STATUS_SUCCESS);
    EXPECT_EQ(p.disk.bootDisk.load(), 1);
    const auto clash = volume(200, 9);
    EXPECT_EQ(RegisterVolume(p.disk, clash), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(clash->disk, nullptr);

    EXPECT_EQ(FirstVolume(p.disk), first);
    EXPECT_EQ(VolumeByIndex(p.disk, 2), second);
    EXPECT_EQ(VolumeByIndex(p.disk, 9), nullptr);

    // Clearing visits -5 before 200 although 200 was registered first and has the lower index, so
    // the order is that of the signed key.
    std::vector<std::int64_t> removed;
    ClearVolumes(p.disk, [&](ZxpFdeVolume& v) { removed.push_back(v.key); });
    EXPECT_EQ(removed, (std::vector<std::int64_t>{-5, 200}));
    EXPECT_EQ(first->disk, nullptr);
    EXPECT_EQ(FirstVolume(p.disk), nullptr);
}

} // namespace
} // namespace zxp::fde
