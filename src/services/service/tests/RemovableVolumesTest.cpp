// Letters for removable media as mounts come and go, against a scripted view of the devices.
#include "services/service/RemovableVolumes.h"
#include "services/service/RemovableFde.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

namespace zxp::service {
namespace {

namespace fs = std::filesystem;
using platform::DeviceNumber;
using platform::MountedVolume;
using platform::MountEntry;

struct Device
{
    MediumFacts facts;
};

class RemovableLetters : public ::testing::Test
{
protected:
    RemovableLetters()
        : slots(env.root() / "drive-slots"), volumes(slots, env.root() / "drive-mounts", [this](DeviceNumber d) {
              auto it = devices.find({d.major, d.minor});
              return it == devices.end() ? std::nullopt : std::optional<MediumFacts>(it->second);
          })
    {}

    // A removable partition `minor` of disk 8:`diskMinor`.
    void medium(unsigned minor, unsigned diskMinor, std::string identity, bool removable = true)
    {
        devices[{8, minor}] = MediumFacts{removable, std::move(identity), DeviceNumber{8, diskMinor}};
    }
    static MountEntry mount(unsigned minor, std::string at, std::string root = "/")
    {
        return MountEntry{8, minor, std::move(root), std::move(at), "vfat", "/dev/sdx"};
    }
    std::map<char, std::string> letters(const std::vector<MountEntry>& mounts)
    {
        std::map<char, std::string> out;
        for (const MountedVolume& v : volumes.update(mounts))
            out[v.letter] = v.root.string();
        return out;
    }

    zxp::testing::ScopedTestEnvironment env;
    std::map<std::pair<unsigned, unsigned>, MediumFacts> devices;
    DriveSlots slots;
    RemovableVolumes volumes;
};

TEST_F(RemovableLetters, AMediumKeepsItsLetterAcrossArrivals)
{
    medium(17, 16, "fs:AAAA-0001");
    medium(33, 32, "fs:BBBB-0002");
    medium(1, 0, "fs:root", false); // an internal disk gets no letter here
    using L = std::map<char, std::string>;

    EXPECT_EQ(letters({mount(1, "/"), mount(17, "/media/a")}), (L{{'D', "/media/a"}}));
    EXPECT_EQ(letters({mount(17, "/media/a"), mount(33, "/media/b")}), (L{{'D', "/media/a"}, {'E', "/media/b"}}));
    EXPECT_EQ(letters({mount(33, "/media/b")}), (L{{'E', "/media/b"}})) << "the first leaves";
    // The first comes back at another device node and mount point: its file system names it.
    devices.erase({8, 17});
    medium(49, 48, "fs:AAAA-0001");
    EXPECT_EQ(letters({mount(33, "/media/b"), mount(49, "/run/media/x")}),
              (L{{'D', "/run/media/x"}, {'E', "/media/b"}}));
    // A new medium takes the lowest letter free in the table, not one a medium away still holds.
    medium(65, 64, "sn:USB_SERIAL+1");
    EXPECT_EQ(letters({mount(65, "/media/c")}), (L{{'F', "/media/c"}}));
}

TEST_F(RemovableLetters, BindsAndSecondMountsDoNotMakeVolumes)
{
    medium(17, 16, "fs:AAAA-0001");
    medium(18, 16, "fs:AAAA-0002"); // a second partition of the same disk
    const auto got = volumes.update(
        {mount(17, "/media/sub", "/dir"), mount(17, "/media/a"), mount(17, "/media/again"), mount(18, "/media/p2")});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].root, "/media/a");
    EXPECT_EQ(got[0].disk, got[1].disk) << "one disk, one number";
    EXPECT_GE(got[0].disk, kFirstRemovableDiskNumber);
}

// A disk the driver host serves is named by the host's number, so the detector can ask the host
// about it; the others are numbered after every number the host can give.
TEST_F(RemovableLetters, AHostServedDiskCarriesTheHostsNumber)
{
    int asked = 0;
    RemovableVolumes withHost(
        slots, env.root() / "drive-mounts",
        [this](DeviceNumber d) {
            auto it = devices.find({d.major, d.minor});
            return it == devices.end() ? std::nullopt : std::optional<MediumFacts>(it->second);
        },
        [&] {
            ++asked;
            return HostDiskMap{{{8, 16}, 3}, {{8, 80}, 5}};
        });
    medium(17, 16, "fs:AAAA-0001");
    medium(18, 16, "fs:AAAA-0002");
    medium(33, 32, "fs:BBBB-0002");
    EXPECT_TRUE(withHost.update({}).empty());
    EXPECT_EQ(asked, 0) << "nothing to number: the host is not asked";
    const auto got = withHost.update({mount(17, "/media/a"), mount(18, "/media/a2"), mount(33, "/media/b")});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(got[0].disk, 3u);
    EXPECT_EQ(got[1].disk, 3u) << "both partitions of the served disk";
    EXPECT_EQ(got[2].disk, kFirstRemovableDiskNumber) << "the first number after the host's";
}

// A converted medium is mounted through the kernel device the host attached its export to: the
// kernel calls that device a fixed disk, but its volumes get letters and the host's number as the
// medium would; a fixed disk the host serves that way stays without a letter.
TEST_F(RemovableLetters, AVolumeOnTheHostsKernelDeviceIsTheMediums)
{
    constexpr unsigned kNbd = 43;
    const fs::path record = env.root() / "nbd-devices";
    ASSERT_TRUE(platform::publishStandInDevices(
        {{"nbd0", {kNbd, 0}, 2, true, "sdb"}, {"nbd1", {kNbd, 32}, 0, false, "sda"}}, record));
    RemovableVolumes withHost(
        slots, env.root() / "drive-mounts",
        [this](DeviceNumber d) {
            auto it = devices.find({d.major, d.minor});
            return it == devices.end() ? std::nullopt : std::optional<MediumFacts>(it->second);
        },
        [] {
            return HostDiskMap{{{8, 16}, 2}};
        },
        [&] { return platform::standInDevices(record); });
    devices[{kNbd, 1}] = MediumFacts{false, "fs:CONV-0001", DeviceNumber{kNbd, 0}};   // nbd0p1
    devices[{kNbd, 33}] = MediumFacts{false, "fs:ROOT-0001", DeviceNumber{kNbd, 32}}; // nbd1p1
    medium(33, 32, "fs:PLAIN-0001");
    const auto nbdMount = [](unsigned minor, std::string at) {
        return MountEntry{kNbd, minor, "/", std::move(at), "vfat", "/dev/nbd"};
    };

    auto got = withHost.update({nbdMount(33, "/"), nbdMount(1, "/media/conv"), mount(33, "/media/plain")});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (MountedVolume{'D', kFirstRemovableDiskNumber, true, "/media/plain"}));
    EXPECT_EQ(got[1], (MountedVolume{'E', 2, true, "/media/conv"})) << "the host's number, a removable volume";

    // Detached: the list is gone and the device is an ordinary fixed disk again.
    ASSERT_TRUE(platform::publishStandInDevices({}, record));
    got = withHost.update({nbdMount(1, "/media/conv"), mount(33, "/media/plain")});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].root, "/media/plain");
}

// The host's disks by their lower device: image files and failed answers are no disks here, and
// without a host nothing more is asked.
TEST(HostDisks, BlockDevicesOfTheHostByDevice)
{
    struct Names final : FdeControl
    {
        std::map<std::uint32_t, std::string> names;
        bool present = true;
        int calls = 0;
        FdeTransport send(FdeDevice, std::uint32_t, fde::client::FdeRequest& record) override
        {
            ++calls;
            if (!present)
                return FdeTransport::NoDevice;
            const auto it = names.find(record.u32(fde::kRecordSelector + 2));
            record.setResult(it == names.end() ? fde::kResultDiskNotFound : 0);
            if (it != names.end())
                for (std::size_t i = 0; i <= it->second.size(); ++i)
                    record.setU16(fde::kRecordSelector + 2 * i,
                                  i < it->second.size() ? static_cast<std::uint16_t>(it->second[i]) : 0);
            return FdeTransport::Answered;
        }
    } host;
    std::string block;
    for (const auto& e : fs::directory_iterator("/dev")) {
        if (e.is_block_file()) {
            block = e.path().string();
            break;
        }
    }
    const fs::path image = fs::temp_directory_path() / "zxp-hostdisk.img";
    std::ofstream(image) << "x";
    host.names = {{0, image.string()}, {7, "/dev/null"}};
    if (!block.empty())
        host.names[9] = block;
    const HostDiskMap disks = hostDisksByDevice(host);
    fs::remove(image);
    EXPECT_EQ(host.calls, static_cast<int>(kFirstRemovableDiskNumber));
    if (block.empty()) {
        EXPECT_TRUE(disks.empty());
    } else {
        ASSERT_EQ(disks.size(), 1u);
        EXPECT_EQ(disks.begin()->second, 9u);
    }
    host.present = false;
    host.calls = 0;
    EXPECT_TRUE(hostDisksByDevice(host).empty());
    EXPECT_EQ(host.calls, 1);
}

TEST_F(RemovableLetters, ATwentyFourthMediumTakesTheLetterOfOneThatIsAway)
{
    std::vector<MountEntry> all;
    for (unsigned i = 0; i < 23; ++i) {
        medium(100 + i, 200 + i, "fs:M" + std::to_string(i));
        all.push_back(mount(100 + i, "/media/m" + std::to_string(i)));
    }
    auto got = letters(all);
    ASSERT_EQ(got.size(), 23u) << "D..Z";
    EXPECT_EQ(got.begin()->first, 'D');
    EXPECT_EQ(got.rbegin()->first, 'Z');

    medium(150, 250, "fs:NEW");
    all.push_back(mount(150, "/media/new"));
    got = letters(all);
    EXPECT_EQ(got.size(), 23u) << "with all 23 present, the 24th waits";
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](auto& e) { return e.second == "/media/new"; }), 0);

    all.erase(all.begin() + 4); // the medium on H leaves
    all.erase(all.begin());     // and the one on D
    got = letters(all);
    ASSERT_EQ(got.size(), 22u);
    EXPECT_EQ(got['D'], "/media/new") << "a letter of a medium that is away, the lowest";
}

TEST_F(RemovableLetters, MediaWithoutAStableNameAndLettersOfTheHostAreLeftAlone)
{
    medium(17, 16, "");
    medium(33, 32, "fs:X");
    ASSERT_EQ(slots.slotFor("/dev/sda|gpt:1"), 2u); // C, the host's
    ASSERT_EQ(slots.slotFor("/dev/sda|gpt:2"), 3u); // D, the host's
    const auto got = volumes.update({mount(17, "/media/noname"), mount(33, "/media/x")});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].letter, 'E');
    // The map every process reads says the same.
    std::vector<MountedVolume> read;
    std::ifstream in(env.root() / "drive-mounts");
    const std::string text = zxp::testing::readRest(in);
    ASSERT_TRUE(platform::parseVolumeMap(text, read));
    EXPECT_EQ(read, got);
}

} // namespace
} // namespace zxp::service
