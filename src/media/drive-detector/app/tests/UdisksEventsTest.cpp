// The program's desktop event source against the real udisks on a private system bus: a medium
// the desktop attaches and mounts through udisks arrives with its letter and udisks' description,
// and leaves when it is unmounted. The service's letter table is kept by the service's own code in
// this process, told that the test's loop device is a medium (the real service never letters one).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include "media/drive-detector/app/DriveEventSource.h"
#include "media/drive-detector/core/UdisksDriveSource.h"
#include "platform/volume/VolumeMap.h"
#include "services/service/DriveSlots.h"
#include "services/service/RemovableVolumes.h"
#include "testing/TestEnvironment.h"
#include "testing/udisks/PrivateUdisks.h"

namespace zxp::rdd {
namespace {

namespace fs = std::filesystem;

bool pumpUntil(const std::function<bool()>& done, int ms = 20000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

TEST(DesktopEvents, AMediumUdisksMountsArrivesWithItsLetterAndLeavesWhenUnmounted)
{
    if (const std::string missing = zxp::testing::startPrivateUdisks(); !missing.empty())
        GTEST_SKIP() << missing;
    const auto drives = UdisksDriveSource::connect();
    ASSERT_TRUE(drives) << "udisks answers on the private system bus but not to the source";
    const fs::path image = zxp::testing::privateUdisksFolder() / "stick.img";
    std::ofstream(image, std::ios::binary).write(std::string(8 << 20, '\0').data(), 8 << 20);
    ASSERT_EQ(std::system(("mkfs.ext4 -q -L STICK " + image.string()).c_str()), 0);
    std::string error;
    const auto node = zxp::testing::udisksLoopSetup(image, error);
    ASSERT_TRUE(node) << error;
    struct stat st
    {};
    ASSERT_EQ(::stat(node->c_str(), &st), 0);
    const platform::DeviceNumber device{major(st.st_rdev), minor(st.st_rdev)};

    fs::create_directories(platform::volumeMapPath().parent_path());
    service::DriveSlots slotTable(platform::volumeMapPath().parent_path() / "drive-slots");
    service::RemovableVolumes volumes(slotTable, platform::volumeMapPath(), [&](platform::DeviceNumber d) {
        return d == device ? std::optional<service::MediumFacts>(service::MediumFacts{true, "fs:stick", device})
                           : std::nullopt;
    });
    service::RemovableVolumeWatch letters(volumes);
    ASSERT_TRUE(letters.start());

    std::vector<std::pair<char, bool>> events; // letter, arrived
    const auto source = makeDesktopEventSource(*drives);
    DriveEventSink sink;
    sink.arrived = [&](char letter, EventKind kind) {
        EXPECT_EQ(kind, EventKind::Volume);
        events.emplace_back(letter, true);
    };
    sink.left = [&](char letter, EventKind) { events.emplace_back(letter, false); };
    source->start(sink, drives->presentLetters());

    const auto mountPoint = zxp::testing::udisksMount(*node, error);
    ASSERT_TRUE(mountPoint) << error;
    ASSERT_TRUE(pumpUntil([&] { return !events.empty(); })) << "no arrival";
    EXPECT_EQ(events, (std::vector<std::pair<char, bool>>{{'D', true}}));
    const auto facts = drives->facts('D');
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->root, *mountPoint);
    EXPECT_EQ(facts->label, u"STICK");
    EXPECT_EQ(facts->fileSystem, u"EXT4");
    EXPECT_FALSE(facts->installPending);

    (void)zxp::testing::udisksctl("unmount -b " + *node);
    ASSERT_TRUE(pumpUntil([&] { return events.size() == 2; })) << "no removal";
    EXPECT_EQ(events.back(), std::make_pair('D', false));
    EXPECT_FALSE(drives->facts('D'));
    letters.stop();
    EXPECT_TRUE(zxp::testing::udisksLoopDelete(*node));
}

} // namespace
} // namespace zxp::rdd
