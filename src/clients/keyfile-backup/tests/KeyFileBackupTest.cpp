/*
 * Tests the key-file backup at two levels. The library tests call backupKeyFile, backupFileName
 * and keepCopies directly and look at the folder, file modes and result they leave. The last test
 * starts the built zxtsbk program with its standard streams on pipes and checks exit status,
 * output and the copy made. Both levels work inside a ScopedTestEnvironment, which has to exist
 * before a path is looked up or a file written. The small helpers at the top make key-file content
 * that passes the header check and read back what the backup left.
 */
#include "clients/keyfile-backup/KeyFileBackup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clients/zxpapi/zxpapi.h"
#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

// POSIX leaves this declaration to the program. It stands outside the namespaces so that it names
// the C library's variable, which runProgram filters for the child.
extern char** environ;

namespace zxp::keyfilebackup {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The default of 300 bytes clears the 128-byte header minimum. A size below 4 would make the
// memcpy of the magic run past the end. Different fill values tell two versions of the key-file
// apart.
Bytes keyFileBytes(std::size_t size = 300, std::uint8_t fill = 0x5A)
{
    Bytes b(size, fill);
    std::memcpy(b.data(), "VTCF", 4);
    return b;
}

// The stream closes on return, so the bytes are in the file before the caller's next step reads it
// or sets its time.
void writeFile(const fs::path& path, const Bytes& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRestAs<Bytes>(in);
}

// A folder that does not exist gives an empty list, because the error goes to ec instead of being
// thrown; the tests that expect no backup count on this. Sorting is needed since directory order
// is unspecified.
std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The mask drops the file-type bits but keeps set-user-ID, set-group-ID and sticky, so a
// comparison with 0600 also shows that none of those is set.
unsigned modeOf(const fs::path& path)
{
    struct stat st
    {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Takes calendar numbers and shifts them to what tm holds: month 3 becomes 2 and year 2024 becomes
// 124. With tm_isdst at -1, mktime works out daylight saving itself, so the localtime_r in
// backupKeyFile gets back the same wall-clock time.
std::chrono::system_clock::time_point localTime(int day, int month, int year, int hour, int minute, int second)
{
    std::tm t{};
    t.tm_mday = day;
    t.tm_mon = month - 1;
    t.tm_year = year - 1900;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

class KeyFileBackup : public ::testing::Test
{
protected:
    // Must stay the first member: the two paths below are initialised from it, in order of
    // declaration.
    testing::ScopedTestEnvironment m_env;
    fs::path m_keyFile = m_env.userDir() / "Zenkey" / "tokenstore.dat";
    fs::path m_folder = m_env.userDir() / "backups";

    // Leaves `now` at the moment of the call; a test that checks the exact name sets it. With keep
    // at 0 nothing is pruned.
    BackupRequest request(unsigned keep = 0) const
    {
        BackupRequest r;
        r.keyFile = m_keyFile;
        r.folder = m_folder;
        r.keep = keep;
        r.createFolder = true;
        return r;
    }
};

// Months in tm count from 0 and years from 1900, so tm_mon 2 with tm_year 124 is March 2024.
// Single digits must come out unpadded, midnight as 0-0-0.
TEST(KeyFileBackupName, IsTheKeyFileUtilitysDatedName)
{
    const struct
    {
        std::tm time;
        const char* name;
    } cases[] = {
        {{.tm_sec = 9, .tm_min = 7, .tm_hour = 14, .tm_mday = 5, .tm_mon = 2, .tm_year = 124},
         "Zentrox+ Key-File Backup 5-3-2024 14-7-9.dat"},
        {{.tm_sec = 0, .tm_min = 0, .tm_hour = 0, .tm_mday = 31, .tm_mon = 11, .tm_year = 99},
         "Zentrox+ Key-File Backup 31-12-1999 0-0-0.dat"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(backupFileName(c.time), c.name);
}

TEST_F(KeyFileBackup, CopyIsWholeReadableByTheUserAloneAndNeverReplacesAFile)
{
    const Bytes content = keyFileBytes();
    writeFile(m_keyFile, content);
    BackupRequest r = request();
    // A fixed time gives both backups below the same base name, which forces the clash.
    r.now = localTime(5, 3, 2024, 14, 7, 9);

    const BackupResult first = backupKeyFile(r);
    ASSERT_EQ(first.error, BackupError::None) << describe(first, m_keyFile);
    EXPECT_EQ(first.file, m_folder / "Zentrox+ Key-File Backup 5-3-2024 14-7-9.dat");
    EXPECT_EQ(readFile(first.file), content);
    EXPECT_EQ(modeOf(first.file), 0600u);
    EXPECT_EQ(modeOf(m_folder), 0700u);

    // Same size but other bytes, so an overwritten first copy would show in its content.
    writeFile(m_keyFile, keyFileBytes(300, 0x77));
    const BackupResult second = backupKeyFile(r); // the same second
    ASSERT_EQ(second.error, BackupError::None);
    // The plain name is taken, so the first attempt ends in EEXIST and the second one puts " (2)"
    // before the extension.
    EXPECT_EQ(second.file, m_folder / "Zentrox+ Key-File Backup 5-3-2024 14-7-9 (2).dat");
    EXPECT_EQ(readFile(first.file), content) << "an earlier copy is never replaced";
    EXPECT_EQ(readFile(second.file), keyFileBytes(300, 0x77));
    EXPECT_EQ(namesIn(m_folder).size(), 2u) << "no temporary file is left behind";
    EXPECT_EQ(readFile(m_keyFile), keyFileBytes(300, 0x77)) << "the key-file itself is left as it was";
}

TEST_F(KeyFileBackup, OnlyTheNewestOfOurOwnCopiesAreKept)
{
    writeFile(m_keyFile, keyFileBytes());
    fs::create_directories(m_folder);
    const auto now = fs::file_time_type::clock::now();
    // Named out of date order on purpose: age is what counts.
    const char* old[] = {"Zentrox+ Key-File Backup 9-1-2020 1-1-1.dat", "Zentrox+ Key-File Backup 1-1-2021 1-1-1.dat",
                         "Zentrox+ Key-File Backup 2-1-2019 1-1-1.DAT", "Zentrox+ Key-File Backup 5-5-2022 1-1-1.dat"};
    // The list runs from oldest to newest: i = 0 is set 4 days back, i = 3 one day back. The years
    // in the names disagree with that, so pruning by name would remove the wrong files.
    for (int i = 0; i < 4; ++i) {
        writeFile(m_folder / old[i], keyFileBytes());
        fs::last_write_time(m_folder / old[i], now - std::chrono::hours(24 * (4 - i)));
    }
    const fs::path outside = m_env.root() / "elsewhere.dat";
    writeFile(outside, keyFileBytes());
    // is_regular_file follows links and would accept this one; only the separate is_symlink test
    // in prune keeps it out of the count.
    fs::create_symlink(outside, m_folder / "Zentrox+ Key-File Backup link.dat");
    // Neither file is ours: one lacks the prefix, the other the extension. Set 30 days back, they
    // would be the first to go if prune counted them.
    writeFile(m_folder / "notes.dat", {1});
    writeFile(m_folder / "Zentrox+ Key-File Backup 1-1-2000 1-1-1.txt", {1});
    for (const char* name : {"notes.dat", "Zentrox+ Key-File Backup 1-1-2000 1-1-1.txt"})
        fs::last_write_time(m_folder / name, now - std::chrono::hours(24 * 30));

    // Five copies count as ours: the new one and the four old ones. Keeping 3 leaves the new one,
    // 5-5-2022 and 2-1-2019 (whose .DAT matches in either case), and removes 1-1-2021 and
    // 9-1-2020.
    const BackupResult result = backupKeyFile(request(3));
    ASSERT_EQ(result.error, BackupError::None);
    EXPECT_EQ(result.pruned, 2u);
    const std::vector<std::string> expected = {"Zentrox+ Key-File Backup 1-1-2000 1-1-1.txt",
                                               "Zentrox+ Key-File Backup 2-1-2019 1-1-1.DAT",
                                               "Zentrox+ Key-File Backup 5-5-2022 1-1-1.dat",
                                               "Zentrox+ Key-File Backup link.dat",
                                               result.file.filename().string(),
                                               "notes.dat"};
    // The new copy is named after the current time, so its place in the order is not known
    // beforehand.
    auto sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(namesIn(m_folder), sorted);
    EXPECT_TRUE(fs::exists(outside)) << "a link's target is never touched";

    const BackupResult keepAll = backupKeyFile(request(0));
    ASSERT_EQ(keepAll.error, BackupError::None);
    EXPECT_EQ(keepAll.pruned, 0u);
}

// Each case stops at a different check: the open, the plain-file test, the minimum size (127 is
// one byte short) or the magic. The pipe has no writer, so a blocking open would hang the test
// here.
TEST_F(KeyFileBackup, NothingIsWrittenWithoutAKeyFileToCopy)
{
    const struct
    {
        const char* what;
        void (*make)(const fs::path&);
        BackupError expected;
    } cases[] = {
        {"missing", [](const fs::path&) {}, BackupError::KeyFileMissing},
        {"a folder", [](const fs::path& p) { fs::create_directories(p); }, BackupError::NotAKeyFile},
        {"header cut short", [](const fs::path& p) { writeFile(p, keyFileBytes(127)); }, BackupError::NotAKeyFile},
        {"another file", [](const fs::path& p) { writeFile(p, Bytes(300, 'x')); }, BackupError::NotAKeyFile},
        {"a pipe",
         [](const fs::path& p) {
             fs::create_directories(p.parent_path());
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         },
         BackupError::NotAKeyFile},
    };
    for (const auto& c : cases) {
        // Clears what the case before left at this path, which may be a folder or a pipe.
        fs::remove_all(m_keyFile);
        c.make(m_keyFile);
        const BackupResult result = backupKeyFile(request(2));
        EXPECT_EQ(result.error, c.expected) << c.what;
        EXPECT_TRUE(result.file.empty()) << c.what;
        // The key-file is read before the folder is made, so a refused one leaves not even an
        // empty folder.
        EXPECT_TRUE(namesIn(m_folder).empty()) << c.what;
        EXPECT_NE(describe(result, m_keyFile).find(m_keyFile.string()), std::string::npos) << c.what;
    }
}

// With createFolder off, the missing folder fails in stat and the plain file fails the directory
// test; both come back as FolderFailed.
TEST_F(KeyFileBackup, ANamedFolderMustBeAFolderThatExists)
{
    writeFile(m_keyFile, keyFileBytes());
    writeFile(m_env.root() / "plain", {1});
    for (const fs::path& folder : {m_env.root() / "missing", m_env.root() / "plain"}) {
        BackupRequest r = request();
        r.folder = folder;
        r.createFolder = false;
        const BackupResult result = backupKeyFile(r);
        EXPECT_EQ(result.error, BackupError::FolderFailed) << folder;
        EXPECT_FALSE(fs::is_directory(m_env.root() / "missing"));
    }
}

TEST_F(KeyFileBackup, KeptCopiesComeFromTheUsersSetting)
{
    EXPECT_EQ(keepCopies(), kDefaultKeepCopies) << "nothing set";
    // The data is little-endian: E8 03 is 0x03E8, or 1000, the highest count accepted, and E9 03
    // is 1001, one too many. Zero and values of another type also fall back to the default, even
    // where the bytes begin with a 3.
    const struct
    {
        win::DWORD type;
        Bytes data;
        unsigned expected;
    } cases[] = {
        {win::REG_DWORD, {3, 0, 0, 0}, 3},
        {win::REG_DWORD, {0xE8, 0x03, 0, 0}, 1000},
        {win::REG_DWORD, {0, 0, 0, 0}, kDefaultKeepCopies},
        {win::REG_DWORD, {0xE9, 0x03, 0, 0}, kDefaultKeepCopies},
        {win::REG_QWORD, {3, 0, 0, 0, 0, 0, 0, 0}, kDefaultKeepCopies},
        {win::REG_SZ, {'3', 0, 0, 0}, kDefaultKeepCopies},
    };
    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_CURRENT_USER, kBackupSettingsKey), win::ERROR_SUCCESS);
    for (const auto& c : cases) {
        ASSERT_EQ(key.writeValue(kKeepCopiesValue, c.type, c.data), win::ERROR_SUCCESS);
        EXPECT_EQ(keepCopies(), c.expected) << c.type << " " << int(c.data[0]);
    }
}

// The program as the suite starts it.
struct ProgramRun
{
    // Stays -1, which no exit status can be, when the program did not start or was ended by a
    // signal.
    int exitCode = -1;
    std::string out, err;
};

// Runs zxtsbk to its end, with input as its standard input, and collects both outputs.
ProgramRun runProgram(const std::vector<std::string>& args, const std::string& input)
{
    int in[2], out[2], err[2];
    // Close-on-exec keeps the pipe ends themselves out of the child; the copies dup2 makes on 0, 1
    // and 2 do not carry the flag and stay open. A child holding in[1] would never see the end of
    // its own input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const std::string program = (platform::executableDir() / "zxtsbk").string();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // No desktop: every prompt goes through the pipes.
    std::vector<char*> envp;
    // The program asks whether these variables exist, not what they hold, so they have to be left
    // out rather than emptied.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0)
            envp.push_back(*e);
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The child has its own copies by now. Its ends are closed here as well, since an open out[1]
    // or err[1] in this process would keep read from reporting the end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ProgramRun run;
    if (spawned == 0) {
        // Written in one go before the output is read, which works because the inputs are a line
        // at most and fit in the pipe. Closing in[1] afterwards gives the child its end of input.
        if (!input.empty()) {
            EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        }
        ::close(in[1]);
        // Both pipes are watched together, so the child cannot stall on one full pipe while this
        // side waits on the other.
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        std::string* sinks[2] = {&run.out, &run.err};
        int open = 2;
        // Generous: the program runs under the sanitizers on a loaded machine.
        while (open > 0 && ::poll(fds, 2, 120000) > 0) {
            for (int i = 0; i < 2; ++i) {
                // A hang-up without data also sets revents and must reach the read, whose 0 marks
                // the pipe as finished.
                if (fds[i].fd < 0 || fds[i].revents == 0)
                    continue;
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    // poll skips an entry with a negative descriptor, and the loop ends once both
                    // are done.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            run.exitCode = WEXITSTATUS(status);
    } else {
        ::close(in[1]);
    }
    ::close(out[0]);
    ::close(err[0]);
    return run;
}

// Asks the same function with the same last argument as the program does, so call it once the test
// environment is in place.
fs::path keyFileOfThisUser()
{
    char16_t buffer[4096];
    EXPECT_EQ(Zxp_GetDefaultPathToTokenStoreW(buffer, 4096, 1), 0u);
    return *platform::toUtf8(std::u16string_view(buffer, platform::boundedLength(buffer, 4096)));
}

TEST(KeyFileBackupProgram, AnswersEachWayItIsStarted)
{
    const struct
    {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        bool keyFile;
        bool manualFolder; // the folder typed in is given as input
        int exitCode;
        const char* inOut; // a text the output must hold: "" none; "$folder" the folder used
        const char* inErr;
        bool backedUp;
    } cases[] = {
        {"no switches", {}, "", true, false, 0, "", "", true},
        {"-show", {"-show"}, "", true, false, 0, "$folder", "", true},
        {"-show -manual", {"-SHOW", "-manual"}, "", true, true, 0, "$folder", "", true},
        {"-manual, nothing typed", {"-manual"}, "\n", true, false, 3, "", "No folder was given", false},
        {"no key-file", {"-show"}, "", false, false, 1, "", "tokenstore.dat", false},
        {"unknown switch", {"-silent"}, "", true, false, 2, "", "unknown switch -silent", false},
    };
    for (const auto& c : cases) {
        // A new environment for each case, so that the count of copies below is 0 or 1 from this
        // run alone.
        testing::ScopedTestEnvironment env;
        const fs::path keyFile = keyFileOfThisUser();
        if (c.keyFile)
            writeFile(keyFile, keyFileBytes());
        fs::path folder = defaultBackupFolder();
        std::string input = c.input;
        if (c.manualFolder) {
            folder = env.root() / "chosen";
            // The program does not create a folder the user names, so it has to be there first.
            fs::create_directories(folder);
            input = folder.string() + "\n";
        }
        const ProgramRun run = runProgram(c.args, input);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << "\n" << run.out << run.err;
        const std::string wantOut = std::strcmp(c.inOut, "$folder") == 0 ? folder.string() : c.inOut;
        // The output need not be empty here, as -manual prints its prompt there; only the success
        // message must be absent.
        if (wantOut.empty())
            EXPECT_EQ(run.out.find("backed up to"), std::string::npos) << c.what << ": " << run.out;
        else
            EXPECT_NE(run.out.find(wantOut), std::string::npos) << c.what << ": " << run.out;
        // An empty inErr is found in every string, so the cases that succeed check nothing here.
        EXPECT_NE(run.err.find(c.inErr), std::string::npos) << c.what << ": " << run.err;
        const auto names = namesIn(folder);
        EXPECT_EQ(names.size(), c.backedUp ? 1u : 0u) << c.what;
        if (c.backedUp && !names.empty()) {
            EXPECT_EQ(readFile(folder / names[0]), keyFileBytes()) << c.what;
            EXPECT_EQ(modeOf(folder / names[0]), 0600u) << c.what;
        }
    }
}

} // namespace
} // namespace zxp::keyfilebackup
