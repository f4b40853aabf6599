// The overlay through a real FUSE mount, served in this process, with a stand-in for the token:
// what reaches the disk, what programs read, and what happens when the key goes away.
#include "clients/folderfilter/FilterProtocol.h"
#include "platform/file/AtomicFile.h"
#include "services/folderfilter/overlay/OverlayRoot.h"
#include "services/folderfilter/overlay/StoredFile.h"
#include "testing/Capabilities.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::folderfilter::overlay {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The one key the fake token holds. findToken answers kSerial for it and 0 for no match, so the
// serial has to stay nonzero. The sub id goes into the marker, but FakeKeys does not look at it.
constexpr std::uint32_t kKeyId = 0x0BADF00D;
constexpr std::uint16_t kSubId = 0x0102;
constexpr std::uint32_t kSerial = 77;

// A keystream that depends on key, IV and offset, like the token's, without a token.
class FakeKeys final : public OverlayKeys
{
public:
    // Atomic because a test flips it on its own thread while the mount, served in the same
    // process, reads it from another.
    std::atomic<bool> available{true};
    std::atomic<int> ivs{0};

    // A pure function of its arguments with no running state, so the byte for position 70001 can
    // be computed without the ones before it. That is what lets the overlay cipher writes at odd
    // offsets and lets decryptStored check them in one pass.
    static std::uint8_t streamByte(std::uint32_t keyId, std::span<const std::uint8_t, 20> iv, std::uint64_t at)
    {
        const std::uint64_t x = (at * 0x9E3779B97F4A7C15ull) ^ keyId ^ (static_cast<std::uint64_t>(iv[at % 20]) << 17);
        return static_cast<std::uint8_t>((x >> 29) ^ (x >> 7) ^ 0x5C);
    }
    // XOR undoes itself, so this one routine both encrypts and decrypts. Byte i of the span uses
    // stream position offset + i: 17 bytes at offset 33 use positions 33 to 49, however a caller
    // splits them.
    static void apply(std::uint32_t keyId, std::span<const std::uint8_t, 20> iv, std::uint64_t offset,
                      std::span<std::uint8_t> data)
    {
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] ^= streamByte(keyId, iv, offset + i);
    }

    // Deciphers a copy of the eight check bytes from position 0 and compares them with the known
    // constant. The key id must match as well, and a key that is away gives 0 even for a correct
    // check.
    std::uint32_t findToken(std::uint32_t keyId, std::uint16_t, std::span<const std::uint8_t, 20> iv,
                            std::span<const std::uint8_t, 8> check) override
    {
        std::array<std::uint8_t, 8> c{};
        std::copy(check.begin(), check.end(), c.begin());
        apply(keyId, iv, 0, c);
        return available && keyId == kKeyId && c == kKeyCheckConstant ? kSerial : 0;
    }
    // The fake keystream takes no algorithm into account, so one fixed answer serves every key.
    std::uint8_t algorithmOf(std::uint32_t, std::uint32_t, std::uint16_t) override { return 3; }
    bool transform(std::uint32_t serial, std::uint32_t keyId, std::uint16_t, std::span<const std::uint8_t, 20> iv,
                   std::uint64_t offset, std::span<std::uint8_t> data) override
    {
        // Availability is tested again on each call, so a serial obtained before the key went away
        // stops working at once. On refusal the data is left unchanged.
        if (!available || serial != kSerial)
            return false;
        apply(keyId, iv, offset, data);
        return true;
    }
    bool newIv(std::array<std::uint8_t, 20>& iv) override
    {
        // The first call fills the IV with 31, 32, up to 50, the second with 62 up to 81. Since 31
        // is odd, the first byte takes 256 different values before it repeats, so files created
        // close together get different IVs.
        const int n = ++ivs;
        for (std::size_t i = 0; i < iv.size(); ++i)
            iv[i] = static_cast<std::uint8_t>(n * 31 + i);
        return true;
    }
};

// Builds a complete marker file in memory. Bytes that are not set here stay zero, and the flags
// are the caller's choice.
std::array<std::uint8_t, kFolderMarkerSize> markerBytes(std::uint32_t keyId, std::uint32_t flags)
{
    std::array<std::uint8_t, kFolderMarkerSize> b{};
    storeLe32(b.data() + markeroff::magic, kFolderMarkerMagic);
    storeLe32(b.data() + markeroff::keyId, keyId);
    storeLe16(b.data() + markeroff::keySubId, kSubId);
    // The check IV must be in the buffer before apply runs below, because apply reads it from
    // there while it ciphers the constant in place.
    for (std::size_t i = 0; i < 20; ++i)
        b[markeroff::checkIv + i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::copy(kKeyCheckConstant.begin(), kKeyCheckConstant.end(), b.begin() + markeroff::keyCheck);
    FakeKeys::apply(keyId, std::span<const std::uint8_t, 20>(b.data() + markeroff::checkIv, 20), 0,
                    std::span<std::uint8_t>(b.data() + markeroff::keyCheck, 8));
    storeLe32(b.data() + markeroff::flags, flags);
    return b;
}

Bytes readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRestAs<Bytes>(in);
}

// The stream closes when the function returns, so a test can look at the stored bytes right after.
// A refused open or write is not reported here; the test sees it only in what it reads back.
void writeFile(const fs::path& p, const Bytes& data)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes pattern(std::size_t size, unsigned seed)
{
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return b;
}

// The plaintext a stored file holds, decrypted with its own header.
Bytes decryptStored(const Bytes& stored)
{
    // Takes the key id and IV from the file's own header, so it needs nothing from the mount.
    // Position 0 of the keystream is the first byte after the header. A refused header gives an
    // empty result, which fails a comparison with any content that is not empty.
    const std::optional<StoredHeader> h = decodeStoredHeader(stored);
    if (!h)
        return {};
    Bytes body(stored.begin() + kStoredHeaderSize, stored.end());
    FakeKeys::apply(h->keyId, h->iv, 0, body);
    return body;
}

// Sorted, because a directory's order is unspecified and tests compare whole lists. A folder that
// cannot be opened gives an empty list, not an exception.
std::vector<std::string> listing(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Each test gets its own folder, named by process and test, with a valid marker in it and the
// overlay mounted over it. Tests work through `folder`, look at the raw bytes through `stored`,
// and switch the key with `keys`, which is declared before `root` and so outlives it.
class OverlayMount : public ::testing::Test
{
protected:
    void SetUp() override
    {
        base = fs::temp_directory_path() / ("zxp-overlay-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base);
        folder = base / "Secret";
        shadow = base / "shadow"; // the same stored folder, seen past the mount
        fs::create_directories(folder);
        // The marker has to be on the disk before mounting, since it names the key the folder
        // belongs to.
        ASSERT_FALSE(replaceFileAtomically(folder / kFolderMarkerName, markerBytes(kKeyId, 0x50), {}, 0644));
        ZXP_REQUIRE(zxp::testing::Capability::Fuse);
        mountNow();
    }
    // Separate from SetUp so that a test can reset `root`, change the bare folder and mount again.
    void mountNow()
    {
        int error = 0;
        root = OverlayRoot::mount(folder, keys, error);
        ASSERT_TRUE(root) << "the overlay did not mount: " << std::strerror(error);
        // Going through the descriptor reaches the folder underneath the mount, where the
        // ciphertext is. The number belongs to this mount, so it is taken anew each time.
        stored = "/proc/self/fd/" + std::to_string(root->storedFolder());
    }
    void TearDown() override
    {
        // Unmount first: otherwise the removal would go through the overlay, which refuses to
        // delete the marker, and the folder would still be a mount point.
        root.reset();
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    FakeKeys keys;
    fs::path base, folder, shadow, stored;
    std::unique_ptr<OverlayRoot> root;
};

TEST_F(OverlayMount, StoresCiphertextAndReadsPlaintext)
{
    const Bytes data = pattern(300000, 1);
    writeFile(folder / "a.bin", data);
    EXPECT_EQ(readFile(folder / "a.bin"), data);
    // The size programs see must leave out the header, or tools that trust it would read past the
    // end of the content.
    EXPECT_EQ(fs::file_size(folder / "a.bin"), data.size());

    const Bytes raw = readFile(fs::path(stored) / "a.bin");
    ASSERT_EQ(raw.size(), data.size() + kStoredHeaderSize);
    EXPECT_NE(Bytes(raw.begin() + kStoredHeaderSize, raw.end()), data) << "plaintext on disk";
    EXPECT_EQ(decryptStored(raw), data);
    // The marker itself is stored as it is.
    EXPECT_EQ(readFile(folder / kFolderMarkerName).size(), kFolderMarkerSize);
}

// `expect` repeats in memory each change made to the file, so a comparison covers the sum of all
// steps before it.
TEST_F(OverlayMount, RandomWritesHolesTruncateAppendMmapRename)
{
    const fs::path p = folder / "f";
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    Bytes expect(100, 0);
    const Bytes first = pattern(100, 2);
    ASSERT_EQ(::pwrite(fd, first.data(), first.size(), 0), 100);
    expect = first;
    // A write past the end leaves a hole that reads as zeros.
    const Bytes odd = pattern(333, 3);
    ASSERT_EQ(::pwrite(fd, odd.data(), odd.size(), 70001), 333);
    expect.resize(70001, 0);
    expect.insert(expect.end(), odd.begin(), odd.end());
    // In-place overwrite at an odd offset.
    const Bytes patch = pattern(17, 4);
    ASSERT_EQ(::pwrite(fd, patch.data(), patch.size(), 33), 17);
    std::copy(patch.begin(), patch.end(), expect.begin() + 33);
    // The file is 70334 bytes long here. Growing it adds 19666 zeros, and the cut to 50000 then
    // drops the block at 70001, so the comparison sees 100 patched bytes followed by 49900 zeros.
    ASSERT_EQ(::ftruncate(fd, 90000), 0);
    expect.resize(90000, 0);
    ASSERT_EQ(::ftruncate(fd, 50000), 0);
    expect.resize(50000);
    ::close(fd);
    EXPECT_EQ(readFile(p), expect);

    // The new handle has written nothing yet, but its bytes belong at 50000, the end of the file.
    // The keystream position must follow the file's size, not what this handle wrote.
    fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const Bytes tail = pattern(999, 5);
    ASSERT_EQ(::write(fd, tail.data(), tail.size()), 999);
    ::close(fd);
    expect.insert(expect.end(), tail.begin(), tail.end());
    EXPECT_EQ(readFile(p), expect);

    fd = ::open(p.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, expect.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* bytes = static_cast<std::uint8_t*>(map);
    // With 4096-byte pages the range starts and ends in the middle of a page, so the untouched
    // parts of those pages must survive being written back.
    for (std::size_t i = 5000; i < 9000; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 3);
    for (std::size_t i = 5000; i < 9000; ++i)
        expect[i] = static_cast<std::uint8_t>(i * 3);
    // Waits for the changed pages to be written, so a failure in the overlay shows here and not
    // silently after the unmap.
    ASSERT_EQ(::msync(map, expect.size(), MS_SYNC), 0);
    ::munmap(map, expect.size());
    ::close(fd);

    fs::create_directory(folder / "sub");
    fs::rename(p, folder / "sub" / "g");
    EXPECT_EQ(readFile(folder / "sub" / "g"), expect);
    // Decrypting the stored file as one run also proves that the gap was stored as ciphered zeros:
    // raw zeros on the disk would come out as keystream bytes. The rename changes nothing, as the
    // header travels with the file.
    EXPECT_EQ(decryptStored(readFile(fs::path(stored) / "sub" / "g")), expect);

    // Cut to nothing: a new IV, so the old keystream is not reused for new content.
    const Bytes before = readFile(fs::path(stored) / "sub" / "g");
    fd = ::open((folder / "sub" / "g").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    const Bytes after = readFile(fs::path(stored) / "sub" / "g");
    ASSERT_EQ(after.size(), kStoredHeaderSize + 1);
    EXPECT_NE(Bytes(before.begin() + storedoff::iv, before.begin() + storedoff::iv + 20),
              Bytes(after.begin() + storedoff::iv, after.begin() + storedoff::iv + 20));
    EXPECT_EQ(readFile(folder / "sub" / "g"), Bytes{'x'});
}

TEST_F(OverlayMount, TreesCopyInAndCompareEqual)
{
    const fs::path source = base / "tree";
    for (int d = 0; d < 4; ++d) {
        fs::create_directories(source / ("d" + std::to_string(d)) / "inner");
        for (int i = 0; i < 40; ++i)
            writeFile(source / ("d" + std::to_string(d)) / ("f" + std::to_string(i)), pattern(100 + i * 37, i + d));
    }
    writeFile(source / "d0" / "inner" / "empty", {});
    // A read-only source makes cp fill a file that ends up without write permission.
    fs::permissions(source / "d1" / "f3", fs::perms::owner_read);
    const std::string copy = "cp -a '" + source.string() + "' '" + (folder / "tree").string() + "'";
    ASSERT_EQ(std::system(copy.c_str()), 0);
    const std::string diff = "diff -r '" + source.string() + "' '" + (folder / "tree").string() + "' >/dev/null";
    EXPECT_EQ(std::system(diff.c_str()), 0);
    // rsync writes under a temporary name and renames it into place, a different route through the
    // overlay than cp's direct write.
    if (std::system("command -v rsync >/dev/null 2>&1") == 0) {
        const std::string rsync = "rsync -a '" + source.string() + "/' '" + (folder / "tree2").string() + "/'";
        ASSERT_EQ(std::system(rsync.c_str()), 0);
        const std::string diff2 = "diff -r '" + source.string() + "' '" + (folder / "tree2").string() + "' >/dev/null";
        EXPECT_EQ(std::system(diff2.c_str()), 0);
    }
    // File 5 of folder 2 was made with 100 + 5 * 37 = 285 bytes and seed 5 + 2 = 7.
    const Bytes raw = readFile(fs::path(stored) / "tree" / "d2" / "f5");
    EXPECT_EQ(decryptStored(raw), pattern(100 + 5 * 37, 7));
}

// A plain copy of the served folder reads it through the mount: it gets the plaintext, so it must
// not get the marker that would make it pass for an encrypted folder. The marker still answers by
// name, and a copy made while the key is away carries no marker either.
TEST_F(OverlayMount, CopiesThroughTheMountCarryNoMarker)
{
    fs::create_directories(folder / "sub");
    writeFile(folder / "doc", pattern(3000, 1));
    writeFile(folder / "sub" / "zxkpdir.info", pattern(10, 2)); // only the root's counts
    for (const char* tool : {"cp -a", "rsync -a"}) {
        if (std::string(tool) == "rsync -a" && std::system("command -v rsync >/dev/null 2>&1") != 0)
            continue;
        // The targets are copy-c and copy-r. Neither exists beforehand, so both tools put the
        // folder's contents directly into them and one expected list fits both.
        const fs::path copy = base / (std::string("copy-") + tool[0]);
        const std::string command = std::string(tool) + " '" + folder.string() + "/' '" + copy.string() + "/'";
        ASSERT_EQ(std::system(command.c_str()), 0) << tool;
        EXPECT_EQ(listing(copy), (std::vector<std::string>{"doc", "sub"})) << tool;
        EXPECT_EQ(readFile(copy / "doc"), pattern(3000, 1)) << tool;
        EXPECT_EQ(readFile(copy / "sub" / "zxkpdir.info"), pattern(10, 2)) << tool;
    }
    const auto marker = markerBytes(kKeyId, 0x50);
    EXPECT_EQ(readFile(folder / kFolderMarkerName), Bytes(marker.begin(), marker.end()));

    keys.available = false;
    root->keyStateChanged();
    const fs::path locked = base / "copy-locked";
    const std::string command = "cp -a '" + folder.string() + "' '" + locked.string() + "' 2>/dev/null";
    const int copied = std::system(command.c_str()); // the files themselves are refused
    EXPECT_FALSE(fs::exists(locked / kFolderMarkerName)) << "cp ended with " << copied;
}

TEST_F(OverlayMount, LogoutRefusesOpenHandlesNewOpensAndCachedPages)
{
    const Bytes data = pattern(20000, 6);
    writeFile(folder / "doc", data);
    const int fd = ::open((folder / "doc").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Bytes page(4096);
    ASSERT_EQ(::pread(fd, page.data(), page.size(), 0), 4096); // now in the page cache

    // The flag changes before the overlay is told, so whatever it asks the keys from then on gets
    // the new answer.
    keys.available = false;
    root->keyStateChanged();
    // Same handle and same range as the read above. The kernel could answer this from its page
    // cache without asking the overlay, so a refusal shows that the cached page is gone too.
    EXPECT_LT(::pread(fd, page.data(), page.size(), 0), 0) << "a page read before logout";
    EXPECT_EQ(errno, EACCES);
    EXPECT_LT(::open((folder / "doc").c_str(), O_RDONLY), 0);
    EXPECT_EQ(errno, EACCES);
    EXPECT_LT(::open((folder / "new").c_str(), O_WRONLY | O_CREAT, 0600), 0);
    EXPECT_EQ(listing(folder), std::vector<std::string>{"doc"}) << "names stay without hide";
    EXPECT_NE(::unlink((folder / "doc").c_str()), 0);
    ::close(fd);

    keys.available = true;
    root->keyStateChanged();
    EXPECT_EQ(readFile(folder / "doc"), data);
}

TEST_F(OverlayMount, HideFlagListsEmptyWhileTheKeyIsAway)
{
    writeFile(folder / "doc", pattern(10, 1));
    // 0x51 differs from the 0x50 of the other tests only in the lowest bit, the one that hides
    // names. The mount stays up, so the new flags must take effect while it is being served.
    ASSERT_FALSE(replaceFileAtomically(folder / kFolderMarkerName, markerBytes(kKeyId, 0x51), {}, 0644))
        << "the marker is replaced through the mount";
    keys.available = false;
    root->keyStateChanged();
    EXPECT_EQ(listing(folder), std::vector<std::string>{});
    struct stat st
    {};
    EXPECT_NE(::stat((folder / "doc").c_str(), &st), 0);
    // ENOENT and not EACCES: a refusal would give away that the name exists.
    EXPECT_EQ(errno, ENOENT);
    keys.available = true;
    root->keyStateChanged();
    EXPECT_EQ(listing(folder), std::vector<std::string>{"doc"});
}

TEST_F(OverlayMount, ForeignKeyIsRefused)
{
    root.reset();
    // Written while unmounted, straight to the disk. Its check bytes are ciphered under the same
    // foreign id and so decipher correctly; it is the id comparison in findToken that turns it
    // away.
    ASSERT_FALSE(replaceFileAtomically(folder / kFolderMarkerName, markerBytes(kKeyId + 1, 0x50), {}, 0644));
    mountNow();
    // Mounting succeeds without the key: the folder is served, but locked.
    EXPECT_FALSE(root->keyAvailable());
    EXPECT_LT(::open((folder / "x").c_str(), O_WRONLY | O_CREAT, 0600), 0);
    EXPECT_EQ(errno, EACCES);
}

TEST_F(OverlayMount, MarkerCannotBeRemovedRenamedOrCut)
{
    const fs::path marker = folder / kFolderMarkerName;
    const fs::path upper = folder / "ZXKPDIR.INFO";
    struct Case
    {
        const char* what;
        int result;
    };
    // The calls run in this order while the array is being filled, and the loop below only reports
    // them. A successful open would give 0 or more, so the same test for a negative result fits
    // all of them.
    const Case cases[] = {
        {"unlink", ::unlink(marker.c_str())},
        {"unlink other case", ::unlink(upper.c_str())},
        {"rename away", ::rename(marker.c_str(), (folder / "m").c_str())},
        {"truncate", ::truncate(marker.c_str(), 0)},
        {"open for writing", ::open(marker.c_str(), O_WRONLY)},
    };
    for (const Case& c : cases)
        EXPECT_LT(c.result, 0) << c.what;
    writeFile(folder / "other", pattern(5, 1));
    EXPECT_NE(::rename((folder / "other").c_str(), marker.c_str()), 0) << "a file put over the marker";
    const auto original = markerBytes(kKeyId, 0x50);
    // Failing is not enough: no refused call may have changed the marker on its way.
    EXPECT_EQ(readFile(marker), Bytes(original.begin(), original.end()));
}

TEST_F(OverlayMount, PlainFilesShowAsTheyAreUntilWritten)
{
    root.reset();
    const Bytes plain = pattern(5000, 9);
    writeFile(folder / "old.txt", plain); // put there while not served
    mountNow();
    EXPECT_EQ(readFile(folder / "old.txt"), plain);
    const int fd = ::open((folder / "old.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Writing two bytes turns the whole file into an encrypted one: the 5000 bytes stored in the
    // clear must all be ciphered behind a new header. The handle is write-only, so the overlay has
    // to read the old content by itself.
    ASSERT_EQ(::pwrite(fd, "AB", 2, 10), 2);
    ::close(fd);
    Bytes expect = plain;
    expect[10] = 'A';
    expect[11] = 'B';
    EXPECT_EQ(readFile(folder / "old.txt"), expect);
    EXPECT_EQ(decryptStored(readFile(fs::path(stored) / "old.txt")), expect);
}

TEST_F(OverlayMount, LinksAreShownNotFollowed)
{
    // Beside the mounted folder and not below it, so reading it here shows the real bytes on the
    // disk.
    const fs::path outside = base / "outside";
    fs::create_directories(outside);
    writeFile(outside / "o.txt", pattern(10, 1));
    fs::create_directory_symlink(outside, folder / "link");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / "link")));
    EXPECT_EQ(fs::read_symlink(folder / "link"), outside);
    // Writing through the link reaches the outside folder, in the clear: the overlay serves
    // nothing that is not below the folder.
    writeFile(folder / "link" / "p.txt", pattern(3, 2));
    EXPECT_EQ(readFile(outside / "p.txt"), pattern(3, 2));
}

TEST_F(OverlayMount, ShredRemovesTheStoredFile)
{
    fs::create_directory(folder / "s");
    writeFile(folder / "s" / "gone", pattern(9000, 1));
    // The path is relative to the served folder and the result is an errno value. The call goes to
    // the object and not through the kernel, so the test checks that the name is gone from the
    // mount as well as from the stored folder.
    EXPECT_EQ(root->shred("s/gone"), 0);
    EXPECT_FALSE(fs::exists(folder / "s" / "gone"));
    EXPECT_EQ(listing(fs::path(stored) / "s"), std::vector<std::string>{});
    EXPECT_EQ(root->shred(kFolderMarkerName), EPERM);
    EXPECT_NE(root->shred("s/missing"), 0);
}

TEST_F(OverlayMount, UnmountLeavesCiphertextOnly)
{
    const Bytes data = pattern(4096, 3);
    writeFile(folder / "keep", data);
    root.reset();
    // The same path that gave plaintext a moment ago now reaches the stored file, header included.
    const Bytes raw = readFile(folder / "keep");
    EXPECT_EQ(raw.size(), data.size() + kStoredHeaderSize);
    EXPECT_EQ(decryptStored(raw), data);
}

} // namespace
} // namespace zxp::folderfilter::overlay
