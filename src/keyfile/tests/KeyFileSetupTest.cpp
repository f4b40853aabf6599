// The backup names and the moves of the key-file set-up, on files of the test's own.
#include "keyfile/KeyFileSetup.h"

#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace zxp::keyfile {
namespace {

std::string contents(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRest(in);
}

void write(const fs::path& p, std::string_view text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// Local time is UTC for these tests, so the names do not depend on the machine's zone.
class UtcZone
{
public:
    UtcZone()
    {
        if (const char* tz = std::getenv("TZ"))
            m_old = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    ~UtcZone()
    {
        if (m_old.empty())
            ::unsetenv("TZ");
        else
            ::setenv("TZ", m_old.c_str(), 1);
        ::tzset();
    }

private:
    std::string m_old;
};

std::time_t utc(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return ::timegm(&t);
}

TEST(KeyFileSetup, BackupNamesCarryTheLocalTimeInFront)
{
    const UtcZone zone;
    struct Case
    {
        std::time_t when;
        const char* name;
    } cases[] = {
        {utc(2017, 3, 5, 14, 7, 9), "BACKUP_05-03-2017 14-07-09_tokenstore.dat"},
        {utc(2017, 3, 5, 14, 7, 10), "BACKUP_05-03-2017 14-07-10_tokenstore.dat"},
        {utc(2026, 12, 31, 23, 59, 59), "BACKUP_31-12-2026 23-59-59_tokenstore.dat"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(backupPathFor("/data/keys/tokenstore.dat", c.when), fs::path("/data/keys") / c.name);
}

TEST(KeyFileSetup, TheMoveNeverReplacesAFileNorFollowsALink)
{
    const zxp::testing::ScopedTestEnvironment env;
    const fs::path dir = env.userDir() / "moves";
    fs::create_directories(dir);
    write(dir / "tokenstore.dat", "old key-file");
    write(dir / "taken", "someone else's");

    EXPECT_EQ(renameNoReplace(dir / "tokenstore.dat", dir / "taken"), std::errc::file_exists);
    EXPECT_EQ(contents(dir / "taken"), "someone else's");
    EXPECT_EQ(contents(dir / "tokenstore.dat"), "old key-file");

    // A link in the key-file's place is moved as a link: what it points at stays where it is.
    write(dir / "elsewhere", "target");
    fs::create_symlink(dir / "elsewhere", dir / "link.dat");
    ASSERT_FALSE(renameNoReplace(dir / "link.dat", dir / "moved-link.dat"));
    EXPECT_TRUE(fs::is_symlink(dir / "moved-link.dat"));
    EXPECT_EQ(contents(dir / "elsewhere"), "target");

    // A name longer than the system allows is an error, never a cut name.
    EXPECT_EQ(renameNoReplace(dir / "tokenstore.dat", dir / std::string(300, 'n')), std::errc::filename_too_long);
    EXPECT_EQ(contents(dir / "tokenstore.dat"), "old key-file");

    ASSERT_FALSE(renameNoReplace(dir / "tokenstore.dat", dir / "backup.dat"));
    write(dir / "tokenstore.dat", "blank");
    ASSERT_FALSE(renameReplace(dir / "backup.dat", dir / "tokenstore.dat"));
    EXPECT_EQ(contents(dir / "tokenstore.dat"), "old key-file") << "the backup goes back over the blank one";
    EXPECT_FALSE(fs::exists(dir / "backup.dat"));
}

} // namespace
} // namespace zxp::keyfile
