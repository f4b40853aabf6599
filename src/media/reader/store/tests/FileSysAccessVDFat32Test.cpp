/*
 * Runs the container store against FAT volumes that outside tools make and check. The fixture
 * builds an image with mkfs.fat and mtools, wrap turns it into a container through a Python
 * script, and a test then calls OpenStore and, with the password, UnlockStore before it uses paths
 * and handles. Results are also judged from outside the store, by the raw bytes of the container
 * file or by fsck.fat and mcopy on the extracted image. The two plain tests at the end need no
 * tools and check header parsing and time conversion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/ByteOrder.h"
#include "formats/media/MediaBlockFileIo.h"
#include "media/reader/store/FileSysAccessVDFat32.h"
#include "media/reader/store/tests/ZxpEncDrive.h"
#include "testing/ReadRest.h"

namespace zxp::roam {
namespace {

namespace fs = std::filesystem;

// The braces group the whole command, so the redirection silences each part of an "a && b" chain
// and not just the last. The result is 0 only when the shell reports success.
int sh(const std::string& command)
{
    return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str());
}

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRest(in);
}

// The i * 29 term alone repeats after 256 bytes; i / 511 shifts it, so neighbouring 512-byte
// sectors differ and a misplaced sector shows up. With seed 1, byte 0 is 1, while byte 512 is
// (14848 + 1 + 1) & 0xFF = 2.
std::string patterned(std::size_t size, unsigned seed)
{
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 29 + seed + i / 511) & 0xFF);
    return data;
}

// A drive root holding zxp.zxpvdisk made by the test writer around a FAT16 volume filled by mtools.
class ContainerStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The skip leaves SetUp before m_root is set, and TearDown relies on that.
        if (sh("command -v mkfs.fat && command -v mcopy && python3 -c 'import cryptography'") != 0)
            GTEST_SKIP() << "needs mkfs.fat, mtools and python3 with the cryptography package";
        // Process id and test name together keep tests apart that run at the same time in separate
        // processes.
        m_root = fs::temp_directory_path() / ("zxproam_vd_" + std::to_string(::getpid()) + "_" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_root);
        ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
        m_image = (m_root / "volume.img").string();
        // mkfs.fat counts in blocks of 1024 bytes, so 1500 gives a volume of 1536000 bytes, or
        // 3000 sectors with one sector per cluster. The sizes in the part file and full volume
        // tests are chosen against this figure.
        ASSERT_EQ(sh("mkfs.fat -F 12 -s 1 -C '" + m_image + "' 1500"), 0);
        std::ofstream(m_root / "doc") << m_doc;
        std::ofstream(m_root / "hidden") << "not listed";
        ASSERT_EQ(sh("mmd -i '" + m_image + "' ::/Docs"), 0);
        ASSERT_EQ(sh("mcopy -i '" + m_image + "' '" + (m_root / "doc").string() + "' '::/Docs/Annual report.txt'"), 0);
        // Placed in the volume's root so that the listing test can show that the store leaves this
        // name out.
        ASSERT_EQ(sh("mcopy -i '" + m_image + "' '" + (m_root / "hidden").string() + "' ::/.zxkdisk"), 0);
        m_container = (m_root / kContainerName).string();
    }
    void TearDown() override
    {
        // TearDown runs after a skipped SetUp too; the path is then still empty and there is no
        // folder to remove.
        if (!m_root.empty())
            fs::remove_all(m_root);
    }
    // Wraps the image; device-bound when bound, with the container's own birth time.
    void wrap(const std::string& options, bool bound = false)
    {
        // The file is created before the script runs, because its birth time has to be known to go
        // into the script's arguments. The script must then fill this same file: a new file put in
        // its place would have another birth time.
        const int fd = ::open(m_container.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const auto birth = media::BirthTimeKey(fd);
        ::close(fd);
        std::string extra = options;
        if (bound) {
            if (!birth)
                GTEST_SKIP() << "the temporary folder's file system reports no creation time";
            const auto& id = m_stick.m_identity;
            // Vendor, product, serial in hex, total size and birth time, joined by colons. The
            // leading blank separates the argument from the options before it, and the quotes hold
            // it together if a name contains blanks.
            char device[160];
            std::snprintf(device, sizeof device, " 'device=%s:%s:%08x:%llu:%llu'", id.vendor.c_str(),
                          id.product.c_str(), id.serial, static_cast<unsigned long long>(id.totalSize),
                          static_cast<unsigned long long>(*birth));
            extra += device;
        }
        // The options stay unquoted so that the shell splits them: "limit=5 tries=1" arrives as
        // two arguments. The password has letters outside ASCII, so the script and the store must
        // turn it into the same bytes.
        ASSERT_EQ(
            sh("python3 '" ZXP_TEST_CONTAINER_SCRIPT "' '" + m_image + "' '" + m_container + "' 'Grüße' " + extra), 0);
    }
    std::string extracted()
    {
        const std::string plain = (m_root / "back.img").string();
        // EXPECT and not ASSERT, since a fatal assertion can only return from a function without a
        // result. The path is returned even when the extraction failed.
        EXPECT_EQ(sh("python3 '" ZXP_TEST_CONTAINER_SCRIPT "' --extract '" + m_container + "' '" + plain + "'"), 0);
        return plain;
    }

    fs::path m_root;
    std::string m_image, m_container;
    std::string m_doc = patterned(150000, 1);
    // Its identity is what wrap binds the container to. As a fixture member it outlives the stores
    // that the tests create with its address.
    testing::FakeStick m_stick;
};

TEST_F(ContainerStore, OpensAndServesTheVolume)
{
    // Bound to m_stick, so the store below has to be given the same stick to open it.
    wrap("limit=3", true);
    FileSysAccessVDFat32 store(&m_stick);
    ASSERT_EQ(store.OpenStore(m_root.string(), m_root.string(), 0), kStoreOpened);
    EXPECT_EQ(store.GetStoreKind(), kStoreKindContainer);
    bool writeFailed = false;
    ASSERT_TRUE(store.UnlockStore("Grüße", writeFailed));

    std::string path;
    bool isRoot = false;
    // Here the path is counted from the volume's own root: "/zxpenc" becomes "/", and the folder
    // name does not stay in the result.
    ASSERT_TRUE(store.MapUrlToPath("http://localhost:8080/zxpenc", path, nullptr, &isRoot));
    EXPECT_EQ(path, "/");
    EXPECT_TRUE(isRoot);
    ASSERT_TRUE(store.MapUrlToPath("/zxpenc/Docs/Annual%20report.txt", path));
    EXPECT_EQ(path, "/Docs/Annual report.txt");

    StoreEntry entry;
    std::vector<std::string> names;
    const StoreHandle find = store.FindFirstEntry("/", entry);
    ASSERT_NE(find, kInvalidStoreHandle);
    // FindFirstEntry has already filled the first entry, so the loop stores before it asks for the
    // next; a plain while loop would lose that entry.
    do
        names.push_back(entry.name);
    while (store.FindNextEntry(find, entry));
    store.CloseFind(find);
    EXPECT_EQ(names, std::vector<std::string>{"Docs"}); // .zxkdisk is not listed

    const StoreHandle in = store.OpenFileHandle(path, kOpenExisting | kReadAccess);
    ASSERT_NE(in, kInvalidStoreHandle);
    EXPECT_EQ(store.GetFileHandleSize(in), m_doc.size());
    // Asks for 10 bytes more than the file holds, so the read has to stop at the end of the file
    // by itself and report 150000.
    std::string back(m_doc.size() + 10, '\0');
    back.resize(store.ReadFileData(in, back.data(), back.size()));
    store.CloseFileHandle(in);
    // Compared inside EXPECT_TRUE so that a failure does not print 150000 bytes of data.
    EXPECT_TRUE(back == m_doc);

    const std::string written = patterned(70000, 9);
    const StoreHandle out = store.OpenFileHandle("/Docs/New file.bin", kCreateAlways | kWriteAccess);
    ASSERT_NE(out, kInvalidStoreHandle);
    EXPECT_EQ(store.WriteFileData(out, written.data(), written.size()), written.size());
    store.CloseFileHandle(out);
    ASSERT_TRUE(store.CreateFolder("/Archive"));
    ASSERT_TRUE(store.MoveEntry("/Docs/New file.bin", "/Archive/Moved.bin"));
    // Moving onto an existing entry must fail with FR_EXIST and not overwrite it; Moved.bin is
    // read back at the end of the test.
    EXPECT_FALSE(store.MoveEntry("/Docs/Annual report.txt", "/Archive/Moved.bin"));
    EXPECT_EQ(store.GetLastStoreError(), static_cast<std::uint32_t>(fat::FR_EXIST));

    // Times go in and out as FAT keeps them, without a zone: 10:15:42 stays 10:15:42.
    std::uint16_t date = 0, time = 0;
    // The date packs years since 1980, month and day into 7, 4 and 5 bits; the time packs hours,
    // minutes and two-second units. The 21 therefore stands for 42 seconds, and an even second is
    // needed for the value to come back unchanged.
    const std::uint16_t setDate = (44 << 9) | (3 << 5) | 5, setTime = (10 << 11) | (15 << 5) | 21;
    const FileTime when = FileTimeFromFat(setDate, setTime);
    ASSERT_TRUE(store.SetEntryTimes("/Archive/Moved.bin", nullptr, nullptr, &when));
    FileTime gotWrite = 0;
    ASSERT_TRUE(store.GetEntryTimes("/Archive/Moved.bin", nullptr, nullptr, &gotWrite));
    FatFromFileTime(gotWrite, date, time);
    EXPECT_EQ(date, setDate);
    EXPECT_EQ(time, setTime);
    EXPECT_EQ(gotWrite % 10000000, 0u);
    // The root has no directory entry of its own in FAT, so it cannot be looked up the way other
    // paths are and deserves its own check.
    ASSERT_TRUE(store.GetEntryInfo("/", entry));
    EXPECT_TRUE(entry.IsDirectory());
    std::uint64_t total = 0, free = 0;
    ASSERT_TRUE(store.GetSpace(total, free));
    EXPECT_GT(total, free);
    // Closed before the outside tools look, so they see the container as the store leaves it.
    store.CloseStore();

    // What the store wrote is a sound volume that mtools reads back.
    const std::string plain = extracted();
    // The shell appends the exit status of fsck.fat as "rc=N" to its output, so one string serves
    // both for the check and as the failure message. If popen fails, the text stays empty and the
    // check fails too.
    const std::string fsck = [&] {
        std::string text;
        if (FILE* p = ::popen(("fsck.fat -n '" + plain + "' 2>&1; echo rc=$?").c_str(), "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, p) != nullptr)
                text += buffer;
            ::pclose(p);
        }
        return text;
    }();
    EXPECT_NE(fsck.find("rc=0"), std::string::npos) << fsck;
    ASSERT_EQ(sh("mcopy -i '" + plain + "' ::/Archive/Moved.bin '" + (m_root / "moved").string() + "'"), 0);
    EXPECT_TRUE(slurp(m_root / "moved") == written);
}

TEST_F(ContainerStore, CountersDisableTheContainerAndLimitZeroNeverWrites)
{
    // One attempt is left out of five, so a single wrong password uses up the counter.
    wrap("limit=5 tries=1");
    FileSysAccessVDFat32 store;
    ASSERT_EQ(store.OpenStore(m_root.string(), m_root.string(), 0), kStoreOpened);
    bool writeFailed = false;
    EXPECT_FALSE(store.UnlockStore("wrong", writeFailed));
    EXPECT_FALSE(writeFailed);
    // Start values that differ from the expected 5 and 0, so both must really be filled in by the
    // store.
    std::uint8_t limit = 0, left = 9;
    ASSERT_TRUE(store.GetAttemptCounters(limit, left));
    EXPECT_EQ(limit, 5);
    EXPECT_EQ(left, 0);
    const std::string bytes = slurp(m_container);
    // The reader block starts at byte 4096 of the container file and the password area 47 bytes
    // into it, so bytes 4143 to 4402 must be zero.
    EXPECT_EQ(bytes.substr(4096 + 47, 260), std::string(260, '\0')); // the password area is gone
    // With the password area wiped, the right password no longer opens the container either.
    EXPECT_FALSE(store.UnlockStore("Grüße", writeFailed));

    // wrap opens the container without truncating it, so the old one is removed to start from a
    // new file.
    fs::remove(m_container);
    wrap("limit=0");
    const std::string before = slurp(m_container);
    // Equal bytes alone would not reveal a write that stores the same content again; the unchanged
    // write time covers that case.
    const auto stamp = fs::last_write_time(m_container);
    FileSysAccessVDFat32 unlimited;
    ASSERT_EQ(unlimited.OpenStore(m_root.string(), m_root.string(), 0), kStoreOpened);
    EXPECT_FALSE(unlimited.UnlockStore("wrong", writeFailed));
    ASSERT_TRUE(unlimited.UnlockStore("Grüße", writeFailed));
    unlimited.CloseStore();
    EXPECT_TRUE(slurp(m_container) == before);
    EXPECT_EQ(fs::last_write_time(m_container), stamp);
}

TEST_F(ContainerStore, PartsAreReadAcrossTheirBoundaries)
{
    // 512 KiB of volume in the main file, the rest in 512 KiB part files.
    wrap("main_bytes=524288 part_bytes=524288");
    // The volume of 1536000 bytes splits into 524288 in the main file, 524288 in part "1" and the
    // remaining 487424 in part "2".
    ASSERT_TRUE(fs::exists(m_container + "2"));
    FileSysAccessVDFat32 store;
    ASSERT_EQ(store.OpenStore(m_root.string(), m_root.string(), 0), kStoreOpened);
    bool writeFailed = false;
    ASSERT_TRUE(store.UnlockStore("Grüße", writeFailed));
    // A file larger than what is left in the main file fills the parts.
    const std::string big = patterned(1100000, 4);
    const StoreHandle out = store.OpenFileHandle("/big.bin", kCreateAlways | kWriteAccess);
    ASSERT_NE(out, kInvalidStoreHandle);
    EXPECT_EQ(store.WriteFileData(out, big.data(), big.size()), big.size());
    store.CloseFileHandle(out);
    const StoreHandle in = store.OpenFileHandle("/big.bin", kOpenExisting | kReadAccess);
    std::string back(big.size(), '\0');
    EXPECT_EQ(store.ReadFileData(in, back.data(), back.size()), big.size());
    store.CloseFileHandle(in);
    EXPECT_TRUE(back == big);
    store.CloseStore();

    // A part file missing: 146; cut short: reads beyond it fail with a disk error.
    fs::rename(m_container + "1", m_root / "aside");
    FileSysAccessVDFat32 missing;
    // The missing part is noticed on opening, before a password is asked for.
    EXPECT_EQ(missing.OpenStore(m_root.string(), m_root.string(), 0), kStorePartMissing);
    fs::rename(m_root / "aside", m_container + "1");
    // Only the file's length changes, so the store still opens. Unlocking and finding the file
    // work as well, because a FAT volume keeps its boot sector, tables and root directory at its
    // start, here in the main file.
    fs::resize_file(m_container + "2", 4096);
    FileSysAccessVDFat32 cut;
    ASSERT_EQ(cut.OpenStore(m_root.string(), m_root.string(), 0), kStoreOpened);
    ASSERT_TRUE(cut.UnlockStore("Grüße", writeFailed));
    const StoreHandle again = cut.OpenFileHandle("/big.bin", kOpenExisting | kReadAccess);
    ASSERT_NE(again, kInvalidStoreHandle);
    // One request covers the whole file. When it meets the missing sectors, it returns 0 and not
    // the bytes before them, and the reason is left in GetLastStoreError.
    EXPECT_EQ(cut.ReadFileData(again, back.data(), back.size()), 0u);
    EXPECT_EQ(cut.GetLastStoreError(), static_cast<std::uint32_t>(fat::FR_DISK_ERR));
    cut.CloseFileHandle(again);
}

TEST_F(ContainerStore, AnotherDriveGives131)
{
    wrap("limit=3", true);
    testing::FakeStick other;
    // One flipped bit in the serial is enough: vendor, product and size still match, yet the store
    // must refuse to open.
    other.m_identity.serial ^= 1;
    FileSysAccessVDFat32 store(&other);
    EXPECT_EQ(store.OpenStore(m_root.string(), m_root.string(), 0), kStoreMadeElsewhere);
}

TEST_F(ContainerStore, AFullVolumeReportsTheShortWrite)
{
    wrap("");
    FileSysAccessVDFat32 store;
    ASSERT_EQ(store.OpenStore(m_root.string(), m_root.string(), 0), kStoreOpened);
    bool writeFailed = false;
    ASSERT_TRUE(store.UnlockStore("Grüße", writeFailed));
    // 2097152 bytes cannot fit into a volume of 1536000, so the write has to run out of clusters.
    const std::string huge = patterned(2 * 1024 * 1024, 5);
    const StoreHandle out = store.OpenFileHandle("/huge.bin", kCreateAlways | kWriteAccess);
    ASSERT_NE(out, kInvalidStoreHandle);
    // The count and the error belong together: the caller learns from the short count that data is
    // missing and from FR_DENIED why. The exact count is left open, as it depends on the space the
    // volume's own structures take.
    const std::size_t written = store.WriteFileData(out, huge.data(), huge.size());
    EXPECT_LT(written, huge.size());
    EXPECT_EQ(store.GetLastStoreError(), static_cast<std::uint32_t>(fat::FR_DENIED));
    store.CloseFileHandle(out);
}

TEST_F(ContainerStore, UploadsReplaceTheirTargetUnlistedAndReadsSeek)
{
    wrap("");
    FileSysAccessVDFat32 store;
    ASSERT_EQ(store.OpenStore(m_root.string(), m_root.string(), 0), kStoreOpened);
    bool writeFailed = false;
    ASSERT_TRUE(store.UnlockStore("Grüße", writeFailed));
    const std::string target = "/Docs/Annual report.txt";
    // The order of an upload: write to the temporary path, close the handle, then let ReplaceFile
    // put the file in the target's place. Until that last step the target keeps its old content.
    const std::string temporary = store.TemporaryPathFor(target);
    EXPECT_NE(temporary, store.TemporaryPathFor(target)) << "two uploads of one file never share a name";
    const std::string body = patterned(5000, 3);
    const StoreHandle out = store.OpenFileHandle(temporary, kCreateAlways | kWriteAccess);
    ASSERT_NE(out, kInvalidStoreHandle);
    ASSERT_EQ(store.WriteFileData(out, body.data(), body.size()), body.size());
    store.CloseFileHandle(out);

    std::vector<std::string> names;
    StoreEntry entry;
    const StoreHandle find = store.FindFirstEntry("/Docs", entry);
    ASSERT_NE(find, kInvalidStoreHandle);
    do
        names.push_back(entry.name);
    while (store.FindNextEntry(find, entry));
    store.CloseFind(find);
    EXPECT_EQ(names, std::vector<std::string>{"Annual report.txt"}) << "the upload in progress is not listed";

    ASSERT_TRUE(store.ReplaceFile(temporary, target));
    // The temporary name must be gone after the replacement, so the file was moved and not copied.
    EXPECT_FALSE(store.GetEntryInfo(temporary, entry));
    const StoreHandle in = store.OpenFileHandle(target, kOpenExisting | kReadAccess);
    ASSERT_NE(in, kInvalidStoreHandle);
    EXPECT_EQ(store.GetFileHandleSize(in), body.size());
    // From 4000 only 1000 of the 5000 bytes are left, so the request for 2000 below must come back
    // with 1000.
    ASSERT_TRUE(store.SeekFileData(in, 4000));
    std::string tail(2000, '\0');
    tail.resize(store.ReadFileData(in, tail.data(), tail.size()));
    EXPECT_TRUE(tail == body.substr(4000));
    // 5001 lies one byte past the end. The seek must fail, as moving there in a file being read
    // has no meaning.
    EXPECT_FALSE(store.SeekFileData(in, body.size() + 1));
    store.CloseFileHandle(in);
    // A folder is never replaced by a file.
    EXPECT_FALSE(store.ReplaceFile(target, "/Docs"));
}

// FAT tells no case apart: another spelling of a name reaches the same entry, and renaming to it
// must rename rather than find the target taken.
TEST_F(ContainerStore, ACaseOnlyRenameRenamesAndNothingMovesOntoItself)
{
    wrap("");
    FileSysAccessVDFat32 store;
    ASSERT_EQ(store.OpenStore(m_root.string(), m_root.string(), 0), kStoreOpened);
    bool writeFailed = false;
    ASSERT_TRUE(store.UnlockStore("Grüße", writeFailed));
    const StoreHandle out = store.OpenFileHandle("/Docs/other.txt", kCreateAlways | kWriteAccess);
    ASSERT_NE(out, kInvalidStoreHandle);
    ASSERT_EQ(store.WriteFileData(out, "other", 5), 5u);
    store.CloseFileHandle(out);

    // A trailing slash and the case of letters do not count, and the root equals itself. A folder
    // and a file inside it are different, and a path that does not exist is not even the same as
    // itself, so comparing the strings is not enough.
    const struct
    {
        const char* a;
        const char* b;
        bool same;
    } pairs[] = {
        {"/Docs/Annual report.txt", "/Docs/Annual report.txt", true},
        {"/Docs/Annual report.txt", "/DOCS/annual REPORT.TXT", true},
        {"/Docs/", "/docs", true},
        {"/", "/", true},
        {"/Docs/Annual report.txt", "/Docs/other.txt", false},
        {"/Docs", "/Docs/Annual report.txt", false},
        {"/Docs/missing.txt", "/Docs/missing.txt", false},
    };
    for (const auto& pair : pairs)
        EXPECT_EQ(store.IsSameEntry(pair.a, pair.b), pair.same) << pair.a << " " << pair.b;

    // Sorted because the order of a FAT directory depends on which slots were free, not on the
    // names. A folder that cannot be opened gives an empty list.
    const auto names = [&store](const std::string& folder) {
        std::vector<std::string> listed;
        StoreEntry entry;
        const StoreHandle find = store.FindFirstEntry(folder, entry);
        if (find == kInvalidStoreHandle)
            return listed;
        do
            listed.push_back(entry.name);
        while (store.FindNextEntry(find, entry));
        store.CloseFind(find);
        std::sort(listed.begin(), listed.end());
        return listed;
    };
    const auto body = [&store](const std::string& path) {
        const StoreHandle in = store.OpenFileHandle(path, kOpenExisting | kReadAccess);
        if (in == kInvalidStoreHandle)
            return std::string("<none>");
        std::string text(store.GetFileHandleSize(in), '\0');
        text.resize(store.ReadFileData(in, text.data(), text.size()));
        store.CloseFileHandle(in);
        return text;
    };
    // Both spellings reach the same entry, so a plain check for an existing target would refuse
    // this move; the listing below must then show the new spelling.
    ASSERT_TRUE(store.MoveEntry("/Docs/Annual report.txt", "/Docs/annual Report.txt"));
    EXPECT_EQ(names("/Docs"), (std::vector<std::string>{"annual Report.txt", "other.txt"}));
    EXPECT_TRUE(body("/Docs/annual Report.txt") == m_doc);
    // The same for a folder, with a trailing slash on the source only; its content must stay
    // reachable under the new name.
    ASSERT_TRUE(store.MoveEntry("/Docs/", "/DOCS"));
    EXPECT_EQ(names("/"), std::vector<std::string>{"DOCS"});
    EXPECT_EQ(names("/DOCS"), (std::vector<std::string>{"annual Report.txt", "other.txt"}));

    // Onto itself, or onto another entry: refused, and both stay.
    EXPECT_FALSE(store.MoveEntry("/DOCS/other.txt", "/DOCS/other.txt"));
    EXPECT_EQ(store.GetLastStoreError(), static_cast<std::uint32_t>(fat::FR_EXIST));
    // The target is spelled unlike the stored "/DOCS/annual Report.txt" in both folder and file
    // name, so it is found taken only if case is ignored.
    EXPECT_FALSE(store.MoveEntry("/DOCS/other.txt", "/docs/Annual report.txt"));
    EXPECT_EQ(store.GetLastStoreError(), static_cast<std::uint32_t>(fat::FR_EXIST));
    EXPECT_EQ(names("/DOCS"), (std::vector<std::string>{"annual Report.txt", "other.txt"}));
    EXPECT_EQ(body("/DOCS/other.txt"), "other");
}

TEST_F(ContainerStore, APasswordThatGivesNoVolumeChangesNothingButTheCounter)
{
    // The right password over bytes that are no FAT volume stands for a wrong password whose
    // digest passes the CRC by chance.
    std::ofstream(m_image, std::ios::binary | std::ios::trunc) << patterned(256 * 1024, 8);
    wrap("limit=3");
    const std::string before = slurp(m_container);
    FileSysAccessVDFat32 store;
    ASSERT_EQ(store.OpenStore(m_root.string(), m_root.string(), 0), kStoreOpened);
    bool writeFailed = false;
    EXPECT_FALSE(store.UnlockStore("Grüße", writeFailed));
    EXPECT_EQ(store.GetLastStoreError(), static_cast<std::uint32_t>(fat::FR_NO_FILESYSTEM));
    std::uint8_t limit = 0, left = 0;
    ASSERT_TRUE(store.GetAttemptCounters(limit, left));
    // The limit of 3 drops to 2: the attempt counts like a wrong password.
    EXPECT_EQ(left, 2);
    std::string after = slurp(m_container);
    ASSERT_EQ(after.size(), before.size());
    // Puts the old reader block back into the new bytes, so the comparison below covers everything
    // outside these 512 bytes.
    after.replace(4096, 512, before.substr(4096, 512));
    EXPECT_TRUE(after == before); // nothing but the reader block changed
}

TEST(ContainerHeader, ReaderBlockPlacement)
{
    // With data starting at 65536, a 512-byte block at 65024 ends exactly there and is accepted,
    // while 65025 would reach one byte into the data. At 0 it would lie on the header. Without bit
    // 0x20 even a well-placed block is refused, and further bits beside it, as in 0xE0, do no
    // harm.
    const struct
    {
        std::uint32_t flags;
        std::uint32_t blockAt;
        bool accepted;
    } cases[] = {
        {0x20, 65024, true}, {0x20, 65025, false}, {0x20, 0, false}, {0x00, 4096, false}, {0xE0, 4096, true},
    };
    for (const auto& c : cases) {
        // Zeroed anew for each case, so nothing carries over; only the fields set below differ
        // from zero.
        std::uint8_t header[container::kHeaderSize]{};
        std::memcpy(header, "DVC2", 4);
        storeLe32(header + container::headeroff::flags, c.flags);
        storeLe64(header + container::headeroff::dataStart, 65536);
        storeLe32(header + container::headeroff::readerBlock, c.blockAt);
        container::Header parsed;
        EXPECT_EQ(container::ParseHeader(header, parsed), c.accepted) << c.flags << " " << c.blockAt;
    }
}

TEST(ContainerTimes, FatDatesAndFileTimes)
{
    EXPECT_EQ(FileTimeFromFat(0, 0), FileTimeFromUnix(315532800, 0)); // no date: 1980-01-01
    std::uint16_t date = 0, time = 0;
    FatFromFileTime(FileTimeFromUnix(0, 0), date, time); // before 1980: the first FAT day
    // FAT cannot express a year before 1980, and its months and days count from 1, so the lowest
    // valid date is 33 and not 0.
    EXPECT_EQ(date, (0 << 9) | (1 << 5) | 1);
    EXPECT_EQ(time, 0);
    // 3723 seconds are 1 hour, 2 minutes and 3 seconds. FAT keeps two-second units, so the 3 is
    // cut to one unit and would read back as 2. The year is a leap year although it is divisible
    // by 100, which a simpler calendar rule would miss.
    FatFromFileTime(FileTimeFromUnix(951782400 + 3723, 0), date, time); // 2000-02-29 01:02:03
    EXPECT_EQ(date, (20 << 9) | (2 << 5) | 29);
    EXPECT_EQ(time, (1 << 11) | (2 << 5) | 1);
}

} // namespace
} // namespace zxp::roam
