// Folders made for other accounts to reach keep the mode asked for, whatever the umask.
#include "platform/file/Folders.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Returns the permission bits plus setuid, setgid and sticky. A failed lookup gives 0, so a
// missing folder fails a comparison with any mode expected here. lstat does not follow a symlink.
mode_t modeOf(const fs::path& path)
{
    struct stat st
    {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The umask belongs to the whole process, so the old one is put back when the scope ends, also
// when an ASSERT leaves the test early.
class Umask
{
public:
    explicit Umask(mode_t mask) : m_old(::umask(mask)) {}
    ~Umask() { ::umask(m_old); }

private:
    mode_t m_old;
};

TEST(Folders, TheFolderAndTheParentsMadeForItHaveTheirModesWhateverTheUmask)
{
    const struct
    {
        const char* name;
        mode_t umask;
        mode_t mode;
        mode_t foundMode; // the folder's mode before, when it is there already; 0 when it is not
    } cases[] = {
        {"a service's private umask, an open folder", 0077, 0755, 0},
        {"an open umask, a private folder", 0000, 0700, 0},
        {"a folder a private umask made earlier", 0022, 0755, 0700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zxp::testing::ScopedTestEnvironment env;
        const fs::path machine = env.root() / "fresh" / "machine";
        const fs::path devices = machine / "devices";
        if (c.foundMode != 0) {
            fs::create_directories(devices);
            ::chmod(devices.c_str(), c.foundMode);
        }
        // Set only after the found folder is prepared. With 0077 in force, a plain mkdir asking
        // for 0755 would leave 0755 & ~0077 = 0700, which the next checks would catch.
        const Umask mask(c.umask);
        ASSERT_FALSE(zxp::makeFolders(devices, c.mode));
        EXPECT_EQ(modeOf(devices), c.mode);
        // The parents must be 0755 even where the folder itself is asked for as 0700.
        if (c.foundMode == 0) {
            EXPECT_EQ(modeOf(machine), 0755u) << "a parent made on the way";
            EXPECT_EQ(modeOf(env.root() / "fresh"), 0755u) << "a parent made on the way";
        }
    }
}

TEST(Folders, AFileWhereTheFolderShouldBeIsRefused)
{
    zxp::testing::ScopedTestEnvironment env;
    const fs::path taken = env.root() / "devices";
    std::ofstream(taken) << "not a folder";
    EXPECT_EQ(zxp::makeFolders(taken, 0755), std::errc::not_a_directory);
    // The link leads to a real folder, so it is refused only if the link itself is examined.
    fs::create_symlink(env.root(), env.root() / "link");
    EXPECT_EQ(zxp::makeFolders(env.root() / "link", 0755), std::errc::not_a_directory);
}

} // namespace
