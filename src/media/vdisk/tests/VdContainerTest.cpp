#include <gtest/gtest.h>

#include <cstring>

#include "formats/media/fat/Fat.h"
#include "formats/media/fat/FatFormat.h"
#include "media/reader/store/FileSysAccessVDFat32.h"
#include "media/vdisk/tests/VdTestSupport.h"

namespace zxp::vdisk {
namespace {

using namespace testing;

bool haveFatTools()
{
    return sh("command -v fsck.fat && command -v mdir && command -v mcopy") == 0;
}

CreateRequest passwordRequest(const std::string& path, std::uint64_t size, const Digest& digest)
{
    CreateRequest request;
    request.path = path;
    request.size = size;
    request.digest = digest.data();
    request.iterations = kFastIterations;
    return request;
}

// The FAT module on the container's volume as drive 0 for the length of a test.
class MountedVolume
{
public:
    explicit MountedVolume(ContainerDisk& disk) : m_volume(disk) { fat::fat_mount(0, &m_volume); }
    ~MountedVolume() { fat::fat_mount(0, nullptr); }
    fat::FatVolume& volume() { return m_volume; }

private:
    fat::FatVolume m_volume;
};

bool writeFile(const std::u16string& path, const std::string& data)
{
    fat::FatFile file;
    if (fat::fat_open(&file, path, fat::FA_WRITE | fat::FA_CREATE_ALWAYS) != fat::FR_OK)
        return false;
    std::uint32_t written = 0;
    const bool ok =
        fat::fat_write(&file, data.data(), static_cast<std::uint32_t>(data.size()), &written) == fat::FR_OK &&
        written == data.size();
    return fat::fat_close(&file) == fat::FR_OK && ok;
}

struct Boundary
{
    std::uint64_t bytes;
    std::uint8_t type;
    const char* fsckBits;
};

class ContainerSizes : public ::testing::TestWithParam<Boundary>
{};

// Each side of each type change: the module, fsck.fat and mtools read the same type, and the
// fresh volume is clean. Only the file systems' own areas are decrypted for the tools.
TEST_P(ContainerSizes, FormatsTheTypeTheToolsAgreeOn)
{
    if (!haveFatTools())
        GTEST_SKIP() << "needs fsck.fat and mtools";
    const Boundary boundary = GetParam();
    ScratchFolder scratch;
    const Digest digest = digestOf("boundary");
    const std::string container = scratch / "c.zxpvdisk";
    ASSERT_EQ(createContainer(passwordRequest(container, boundary.bytes, digest)), codes::Ok);
    EXPECT_EQ(fs::file_size(container), kDataStart + boundary.bytes);

    const fat::FatLayout layout = fat::fat_plan(boundary.bytes / 512);
    ASSERT_EQ(layout.type, boundary.type);
    {
        ContainerDisk disk;
        ASSERT_EQ(disk.open(container, false, digest.data(), {}), codes::Ok);
        MountedVolume mounted(disk);
        std::uint32_t freeClusters = 0;
        fat::FatVolume* volume = nullptr;
        ASSERT_EQ(fat::fat_getfree(u"/", &freeClusters, &volume), fat::FR_OK);
        EXPECT_EQ(volume->fs_type, boundary.type);
        EXPECT_EQ(freeClusters, layout.clusters - (boundary.type == fat::FS_FAT32 ? 1u : 0u));
    }
    const std::uint64_t systemSectors = layout.reservedSectors + 2ull * layout.sectorsPerFat +
                                        layout.rootEntries / 16u + 2ull * layout.sectorsPerCluster;
    const std::string image = scratch / "plain.img";
    ASSERT_TRUE(extractVolume(container, digest, image, systemSectors));
    const std::string fsck = shOutput("fsck.fat -n -v '" + image + "'");
    EXPECT_NE(fsck.find("rc=0"), std::string::npos) << fsck;
    EXPECT_NE(fsck.find(boundary.fsckBits), std::string::npos) << fsck;
    EXPECT_EQ(sh("MTOOLS_SKIP_CHECK=1 mdir -i '" + image + "' ::/"), 0);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, ContainerSizes,
                         ::testing::Values(Boundary{64 << 10, fat::FS_FAT12, "12 bit entries"},
                                           Boundary{16 << 20, fat::FS_FAT12, "12 bit entries"},
                                           Boundary{(16 << 20) + 512, fat::FS_FAT16, "16 bit entries"},
                                           Boundary{512 << 20, fat::FS_FAT16, "16 bit entries"},
                                           Boundary{(512u << 20) + 512, fat::FS_FAT32, "32 bit entries"}));

TEST(FatPlan, KeepsClearOfTheTypeLimitsAndRefusesTinyVolumes)
{
    // Every cluster count a plan may give stays off the values tools disagree on.
    for (std::uint64_t sectors = 60; sectors < 70000; sectors += 97) {
        const fat::FatLayout layout = fat::fat_plan(sectors);
        if (layout.type == 0)
            continue;
        EXPECT_NE(layout.clusters, 4085u) << sectors;
        EXPECT_NE(layout.clusters, 4086u) << sectors;
        EXPECT_NE(layout.clusters, 65525u) << sectors;
        EXPECT_NE(layout.clusters, 65526u) << sectors;
    }
    EXPECT_EQ(fat::fat_plan(40).type, 0);
    EXPECT_EQ(fat::fat_plan(0x100000000ull).type, 0);
}

TEST(Container, FilesWrittenThroughTheModuleReadBackWithMtools)
{
    if (!haveFatTools())
        GTEST_SKIP() << "needs fsck.fat and mtools";
    ScratchFolder scratch;
    const Digest digest = digestOf("files");
    const std::string container = scratch / "files.zxpvdisk";
    ASSERT_EQ(createContainer(passwordRequest(container, 20 << 20, digest)), codes::Ok);
    const std::string report = patterned(300000, 3);
    {
        ContainerDisk disk;
        ASSERT_EQ(disk.open(container, true, digest.data(), {}), codes::Ok);
        MountedVolume mounted(disk);
        ASSERT_EQ(fat::fat_mkdir(u"/Quarterly figures"), fat::FR_OK);
        ASSERT_TRUE(writeFile(u"/Quarterly figures/Report 2024.docx", report));
        ASSERT_TRUE(writeFile(u"/readme.txt", "hello"));
    }
    const std::string image = scratch / "plain.img";
    ASSERT_TRUE(extractVolume(container, digest, image));
    const std::string fsck = shOutput("fsck.fat -n '" + image + "'");
    EXPECT_NE(fsck.find("rc=0"), std::string::npos) << fsck;
    ASSERT_EQ(sh("MTOOLS_SKIP_CHECK=1 mcopy -i '" + image + "' '::/Quarterly figures/Report 2024.docx' '" +
                 (scratch / "back") + "'"),
              0);
    EXPECT_TRUE(slurp(scratch / "back") == report);
}

TEST(Container, PasswordContainersTakeTheFullIterationCountByDefault)
{
    ScratchFolder scratch;
    const Digest digest = digestOf("slow");
    CreateRequest request = passwordRequest(scratch / "c", 1 << 20, digest);
    request.iterations = kPasswordIterations;
    ASSERT_EQ(createContainer(request), codes::Ok);
    ContainerFacts facts;
    ASSERT_EQ(readFacts(request.path, facts), codes::Ok);
    EXPECT_EQ(facts.iterations, 200000u);
    EXPECT_EQ(fs::status(request.path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    request.path = scratch / "more";
    request.iterations = kPasswordIterations + 1;
    EXPECT_EQ(createContainer(request), codes::InvalidParameter);
}

TEST(Container, WrongPasswordOpensNothingAndChangesNothing)
{
    ScratchFolder scratch;
    const std::string container = scratch / "c.zxpvdisk";
    ASSERT_EQ(createContainer(passwordRequest(container, 1 << 20, digestOf("right"))), codes::Ok);
    const std::string before = slurp(container);
    ContainerDisk disk;
    EXPECT_EQ(disk.open(container, true, digestOf("wrong").data(), {}), codes::WrongPassword);
    EXPECT_EQ(disk.open(container, true, nullptr, {}), codes::WrongPassword);
    EXPECT_EQ(disk.fd(), -1);
    EXPECT_TRUE(slurp(container) == before);

    ContainerFacts facts;
    ASSERT_EQ(readFacts(container, facts), codes::Ok);
    EXPECT_EQ(facts.protection, kProtectedByPassword);
    EXPECT_FALSE(facts.readerBlock);

    // A preferred-drive byte that is no slot letter reads as none.
    for (const std::uint8_t byte : {std::uint8_t{1}, std::uint8_t{'a'}, std::uint8_t{0xC4}, std::uint8_t{'Q'}}) {
        const int fd = ::open(container.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(::pwrite(fd, &byte, 1, zxvd::preferred), 1);
        ::close(fd);
        ASSERT_EQ(readFacts(container, facts), codes::Ok);
        EXPECT_EQ(facts.preferredLetter, byte == 'Q' ? u'Q' : u'\0') << int(byte);
    }
}

TEST(Container, CreationNeverReplacesOrFollowsAndRefusesUnusableRequests)
{
    ScratchFolder scratch;
    const Digest digest = digestOf("x");
    const std::string existing = scratch / "existing";
    std::ofstream(existing) << "keep me";
    const std::string link = scratch / "link";
    fs::create_symlink(existing, link);
    const std::string dangling = scratch / "dangling";
    fs::create_symlink(scratch / "nowhere", dangling);

    struct Case
    {
        std::string path;
        std::uint64_t size;
        std::uint32_t format;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {existing, 1 << 20, kFormatEnhancedSparse, codes::Exists},
        {link, 1 << 20, kFormatEnhancedSparse, codes::Exists},
        {dangling, 1 << 20, kFormatEnhancedSparse, codes::Exists},
        {scratch / "tiny", 20 * 512, kFormatEnhancedSparse, codes::SizeUnusable},
        {scratch / "odd", (1 << 20) + 100, kFormatEnhancedSparse, codes::InvalidParameter},
        {scratch / "format", 1 << 20, 99, codes::InvalidParameter},
        {scratch / "no/such/folder", 1 << 20, kFormatEnhanced, codes::CannotOpen},
    };
    for (const Case& c : cases) {
        CreateRequest request = passwordRequest(c.path, c.size, digest);
        request.formatCode = c.format;
        EXPECT_EQ(createContainer(request), c.expected) << c.path;
    }
    EXPECT_EQ(slurp(existing), "keep me");
    EXPECT_FALSE(fs::exists(scratch / "nowhere"));
    EXPECT_FALSE(fs::exists(scratch / "tiny"));
    CreateRequest noDigest = passwordRequest(scratch / "nodigest", 1 << 20, digest);
    noDigest.digest = nullptr;
    EXPECT_EQ(createContainer(noDigest), codes::InvalidParameter);
}

TEST(Container, ProgressReachesItsTotalAndStoppingRemovesTheFile)
{
    ScratchFolder scratch;
    const Digest digest = digestOf("p");
    for (const std::uint32_t format : {kFormatEnhanced, kFormatEnhancedSparse, kFormatCompatible}) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
        CreateRequest request = passwordRequest(scratch / ("made" + std::to_string(format)), 70 << 20, digest);
        request.formatCode = format;
        request.progress = [&](std::uint64_t done, std::uint64_t total) {
            reports.emplace_back(done, total);
            return codes::Ok;
        };
        ASSERT_EQ(createContainer(request), codes::Ok) << format;
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), std::make_pair(std::uint64_t{70 << 20}, std::uint64_t{70 << 20}));
        for (std::size_t i = 1; i < reports.size(); ++i)
            EXPECT_LE(reports[i - 1].first, reports[i].first);
        ContainerFacts facts;
        ASSERT_EQ(readFacts(request.path, facts), codes::Ok);
        EXPECT_EQ(facts.formatCode, format);
        EXPECT_EQ(facts.volumeBytes, std::uint64_t{70 << 20});
    }

    CreateRequest stopped = passwordRequest(scratch / "stopped", 70 << 20, digest);
    stopped.formatCode = kFormatEnhanced;
    stopped.progress = [](std::uint64_t, std::uint64_t) { return codes::CreationStopped; };
    EXPECT_EQ(createContainer(stopped), codes::CreationStopped);
    EXPECT_FALSE(fs::exists(stopped.path));
}

// A container made here, given a reader password, opens in the portable reader's container store
// and lists what was written into it; removing the password closes that door again.
TEST(Container, PortableReaderOpensALibraryContainer)
{
    ScratchFolder scratch;
    const Digest owner = digestOf("owner secret");
    const std::string container = scratch / roam::kContainerName;
    ASSERT_EQ(createContainer(passwordRequest(container, 4 << 20, owner)), codes::Ok);
    const std::string data = patterned(90000, 5);
    {
        ContainerDisk disk;
        ASSERT_EQ(disk.open(container, true, owner.data(), {}), codes::Ok);
        MountedVolume mounted(disk);
        ASSERT_EQ(fat::fat_mkdir(u"/Travel"), fat::FR_OK);
        ASSERT_TRUE(writeFile(u"/Travel/Boarding pass.pdf", data));
    }
    {
        roam::FileSysAccessVDFat32 store;
        EXPECT_NE(store.OpenStore(scratch.root().string(), scratch.root().string(), 0), roam::kStoreOpened)
            << "no reader block yet";
    }
    const Digest reader = digestOf("reader pass");
    EXPECT_EQ(setReaderPassword(container, digestOf("not the owner").data(), {}, reader.data(), 3),
              codes::WrongPassword);
    ASSERT_EQ(setReaderPassword(container, owner.data(), {}, reader.data(), 3), codes::Ok);
    ContainerFacts facts;
    ASSERT_EQ(readFacts(container, facts), codes::Ok);
    EXPECT_TRUE(facts.readerBlock);
    {
        roam::FileSysAccessVDFat32 store;
        ASSERT_EQ(store.OpenStore(scratch.root().string(), scratch.root().string(), 0), roam::kStoreOpened);
        bool writeFailed = false;
        EXPECT_FALSE(store.UnlockStore("owner secret", writeFailed));
        std::uint8_t limit = 0, left = 0;
        ASSERT_TRUE(store.GetAttemptCounters(limit, left));
        EXPECT_EQ(limit, 3);
        EXPECT_EQ(left, 2);
        ASSERT_TRUE(store.UnlockStore("reader pass", writeFailed));
        roam::StoreEntry entry;
        const roam::StoreHandle find = store.FindFirstEntry("/Travel", entry);
        ASSERT_NE(find, roam::kInvalidStoreHandle);
        EXPECT_EQ(entry.name, "Boarding pass.pdf");
        store.CloseFind(find);
        const roam::StoreHandle in =
            store.OpenFileHandle("/Travel/Boarding pass.pdf", roam::kOpenExisting | roam::kReadAccess);
        ASSERT_NE(in, roam::kInvalidStoreHandle);
        std::string back(data.size() + 10, '\0');
        back.resize(store.ReadFileData(in, back.data(), back.size()));
        store.CloseFileHandle(in);
        EXPECT_TRUE(back == data);
        store.CloseStore();
    }
    // The owner's password still opens it after the reader block went in.
    ContainerDisk disk;
    EXPECT_EQ(disk.open(container, false, owner.data(), {}), codes::Ok);
    disk.close();

    ASSERT_EQ(setReaderPassword(container, owner.data(), {}, nullptr, 0), codes::Ok);
    roam::FileSysAccessVDFat32 store;
    EXPECT_NE(store.OpenStore(scratch.root().string(), scratch.root().string(), 0), roam::kStoreOpened);
}

// A container made by an earlier build, frozen: password "golden" (1,000 iterations), preferred
// drive K, a 1 MiB sparse volume holding /NOTE.TXT and /Long file name.bin, then the reader's
// password "reader pass" with 3 attempts. Stored gzip-compressed (the unwritten sectors are holes).
// Every later build must still read its header, open it with the password and find the files, and
// the portable reader must still open it.
TEST(Container, TheGoldenContainerStillOpens)
{
    if (sh("command -v gzip") != 0)
        GTEST_SKIP() << "needs gzip";
    ScratchFolder scratch;
    const std::string container = scratch / roam::kContainerName;
    const std::string golden = std::string(ZXP_VDISK_TEST_DATA) + "/golden.zxpvdisk.gz";
    const std::string note = "The golden container\n";
    const std::string data = patterned(5000, 7);
    ASSERT_EQ(sh("gzip -dc '" + golden + "' > '" + container + "'"), 0) << golden;

    ContainerFacts facts;
    ASSERT_EQ(readFacts(container, facts), codes::Ok);
    EXPECT_EQ(facts.protection, kProtectedByPassword);
    EXPECT_EQ(facts.formatCode, kFormatEnhancedSparse);
    EXPECT_EQ(facts.preferredLetter, u'K');
    EXPECT_EQ(facts.containerId, 0x138a6b08f7d65fc2ull);
    EXPECT_EQ(facts.volumeBytes, 1u << 20);
    EXPECT_EQ(facts.iterations, kFastIterations);
    EXPECT_TRUE(facts.readerBlock);

    {
        ContainerDisk disk;
        EXPECT_EQ(disk.open(container, false, digestOf("Golden").data(), {}), codes::WrongPassword);
        ASSERT_EQ(disk.open(container, false, digestOf("golden").data(), {}), codes::Ok);
        MountedVolume mounted(disk);
        for (const auto& [name, expected] : {std::pair<std::u16string, std::string>{u"/NOTE.TXT", note},
                                             std::pair<std::u16string, std::string>{u"/Long file name.bin", data}}) {
            fat::FatFile file;
            ASSERT_EQ(fat::fat_open(&file, name, fat::FA_READ), fat::FR_OK);
            std::string back(expected.size() + 16, '\0');
            std::uint32_t got = 0;
            ASSERT_EQ(fat::fat_read(&file, back.data(), static_cast<std::uint32_t>(back.size()), &got), fat::FR_OK);
            back.resize(got);
            EXPECT_TRUE(back == expected);
            fat::fat_close(&file);
        }
    }

    roam::FileSysAccessVDFat32 store;
    ASSERT_EQ(store.OpenStore(scratch.root().string(), scratch.root().string(), 0), roam::kStoreOpened);
    bool writeFailed = false;
    ASSERT_TRUE(store.UnlockStore("reader pass", writeFailed));
    const roam::StoreHandle in = store.OpenFileHandle("/NOTE.TXT", roam::kOpenExisting | roam::kReadAccess);
    ASSERT_NE(in, roam::kInvalidStoreHandle);
    std::string back(64, '\0');
    back.resize(store.ReadFileData(in, back.data(), back.size()));
    store.CloseFileHandle(in);
    EXPECT_EQ(back, note);
    store.CloseStore();
}

} // namespace
} // namespace zxp::vdisk
