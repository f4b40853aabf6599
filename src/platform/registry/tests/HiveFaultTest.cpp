/*
 * Puts hives through damage, foreign edits, killed writers and users without rights, and checks
 * both the status codes and what is left on disk. Each test works in a ScopedTestEnvironment, so
 * the hive files it overwrites or inspects belong to that test alone. Faulty files are made from
 * the bytes of one sound hive, altered directly or through a plain SQLite connection, and are put
 * in place before the first registry call. Tests that need a second process use the registry child
 * or a reader run as another user, and steer it through pipes.
 */
#include "ChildProcess.h"

#include "platform/registry/RegText.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "testing/TestEnvironment.h"
#include "testing/Unprivileged.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

using namespace zxp::win;
using zxp::platform::RegistryKey;
namespace fs = std::filesystem;

namespace {

// Takes the size first and then reads that many bytes in binary mode, so zero bytes and line ends
// come through unchanged.
std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(fs::file_size(p)), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// Replaces what the file held. The unnamed stream closes at the end of the statement, so the bytes
// are written out before the caller opens the file.
void writeFile(const fs::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary) << bytes;
}

// A sound hive with some keys in it, all its pages in the main file.
std::string soundHiveBytes()
{
    zxp::testing::ScopedTestEnvironment env;
    RegistryKey k;
    EXPECT_EQ(k.create(HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\Settings"), ERROR_SUCCESS);
    // The two letters keep the 200 names apart: i = 199 gives 'A' + 17 and 'a' + 7, so vRh. At 200
    // bytes each the data comes to 40000 bytes, which spreads the hive over many pages.
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(k.writeValue(u"v" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                   std::u16string(1, static_cast<char16_t>(u'a' + i / 26)),
                               REG_BINARY, std::vector<std::uint8_t>(200, static_cast<std::uint8_t>(i))),
                  ERROR_SUCCESS);
    sqlite3* db = nullptr;
    sqlite3_open((env.userDir() / "user.hive").c_str(), &db);
    // Moves what is still in the write-ahead log into the main file, since only that file's bytes
    // are returned.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return readFile(env.userDir() / "user.hive");
}

// Runs `setup` on a new database in `dir` and returns the file once the connection is closed. The
// result is a valid SQLite file that lacks the hive's own tables.
std::string otherDatabaseBytes(const fs::path& dir, const char* setup)
{
    const fs::path p = dir / "other.db";
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    sqlite3_exec(db, setup, nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return readFile(p);
}

// The sound hive with `sql` run on it by someone else's program.
std::string alteredHiveBytes(const fs::path& dir, const std::string& sound, const char* sql)
{
    // The same name serves each call, as writeFile replaces the contents and the closing
    // checkpoint leaves no log pages for the next one to pick up.
    const fs::path p = dir / "altered.hive";
    writeFile(p, sound);
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // Without this the change could still sit in the log, and the bytes read back would be those
    // of the sound hive.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return readFile(p);
}

// Each faulty file is tried as the user hive and as the machine hive. ERROR_BADDB is expected
// where the file is no hive of this format, ERROR_REGISTRY_CORRUPT where it is a hive that has
// been cut, damaged or added to. In both cases creating, opening and setting must fail alike and
// leave the file byte for byte the same.
TEST(HiveFaultTest, FileThatIsNotASoundHiveIsRefusedAndLeftAsItWas)
{
    std::string randomBytes(8192, '\0');
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (auto& c : randomBytes)
        c = static_cast<char>(rng());
    const std::string sound = soundHiveBytes();
    // The cases below cut and patch at fixed offsets up to 8255 and rely on half the file still
    // being several pages long.
    ASSERT_GT(sound.size(), 40000u);
    // The process id keeps test programs running side by side out of each other's folder.
    const fs::path scratch = fs::temp_directory_path() / ("zxp-hive-fault-" + std::to_string(::getpid()));
    fs::create_directories(scratch);

    struct Case
    {
        const char* what;
        std::string bytes;
        LSTATUS expected;
    } cases[] = {
        {"random bytes", randomBytes, ERROR_BADDB},
        {"text file", "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\x]\n", ERROR_BADDB},
        {"another program's database", otherDatabaseBytes(scratch, "CREATE TABLE t(x); INSERT INTO t VALUES(1);"),
         ERROR_BADDB},
        {"a hive of a later format",
         [&] {
             std::string later = sound;
             // Byte 63 is the lowest of the four, so a version under 256 becomes exactly 9.
             later[60 + 3] = 9; // user_version, big-endian at offset 60
             return later;
         }(),
         ERROR_BADDB},
        {"truncated hive", sound.substr(0, sound.size() / 2), ERROR_REGISTRY_CORRUPT},
        // SQLite itself reads these as an empty database, which a writer would initialise.
        {"hive cut below one page", sound.substr(0, 4000), ERROR_REGISTRY_CORRUPT},
        {"hive cut inside its header", sound.substr(0, 60), ERROR_REGISTRY_CORRUPT},
        {"hive with an extra trigger",
         alteredHiveBytes(scratch, sound,
                          "CREATE TRIGGER spy AFTER INSERT ON vals BEGIN INSERT INTO changes(path, kind) "
                          "VALUES('spy', 0); END;"),
         ERROR_REGISTRY_CORRUPT},
        {"hive with an extra view", alteredHiveBytes(scratch, sound, "CREATE VIEW v AS SELECT * FROM keys;"),
         ERROR_REGISTRY_CORRUPT},
        {"hive with an extra table", alteredHiveBytes(scratch, sound, "CREATE TABLE extra(x);"),
         ERROR_REGISTRY_CORRUPT},
        {"hive with a damaged page",
         [&] {
             std::string damaged = sound;
             // With pages of 4096 bytes, offsets 8192 to 8255 are the start of the third page,
             // where a b-tree page keeps its header. The file header on the first page stays
             // intact, so the damage is not visible from there.
             for (std::size_t i = 4096 * 2; i < 4096 * 2 + 64; ++i)
                 damaged[i] = static_cast<char>(0xFF);
             return damaged;
         }(),
         ERROR_REGISTRY_CORRUPT},
    };
    // The cases hold their bytes in memory by now, so the folder can go before they run.
    fs::remove_all(scratch);
    for (const auto& c : cases) {
        for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
            SCOPED_TRACE(std::string(c.what) + (root == HKEY_CURRENT_USER ? " (user)" : " (machine)"));
            // A new environment for each pass, so no connection or file from the previous case is
            // met again.
            zxp::testing::ScopedTestEnvironment env;
            const fs::path file =
                root == HKEY_CURRENT_USER ? env.userDir() / "user.hive" : env.machineDir() / "machine.hive";
            // Written before any registry call in this environment, so the first call already
            // finds the faulty file.
            writeFile(file, c.bytes);

            HKEY h = nullptr;
            // Asked twice: the second call meets the same refusal, not an empty hive made meanwhile.
            for (int attempt = 0; attempt < 2; ++attempt) {
                EXPECT_EQ(RegCreateKeyExW(root, u"Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
                          c.expected);
                EXPECT_EQ(RegOpenKeyExW(root, u"Software", 0, KEY_READ, &h), c.expected);
                DWORD one = 1;
                // Sets the value on the root itself, which needs no opened subkey and so reaches
                // the hive even though the two calls above failed.
                EXPECT_EQ(RegSetValueExW(root, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), c.expected);
            }
            // Compared as a plain truth, so a mismatch does not print the whole binary file.
            EXPECT_TRUE(readFile(file) == c.bytes);
        }
    }
}

// A hive nested far deeper than any registry call makes one is refused by export, not walked until the
// thread's stack runs out.
TEST(HiveFaultTest, ExportRefusesAHiveNestedBeyondTheDepthLimit)
{
    zxp::testing::ScopedTestEnvironment env;
    {
        // The inner block closes the key before the rows are added behind the registry's back; it
        // also leaves a hive with its tables made.
        RegistryKey k;
        ASSERT_EQ(k.create(HKEY_CURRENT_USER, u"Software"), ERROR_SUCCESS);
    }
    const fs::path file = env.userDir() / "user.hive";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // Builds one chain of 100000 keys in a single transaction: i = 1 gives id 1001 under key 1, i
    // = 2 gives id 1002 under 999 + 2 = 1001, and so on to id 101000. The chain hangs beside
    // Software and not below it, which is why the last export can still succeed.
    ASSERT_EQ(sqlite3_exec(db,
                           "BEGIN;"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                           "INSERT INTO keys(id, parent, name, fold, written) "
                           "SELECT 1000 + i, CASE i WHEN 1 THEN 1 ELSE 999 + i END, 'k', 'K', 0 FROM n;"
                           "COMMIT;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);

    std::string text;
    EXPECT_EQ(zxp::platform::exportRegText(HKEY_CURRENT_USER, nullptr, text), ERROR_REGISTRY_CORRUPT);
    // A refused export hands back no partial text.
    EXPECT_TRUE(text.empty());
    // The part a registry call could have made still exports.
    EXPECT_EQ(zxp::platform::exportRegText(HKEY_CURRENT_USER, u"Software", text), ERROR_SUCCESS);
}

// A writer killed at any point leaves each of its changes either whole or not made at all.
TEST(HiveFaultTest, WriterKilledMidWriteLeavesEveryChangeWholeOrAbsent)
{
    zxp::testing::ScopedTestEnvironment env;
    const fs::path file = env.userDir() / "user.hive";
    // Carried from round to round, as all six writers work on the same hive.
    std::uint32_t highest = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        auto child = zxp::testing::startRegistryChild({"churn", "user", "Software\\Churn"});
        ASSERT_GT(child.pid, 0);
        std::string line;
        // Waits for 1, 4, 7 and so on up to 16 lines, so the writer is known to be at work and
        // later rounds are killed further into its run.
        for (int seen = 0; seen < 1 + round * 3; ++seen)
            ASSERT_TRUE(zxp::testing::readChildLine(child, line)) << "the writer stopped early";
        // Land the kill at different points of a step.
        std::this_thread::sleep_for(std::chrono::microseconds(round * 1700));
        ::kill(child.pid, SIGKILL);
        // 128 + 9 = 137 shows that the kill ended the writer and that it had not already exited by
        // itself.
        EXPECT_EQ(zxp::testing::waitChild(child), 128 + SIGKILL);

        // SQLite's check covers the structure of the file; the checks after it cover whether the
        // contents belong together.
        EXPECT_EQ(zxp::testing::hiveIntegrity(file), "ok");
        RegistryKey batch, top;
        ASSERT_EQ(batch.open(HKEY_CURRENT_USER, u"Software\\Churn\\Batch"), ERROR_SUCCESS);
        const auto first = batch.readDword(u"v0");
        ASSERT_TRUE(first.has_value());
        // The batch counts as whole when v0 to v49 hold the same number. One that was applied in
        // part would mix two numbers, and a missing value compares unequal as well.
        for (int v = 1; v < 50; ++v)
            EXPECT_EQ(batch.readDword(u"v" + std::u16string(zxp::platform::toUtf16Lossy(std::to_string(v)))), first);
        EXPECT_GE(*first, highest); // what an earlier writer finished stays
        highest = *first;

        ASSERT_EQ(top.open(HKEY_CURRENT_USER, u"Software\\Churn"), ERROR_SUCCESS);
        auto blob = top.readBinary(u"Blob");
        ASSERT_TRUE(blob.has_value());
        ASSERT_GE(blob->size(), 4u);
        // The blob describes itself: its first four bytes are the step, low byte first, and size
        // and filling follow from it. Bytes 2C 01 00 00 are step 300, so the size must be 1000 +
        // (300 % 50) * 1000 = 1000 and the other 996 bytes must be 300 % 251 = 49. A mix of two
        // writes would break one or the other.
        const std::uint32_t step = static_cast<std::uint32_t>((*blob)[0]) | (*blob)[1] << 8 | (*blob)[2] << 16 |
                                   static_cast<std::uint32_t>((*blob)[3]) << 24;
        EXPECT_EQ(blob->size(), 1000 + (step % 50) * 1000);
        EXPECT_EQ(std::count(blob->begin() + 4, blob->end(), static_cast<std::uint8_t>(step % 251)),
                  static_cast<std::ptrdiff_t>(blob->size() - 4));
    }
}

// Root makes the key, a child under another user id tries to read and change it, and root then
// looks for traces. The child's printed status codes are the result under test; its exit code only
// tells whether it ran to its end.
TEST(HiveFaultTest, MachineHiveRefusesWritesFromAUserWhoMayNotWriteIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start a process as another user";
    constexpr int kNobody = 65534;
    zxp::testing::ScopedTestEnvironment env;
    // The machine state as on a real machine: root's, readable by everyone.
    fs::permissions(env.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(env.machineDir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    {
        // Made by root before the child starts, so the child has a key to read and a value that
        // must survive.
        RegistryKey k;
        ASSERT_EQ(k.create(HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client"), ERROR_SUCCESS);
        ASSERT_EQ(k.writeDword(u"Seed", 7), ERROR_SUCCESS);
    }
    std::string out;
    int code = zxp::testing::runRegistryChild({"try-machine", "Software\\Zentrox\\Client", "Seed"}, &out, kNobody);
    // startRegistryChild exits with 126 when execv is denied, which says something about the build
    // folder and nothing about the hive.
    if (code == 126)
        GTEST_SKIP() << "the test programs cannot be run by another user from this folder";
    ASSERT_EQ(code, 0) << out;
    // 0 is success and 5 is ERROR_ACCESS_DENIED: reading works, and each way of writing is turned
    // down.
    EXPECT_EQ(out, "read=0 value=7\n"
                   "openwrite=5\n"
                   "create=5\n"
                   "set=5\n"
                   "import=5\n"
                   "deletetree=5\n");

    RegistryKey k;
    ASSERT_EQ(k.open(HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client"), ERROR_SUCCESS);
    // A refusal must also leave nothing behind: the value is the old one, and neither create nor
    // import has left a subkey here.
    EXPECT_EQ(k.readDword(u"Seed"), 7u);
    EXPECT_EQ(k.subKeyNames(), std::vector<std::u16string>{});
    EXPECT_EQ(zxp::testing::hiveIntegrity(env.machineDir() / "machine.hive"), "ok");
}

// Another user who reads the machine hive takes every lock it can on every file beside it and holds
// them; root's writes still go through at once, and the reader sees them.
TEST(HiveFaultTest, AReaderHoldingEveryLockItCanTakeDelaysNoMachineWrite)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the reader must be another user than the writer";
    zxp::testing::ScopedTestEnvironment env;
    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec;
    fs::permissions(env.root(), open);
    fs::permissions(env.machineDir(), open);
    // Reaching a file takes search permission on every folder above it, so each parent up to the
    // root folder gets that bit added and keeps the others.
    for (fs::path p = env.root().parent_path(); p != p.root_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
    {
        RegistryKey k;
        ASSERT_EQ(k.create(HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client"), ERROR_SUCCESS);
        ASSERT_EQ(k.writeDword(u"Seed", 7), ERROR_SUCCESS);
    }
    // The log and shared-memory files exist only at times, so a missing one is passed over.
    for (const char* live : {"machine.hive", "machine.hive-wal", "machine.hive-shm"}) {
        if (!fs::exists(env.machineDir() / live))
            continue;
        // Owner-only files cannot be opened by the reader, and without a descriptor it can take no
        // lock on them.
        EXPECT_EQ(fs::status(env.machineDir() / live).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << live;
    }

    // Two one-way signals: `ready` tells the test that the locks are held, `release` tells the
    // reader that the write is done.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    int readerStatus = -1;
    // runUnprivileged returns only with the reader's result, so it gets a thread of its own while
    // the test writes on this one.
    std::thread reader([&] {
        readerStatus = zxp::testing::runUnprivileged([&]() -> int {
            RegistryKey k;
            if (k.open(HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client") != ERROR_SUCCESS || k.readDword(u"Seed") != 7u)
                return 10;
            int locked = 0;
            // The descriptors are kept open on purpose, as closing one would drop its locks before
            // the write is tried.
            std::vector<int> held;
            for (const auto& entry : fs::directory_iterator(env.machineDir())) {
                // An exclusive fcntl lock needs a descriptor open for writing, so that is tried
                // first; a file that can only be read gets shared locks.
                int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
                const bool writable = fd >= 0;
                if (fd < 0)
                    fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                    continue;
                held.push_back(fd);
                struct flock whole
                {};
                // Start and length stay zero, and a length of zero means up to the end of the
                // file, however far it grows.
                whole.l_type = writable ? F_WRLCK : F_RDLCK;
                whole.l_whence = SEEK_SET;
                // fcntl and flock locks are separate kinds on Linux, so both are tried. Neither
                // call waits, so a lock that is already taken just does not count.
                locked += ::fcntl(fd, F_SETLK, &whole) == 0;
                locked += ::flock(fd, (writable ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
            }
            // With no lock held, the write below would prove nothing.
            if (locked == 0)
                return 12;
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1)
                return 13;
            char go = 0;
            if (::read(release[0], &go, 1) != 1)
                return 14;
            // The write made meanwhile reached this reader.
            return k.readDword(u"Seed") == 8u ? 0 : 11;
        });
        // If the reader got its locks, its 1 is ahead in the pipe and this 0 stays unread; if it
        // gave up early, the 0 is what the test reads.
        const char byte = 0;
        [[maybe_unused]] ssize_t n = ::write(ready[1], &byte, 1); // a reader that failed early still wakes the test
    });
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 1) << "the reader did not get to hold its locks";
    {
        // The reader is still waiting for `release` here, so a write that had to wait for its
        // locks could not succeed.
        RegistryKey k;
        EXPECT_EQ(k.open(HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client", KEY_ALL_ACCESS), ERROR_SUCCESS);
        EXPECT_EQ(k.writeDword(u"Seed", 8), ERROR_SUCCESS);
        EXPECT_EQ(k.readDword(u"Seed"), 8u);
    }
    // Only the arrival counts; the value of the byte is not looked at.
    ASSERT_EQ(::write(release[1], &byte, 1), 1);
    reader.join();
    // Read after the join, which makes the thread's result visible here. 10 means the first read
    // failed, 12 that no lock was taken, 13 or 14 that a pipe failed, and 11 that the new value
    // was not seen.
    EXPECT_EQ(readerStatus, 0);
    // Closed last, as the thread still writes to `ready` after the reader has ended.
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
}

} // namespace
