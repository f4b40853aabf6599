/*
 * Checks three parts of the manager that need no window: reading the command line, splitting a
 * path, and the silent mount and unmount pass. The first two are tables of inputs with their full
 * results. For the pass, FakeWorld stands in for the library and the token: runAutomount asks it
 * whether someone is logged in and walks its disks through the enumeration callback. Enumerating,
 * mounting and dismounting are recorded in actions in order, while questions are only answered.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

#include "media/containers/Automount.h"
#include "media/containers/CommandLine.h"
#include "media/containers/PathSplit.h"

namespace zxp::vdman {
namespace {

TEST(CommandLineTable, LastSwitchWinsAndPathsStayWhole)
{
    // Relative paths come back absolute, so the expected ones are built on the current folder.
    const std::string cwd = std::filesystem::current_path().string();
    struct Case
    {
        std::vector<std::string> args;
        bool error, add, automount;
        std::string path;
        bool create = false;
        std::uint64_t sizeMiB = 0;
    };
    // Read a row from the left: a later switch replaces the mode before it, even an unknown one,
    // and the first path stays. So /add, a path and /automount end as automount with that path,
    // while /automount and /add fail because add, now in force, has no path.
    const Case cases[] = {
        {{}, false, false, false, ""},
        {{"/ADD", "\"quoted\".mnt"}, false, true, false, cwd + "/\"quoted\".mnt"},
        {{"/home/u/a.mnt", "-add"}, false, true, false, "/home/u/a.mnt"},
        {{"-add", "/home/u/a.mnt", "/home/u/b.mnt"}, false, true, false, "/home/u/a.mnt"},
        {{"/automount"}, false, false, true, ""},
        {{"-AutoMount", "/home/u/a.mnt"}, false, false, true, "/home/u/a.mnt"},
        {{"/add", "/home/u/a.mnt", "/automount"}, false, false, true, "/home/u/a.mnt"},
        {{"/add"}, true, true, false, ""},
        {{"/home/u/a.mnt"}, true, false, false, "/home/u/a.mnt"},
        {{"/mount", "/home/u/a.mnt"}, true, false, false, "/home/u/a.mnt"},
        {{"/automount", "/add"}, true, true, false, ""},
        {{"/add", "/automount", "/unknown"}, true, false, false, ""},
        // A container directly under the root is a path, not a switch.
        {{"/add", "/x.zxpvdisk"}, false, true, false, "/x.zxpvdisk"},
        {{"/x.zxpvdisk", "/automount"}, false, false, true, "/x.zxpvdisk"},
        {{"/add", "/tmp"}, false, true, false, "/tmp"},
        // A creation takes the container and its size in MiB, a whole number above 0.
        {{"/create", "/home/u/a.mnt", "16"}, false, false, false, "/home/u/a.mnt", true, 16},
        {{"-CREATE", "a.mnt", "1024"}, false, false, false, cwd + "/a.mnt", true, 1024},
        {{"/create", "/home/u/a.mnt"}, true, false, false, "/home/u/a.mnt", true, 0},
        {{"/create", "/home/u/a.mnt", "0"}, true, false, false, "/home/u/a.mnt", true, 0},
        {{"/create", "/home/u/a.mnt", "16M"}, true, false, false, "/home/u/a.mnt", true, 0},
        {{"/create", "/home/u/a.mnt", "5.5"}, true, false, false, "/home/u/a.mnt", true, 0},
        {{"/create", "/home/u/a.mnt", "99999999999999999999"}, true, false, false, "/home/u/a.mnt", true, 0},
        {{"/create", "/home/u/a.mnt", "16", "/add"}, false, true, false, "/home/u/a.mnt", false, 0},
        {{"/create"}, true, false, false, "", true, 0},
    };
    for (const Case& c : cases) {
        const CommandLine line = parseCommandLine(c.args);
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        EXPECT_EQ(line.error, c.error) << joined;
        EXPECT_EQ(line.add, c.add) << joined;
        EXPECT_EQ(line.automount, c.automount) << joined;
        EXPECT_EQ(line.path, c.path) << joined;
        EXPECT_EQ(line.create, c.create) << joined;
        // The size stays 0 unless a creation with a valid number is in force: the twenty nines
        // exceed the 64-bit maximum of 18,446,744,073,709,551,615 and are refused, not wrapped,
        // and a later /add drops the 16 again.
        EXPECT_EQ(line.sizeMiB, c.sizeMiB) << joined;
    }
}

TEST(PathSplitTable, BothSeparatorsDrivesAndShares)
{
    struct Case
    {
        std::u16string path, drive, directory, name, extension;
    };
    // The extension starts at the last dot, so my.old.disk.mnt gives .mnt, and a trailing dot is
    // an extension by itself. A share becomes the drive part with backslashes even when written
    // with slashes, while the directory keeps the separators it came with.
    const Case cases[] = {
        {u"C:\\Users\\me\\disk.zxpvdisk", u"C:", u"\\Users\\me\\", u"disk", u".zxpvdisk"},
        {u"/home/me/my.old.disk.mnt", u"", u"/home/me/", u"my.old.disk", u".mnt"},
        {u"\\\\server\\share\\disk.mnt", u"\\\\server\\share", u"\\", u"disk", u".mnt"},
        {u"//server/share/deep/er/disk", u"\\\\server\\share", u"/deep/er/", u"disk", u""},
        {u"E:disk.mnt", u"E:", u"", u"disk", u".mnt"},
        {u"relative/name.", u"", u"relative/", u"name", u"."},
    };
    for (const Case& c : cases) {
        const auto parts = splitPath(c.path);
        // An assert, because the lines below read through the result.
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->drive, c.drive);
        EXPECT_EQ(parts->directory, c.directory);
        EXPECT_EQ(parts->fileName, c.name);
        EXPECT_EQ(parts->extension, c.extension);
    }
    EXPECT_EQ(splitPath(u"C:\\Users\\me\\disk.mnt")->folder(), u"C:\\Users\\me\\");
    EXPECT_EQ(splitPath(u"/a/b.mnt")->extensionWithoutDot(), u"mnt");
    EXPECT_EQ(splitPath(u"/a/b")->extensionWithoutDot(), u"");
    // Refused, never cut: no share, a name beyond its field.
    EXPECT_FALSE(splitPath(u"\\\\server\\file.mnt"));
    EXPECT_FALSE(splitPath(u"\\\\server"));
    // The name's field holds 255 units without the extension: 256 are refused here and 255 pass on
    // the next line.
    EXPECT_FALSE(splitPath(u"/a/" + std::u16string(256, u'n') + u".mnt"));
    EXPECT_TRUE(splitPath(u"/a/" + std::u16string(255, u'n') + u".mnt"));
    // The directory has a limit of its own; this one is 258 units long with both separators.
    EXPECT_FALSE(splitPath(u"/" + std::u16string(256, u'd') + u"/x"));
}

// A library of three containers and a token whose keys are listed; what the pass asks for.
struct FakeWorld
{
    // The tables fill this by position, so moving a field changes the meaning of the rows; add new
    // ones at the end.
    struct Disk
    {
        std::u16string path;
        bool mounted = false, valid = true, automount = false, autoUnmount = false, force = false;
        // In the rows, protection 1 is a container opened by the key that keyId names, and 2 one
        // opened by a password.
        std::uint32_t protection = 1, keyId = 7;
        std::u16string preferred;
    };
    std::vector<Disk> disks;
    bool tokenPresent = true, loggedIn = true;
    std::vector<std::uint32_t> heldKeys{7};
    std::vector<std::string> actions;

    AutomountCalls calls()
    {
        AutomountCalls c;
        c.loggedInToken = [this](std::uint32_t& serial, bool& in) {
            serial = 0x1234;
            in = loggedIn;
            return tokenPresent ? 0u : 1u;
        };
        c.enumerate = [this](std::uint32_t, ZXPVDAPI_ENUM_CALLBACK callback, void* context) {
            actions.push_back("enumerate");
            for (const Disk& d : disks) {
                // Zeroed first: the copy brings no terminator, and the zeros left after it end the
                // path that find and narrow read. A test path must therefore be shorter than the
                // field.
                VirtualDiskEnumRecord record{};
                std::copy(d.path.begin(), d.path.end(), record.path);
                record.mounted = d.mounted;
                record.valid = d.valid;
                // The callback gets nothing but the record, so the caller's context has to travel
                // inside it.
                record.context = context;
                callback(&record);
            }
            return 0u;
        };
        c.mountInformation = [this](const VirtualDiskEnumRecord& r, VirtualDiskMountSettings& s) {
            const Disk& d = find(r);
            s.automount = d.automount;
            s.autoUnmount = d.autoUnmount;
            s.forceUnmount = d.force;
            return 0u;
        };
        c.information = [this](const VirtualDiskEnumRecord& r, VirtualDiskInfo& info) {
            const Disk& d = find(r);
            info.protection = d.protection;
            info.keyId = d.keyId;
            std::copy(d.preferred.begin(), d.preferred.end(), info.preferredDrive);
            return 0u;
        };
        c.findKey = [this](std::uint32_t serial, std::uint32_t keyId, std::uint16_t) {
            // The key must be sought on the token that the login question named.
            EXPECT_EQ(serial, 0x1234u);
            return std::find(heldKeys.begin(), heldKeys.end(), keyId) != heldKeys.end() ? 0u : 1u;
        };
        c.mount = [this](std::uint32_t flags, const VirtualDiskEnumRecord& r, char16_t* point, const std::uint8_t*) {
            actions.push_back("mount " + narrow(r.path) + " flags " + std::to_string(flags) + " at '" + narrow(point) +
                              "'");
            return 0u;
        };
        c.dismount = [this](const VirtualDiskEnumRecord& r, std::uint32_t force) {
            actions.push_back("dismount " + narrow(r.path) + " force " + std::to_string(force));
            return 0u;
        };
        return c;
    }
    // Matches by path, so the paths in a world must differ. An unknown record gets a default disk,
    // which is marked for neither mounting nor unmounting.
    const Disk& find(const VirtualDiskEnumRecord& r) const
    {
        for (const Disk& d : disks)
            if (d.path == r.path)
                return d;
        static const Disk none;
        return none;
    }
    // Cuts each unit to one char, which is right only for ASCII text such as the paths used here.
    static std::string narrow(const char16_t* text)
    {
        std::string out;
        for (; *text != 0; ++text)
            out += static_cast<char>(*text);
        return out;
    }
};

TEST(AutomountPass, LoginMountsOnlyKeyContainersWhoseKeyIsHeld)
{
    FakeWorld world;
    // Only the first two rows meet all conditions. Each other row fails one: key 8 isn't held,
    // protection 2 needs a password, one isn't marked, one is mounted already and one isn't valid.
    // The preferred drive arrives as the mount point, and no preference as an empty one.
    world.disks = {
        {u"/d/key-auto", false, true, true, false, false, 1, 7, u"F:\\"},
        {u"/d/key-auto-any", false, true, true, false, false, 1, 7, u""},
        {u"/d/key-not-held", false, true, true, false, false, 1, 8, u""},
        {u"/d/password", false, true, true, false, false, 2, 0, u""},
        {u"/d/not-marked", false, true, false, false, false, 1, 7, u""},
        {u"/d/already", true, true, true, false, false, 1, 7, u""},
        {u"/d/invalid", false, false, true, false, false, 1, 7, u""},
    };
    runAutomount(world.calls());
    EXPECT_EQ(world.actions, (std::vector<std::string>{"enumerate", "mount /d/key-auto flags 0 at 'F:\\'",
                                                       "mount /d/key-auto-any flags 0 at ''"}));
}

TEST(AutomountPass, LogoutUnmountsWhereSetAndNoTokenDoesNothing)
{
    FakeWorld world;
    world.loggedIn = false;
    // The force setting unmounts by itself, with force 1, and wins where both are set;
    // auto-unmount alone gives force 0. The automount mark doesn't unmount anything, as /d/keep
    // shows, and a disk that isn't mounted is passed over.
    world.disks = {
        {u"/d/auto-unmount", true, true, false, true, false}, {u"/d/forced-only", true, true, false, false, true},
        {u"/d/both", true, true, false, true, true},          {u"/d/keep", true, true, true, false, false},
        {u"/d/not-mounted", false, true, false, true, true},
    };
    runAutomount(world.calls());
    EXPECT_EQ(world.actions, (std::vector<std::string>{"enumerate", "dismount /d/auto-unmount force 0",
                                                       "dismount /d/forced-only force 1", "dismount /d/both force 1"}));

    FakeWorld none;
    // Without a token not even an enumerate entry appears, though the disks are the same as above:
    // the pass ends before it looks at them.
    none.tokenPresent = false;
    none.disks = world.disks;
    runAutomount(none.calls());
    EXPECT_TRUE(none.actions.empty());
}

} // namespace
} // namespace zxp::vdman
