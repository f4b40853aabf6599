// Letters for removable media as mounts come and go, against a scripted view of the devices.
#include "outside/service/RemovableVolumes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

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
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    ASSERT_TRUE(platform::parseVolumeMap(text, read));
    EXPECT_EQ(read, got);
}

} // namespace
} // namespace zxp::service
