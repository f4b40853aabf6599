// A whole disc through a libburn stdio: pseudo-drive, read back by xorriso, isoinfo, 7z, openssl and
// the portable reader's file-mode store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "formats/media/MediaBlock.h"
#include "media/optical/DiscImage.h"
#include "media/optical/DiscRecorder.h"
#include "media/optical/IsoDirectory.h"
#include "media/optical/MediaBlockBuilder.h"
#include "media/optical/StagingTree.h"
#include "media/optical/tests/OpticalFixture.h"
#include "media/reader/store/FileSysAccessZxpEnc.h"
#include "platform/text/Text.h"
#include "testing/Capabilities.h"
#include "testing/PrivateMounts.h"
#include "testing/Unprivileged.h"

namespace zxp::optical {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::hex;
using testing::shell;

// The commands are joined with &&, so the status is 0 only when the four tools are found; it stays
// -1 if the shell cannot be started.
bool havePeers()
{
    int status = -1;
    shell("command -v xorriso && command -v isoinfo && command -v 7z && command -v openssl", &status);
    return status == 0;
}

// The reader's file-mode store over a disc's tree at folder: 0 when it opens as a disc, unlocks with
// password and gives back a file's plaintext; otherwise the step that failed.
int readThroughReaderStore(const fs::path& folder, const std::string& password)
{
    roam::FileSysAccessZxpEnc store;
    if (store.OpenStore(folder.string(), folder.string()) != 0 || !store.IsOpticalMode())
        return 1;
    bool writeFailed = false;
    if (!store.UnlockStore(password, writeFailed))
        return 2;
    // The store is asked for names as they stand on the disc, with the suffix on each folder and
    // on the file.
    const auto handle = store.OpenFileHandle("zxpenc/Docs.zxpext/Deeper.zxpext/Grüße.txt.zxpext",
                                             roam::kOpenExisting | roam::kReadAccess);
    if (handle == roam::kInvalidStoreHandle)
        return 3;
    // The buffer is larger than the two bytes expected, so surplus data would show; the resize
    // cuts it to what was really read.
    Bytes body(16);
    body.resize(store.ReadFileData(handle, body.data(), body.size()));
    store.CloseFileHandle(handle);
    // The store hands back the bytes still encrypted. Decrypting them takes the media block as
    // well as the data key, so the block is read again from the disc's root.
    media::MediaBlock block{};
    const Bytes raw = testing::readAll(folder / "zxpmblk.dat");
    std::memcpy(&block, raw.data(), sizeof block);
    if (!media::TransformBody(store.GetDataKey(), block, 0, body.data(), body.size()))
        return 4;
    return body == Bytes{'h', 'i'} ? 0 : 5;
}

// Prepares a source tree and a stand-alone reader folder, and burns them into an image file. The
// tests then look at that image with tools that share no code with the writer.
class DiscEndToEnd : public testing::OpticalFixture
{
protected:
    void SetUp() override
    {
        // The check comes before the base SetUp, so no key-file or device is set up for a test
        // that cannot run. GoogleTest still calls TearDown after this skip, with serial at 0.
        if (!havePeers())
            GTEST_SKIP() << "xorriso, isoinfo (genisoimage), 7z or openssl missing";
        OpticalFixture::SetUp();
        root = agent.env().root() / "disc";
        source = root / "source";
        fs::create_directories(source / "Docs" / "Deeper");
        // The shifted term changes the pattern every 256 bytes: byte 0 is 0 and byte 256 is 1. It
        // repeats only after 65536 bytes, so misplaced sectors show up in the comparison.
        for (std::size_t i = 0; i < 300000; ++i)
            content.push_back(static_cast<std::uint8_t>((i * 13) ^ (i >> 8)));
        testing::writeAll(source / "Docs" / "report.bin", content);
        // readThroughReaderStore expects exactly this name and these two bytes; change them
        // together.
        testing::writeAll(source / "Docs" / "Deeper" / "Grüße.txt", Bytes{'h', 'i'});
        testing::writeAll(source / "top.txt", Bytes{'t'});
        roam = root / "RoamFiles";
        fs::create_directories(roam / "lib");
        testing::writeAll(roam / "zxproam", Bytes{'r'});
        // The program gets mode 0750, with nothing for others. The image is later expected to show
        // r-xr-xr-x, so the permissions on the disc cannot be a plain copy of the source's.
        fs::permissions(roam / "zxproam", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        testing::writeAll(roam / "lib" / "part", Bytes{'p'});
    }

    // What the burn does, through the stdio: drive at image.
    void burn(bool access, const fs::path& image)
    {
        auto staging = CreateStagingFolder();
        // A failed ASSERT leaves only burn, not the test that called it; the test goes on with
        // whatever image and keys there are by then.
        ASSERT_TRUE(staging);
        BuiltMediaBlock built;
        // The password is passed only together with access, since BuildMediaBlock refuses access
        // with an empty password.
        ASSERT_TRUE(BuildMediaBlock(serial, keyId, subId, access, access ? pw : "", tokenName, built));
        testing::writeAll(fs::path(*staging) / "zxpmblk.dat",
                          Bytes(reinterpret_cast<const std::uint8_t*>(&built.block),
                                reinterpret_cast<const std::uint8_t*>(&built.block) + sizeof built.block));
        // The mirror must use the key and IV from the same build as the block written above. With
        // those of another build, the block would unlock but the files would decrypt to noise.
        const MirrorResult mirrored = MirrorTree(source.string(), (fs::path(*staging) / "zxpenc").string(),
                                                 built.dataKey.data(), built.fileIv.data());
        ASSERT_TRUE(mirrored.failedFiles.empty());
        // The key and IV are kept as text because built ends with this function, while
        // decryptWithOpenssl needs them later. Only 16 of the 32 IV bytes are kept, the length
        // openssl takes for CTR.
        dataKey = hex(built.dataKey.data(), 32);
        iv = hex(built.fileIv.data(), 16);

        std::string error;
        // The reader's folder goes onto the disc only with password access; otherwise the empty
        // path leaves it out.
        auto disc = DiscImage::Create(*staging, access ? roam.string() : "", error);
        ASSERT_TRUE(disc) << error;
        auto master = CreateBurnDiscMaster({image.string()});
        ASSERT_TRUE(master->available(error)) << error;
        // The image drive is taken from the end of the list, as real drives may be listed too. The
        // label check confirms that the last entry is the image and not a device.
        const auto recorders = master->recorders();
        ASSERT_FALSE(recorders.empty());
        EXPECT_EQ(RecorderLabel(recorders.back()), image.string() + " [Image file]");
        auto recorder = master->open(recorders.back().id, error);
        ASSERT_TRUE(recorder) << error;
        // An image file that does not exist yet has to behave like an empty disc with a known
        // media type and enough room.
        EXPECT_TRUE(recorder->isBlank());
        EXPECT_NE(recorder->currentMediaType(), 0);
        EXPECT_GE(recorder->freeBytes(), disc->size());
        std::uint64_t lastSector = 0, count = 0;
        // The callback keeps the latest numbers of the writing phase and ignores the other phases,
        // whose counts may mean something else.
        ASSERT_TRUE(recorder->write(
            *disc,
            [&](const WriteProgress& p) {
                if (p.action == WriteAction::Writing) {
                    lastSector = p.sectorsWritten;
                    count = p.sectorCount;
                }
            },
            error))
            << error;
        recorder->eject();
        // The drive is let go before the staging folder is deleted and before a test reads the
        // image.
        recorder.reset();
        // Both numbers are still 0 if no writing step was reported, and the check then holds as
        // well.
        EXPECT_LE(lastSector, count);
        EXPECT_EQ(DeleteTree(*staging), 0);
    }

    // Decrypts one extracted file with openssl from stream position 0, which works because each
    // file is encrypted on its own from there. The result goes to one fixed path that the next
    // call overwrites, so it is read back at once.
    Bytes decryptWithOpenssl(const fs::path& file)
    {
        int status = -1;
        shell("openssl enc -d -aes-256-ctr -nosalt -K " + dataKey + " -iv " + iv + " -in '" + file.string() +
                  "' -out " + (root / "plain").string(),
              &status);
        EXPECT_EQ(status, 0);
        return testing::readAll(root / "plain");
    }

    fs::path root, source, roam;
    Bytes content;
    std::string dataKey, iv;
    const std::string pw = "disc pässword";
};

TEST_F(DiscEndToEnd, ImageHoldsTheHiddenBlockAndTreeAndDecryptsFileByFile)
{
    const fs::path image = root / "disc.iso";
    burn(true, image);

    // The image has two directory trees with records of their own. The hidden flag is set on each
    // record, so one tree can be right while the other is wrong.
    for (const bool joliet : {false, true}) {
        SCOPED_TRACE(joliet ? "Joliet" : "ISO 9660");
        const auto entries = ReadImageRoot(image.string(), joliet);
        ASSERT_TRUE(entries);
        int hidden = 0;
        for (const DirectoryRecord& r : *entries) {
            // The case is ignored because plain ISO 9660 names are customarily upper case.
            const bool ours = platform::equalsNoCase(r.name, "zxpmblk.dat") || platform::equalsNoCase(r.name, "zxpenc");
            // The comparison works both ways: the block and the encrypted tree must be hidden, and
            // the reader's files beside them must not be.
            EXPECT_EQ((r.flags & kHiddenFlag) != 0, ours) << r.name;
            hidden += ours ? 1 : 0;
        }
        // The loop cannot notice an entry that is absent; the count does.
        EXPECT_EQ(hidden, 2);
    }

    const std::string listing = shell("xorriso -indev '" + image.string() + "' -find / -exec lsdl 2>/dev/null");
    for (const char* name : {"/zxpmblk.dat", "/zxpenc/Docs.zxpext/report.bin.zxpext",
                             "/zxpenc/Docs.zxpext/Deeper.zxpext/Grüße.txt.zxpext", "/zxproam", "/lib/part"})
        EXPECT_NE(listing.find(name), std::string::npos) << name << "\n" << listing;
    // The reader runs from the disc: its program keeps execute permission for everyone; the rest is
    // read-only, and nothing on the disc is writable.
    const struct
    {
        const char* path;
        const char* mode;
    } modes[] = {{"'/zxproam'", "-r-xr-xr-x"},
                 {"'/lib/part'", "-r--r--r--"},
                 {"'/zxpmblk.dat'", "-r--r--r--"},
                 {"'/lib'", "dr-xr-xr-x"}};
    // The path is searched with its quotes, so '/lib' does not match '/lib/part'. From there the
    // code goes back to the start of the line, whose first 10 characters are the type and the
    // permissions. On the first line rfind gives npos, and adding 1 turns that into 0.
    for (const auto& m : modes) {
        const auto at = listing.find(m.path);
        ASSERT_NE(at, std::string::npos) << m.path << "\n" << listing;
        const auto line = listing.rfind('\n', at) + 1;
        EXPECT_EQ(listing.substr(line, 10), m.mode) << listing.substr(line, at - line) << m.path;
    }
    // The -J option makes isoinfo read the Joliet tree, where the long suffixed names must have
    // survived.
    const std::string joliet = shell("isoinfo -l -J -i '" + image.string() + "' 2>/dev/null");
    EXPECT_NE(joliet.find("report.bin.zxpext"), std::string::npos) << joliet;
    EXPECT_NE(joliet.find("zxpmblk.dat"), std::string::npos);
    const std::string sevenZip = shell("7z l '" + image.string() + "' 2>/dev/null");
    EXPECT_NE(sevenZip.find("top.txt.zxpext"), std::string::npos) << sevenZip;

    const fs::path out = root / "extracted";
    int status = -1;
    // The osirrox option turns on copying from the image to the file system; the output is thrown
    // away and only the exit status counts.
    shell("xorriso -osirrox on -indev '" + image.string() + "' -extract / '" + out.string() + "' >/dev/null 2>&1",
          &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(fs::file_size(out / "zxpmblk.dat"), media::kMediaBlockSize);
    EXPECT_EQ(decryptWithOpenssl(out / "zxpenc" / "Docs.zxpext" / "report.bin.zxpext"), content);
    EXPECT_EQ(decryptWithOpenssl(out / "zxpenc" / "top.txt.zxpext"), Bytes{'t'});
    EXPECT_TRUE(fs::exists(out / "zxproam"));

    // The reader's format code finds the block as on any disc and opens it with the password.
    {
        const Bytes raw = testing::readAll(out / "zxpmblk.dat");
        media::MediaBlock block{};
        // Three steps as a reader takes them: find the block in the raw bytes, unlock the data key
        // with the password, then decrypt the body in place from position 0.
        ASSERT_EQ(media::FindOpticalMediaBlock(raw, block), media::kMediaOk);
        SecureBuffer key;
        ASSERT_TRUE(media::UnlockMediaBlock(block, pw, key));
        Bytes body = testing::readAll(out / "zxpenc" / "Docs.zxpext" / "report.bin.zxpext");
        ASSERT_TRUE(media::TransformBody(key.data(), block, 0, body.data(), body.size()));
        EXPECT_EQ(body, content);
    }
    // The disc's files copied out of the image open in the reader's store as the disc itself does.
    EXPECT_EQ(readThroughReaderStore(out, pw), 0);
}

TEST_F(DiscEndToEnd, PortableReaderStoreOpensTheMountedDisc)
{
    using zxp::testing::Capability;
    ZXP_REQUIRE(Capability::PrivateMounts, Capability::LoopDevices, Capability::Iso9660Mount);
    const fs::path image = root / "disc.iso";
    burn(true, image);
    const fs::path mountPoint = root / "mounted";
    fs::create_directories(mountPoint);
    // The outcome comes back as one number: 0 for success, 1 to 5 for the step that failed in the
    // store, and 6 for a mount that failed.
    const int result = zxp::testing::runWithPrivateMounts([&] {
        int mounted = -1;
        shell("mount -o loop,ro -t iso9660 '" + image.string() + "' '" + mountPoint.string() + "' 2>/dev/null",
              &mounted);
        if (mounted != 0)
            return 6;
        return readThroughReaderStore(mountPoint, pw);
    });
    EXPECT_EQ(result, 0);
}

TEST_F(DiscEndToEnd, WithoutPasswordOnlyTheTwoHiddenEntriesSitAtTheRoot)
{
    const fs::path image = root / "plain.iso";
    burn(false, image);
    const auto entries = ReadImageRoot(image.string(), true);
    ASSERT_TRUE(entries);
    std::vector<std::string> names;
    // The records for the folder itself and its parent are part of any ISO 9660 directory, so they
    // are left out before the names are compared.
    for (const DirectoryRecord& r : *entries)
        if (r.name != "." && r.name != "..")
            names.push_back(r.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"zxpenc", "zxpmblk.dat"}));
}

TEST(DiscRecorderNames, LabelsAndMediaTypes)
{
    // Several paths are joined by a comma without a space, and the product name follows in
    // brackets.
    EXPECT_EQ(RecorderLabel({"id", {"/dev/sr0", "/dev/sr1"}, "BD-RE BH16"}), "/dev/sr0,/dev/sr1 [BD-RE BH16]");
    const std::pair<int, const char*> table[] = {
        {0x09, "CD-R"},
        {0x1b, "DVD+R"},
        {0x2b, "DVD+R DL"},
        {0x14, "DVD-RW"},
        {0x43, "Blu-ray (BD-RW)"},
        {0x12, "DVD-RAM"},
        {0xffff, "Random Access Writes"},
        {0x99, "Unknown Media Type"},
    };
    // Each number passes through both functions, from profile to media type to name. 0x99 is no
    // known profile and has to end in the fallback text.
    for (const auto& [profile, name] : table)
        EXPECT_EQ(MediaTypeName(MediaTypeOfProfile(profile)), name) << profile;
}

// A fake sysfs and /dev: the verdict "every disc drive refuses this user" for an ordinary user,
// as the start-up's no-permission text needs it.
TEST(DiscRecorderAccess, AllDrivesRefusedOnlyWhenEveryDiscDriveRefuses)
{
    const fs::path root = fs::temp_directory_path() / ("zovo_access_" + std::to_string(::getpid()));
    // A process number can come round again, so leftovers of an earlier run under the same name
    // are cleared first.
    fs::remove_all(root);
    struct Drive
    {
        const char* name;
        // 5 is the SCSI type of CD and DVD drives; 0, used for vda, is an ordinary disk and must
        // not count.
        int scsiType;
        int mode; // -1: no device node; 0 refuses everyone but root
    };
    struct Case
    {
        const char* name;
        std::vector<Drive> drives;
        bool refused;
    };
    // A drive counts as usable only if it can be both read and written, so 0444 is still a
    // refusal. With no disc drive, or with a drive that has no node, the answer is false: there is
    // nothing that refused.
    const std::vector<Case> cases = {
        {"one refused drive", {{"sr0", 5, 0}, {"vda", 0, 0}}, true},
        {"two refused drives", {{"sr0", 5, 0}, {"sr1", 5, 0444}}, true},
        {"one of two usable", {{"sr0", 5, 0}, {"sr1", 5, 0666}}, false},
        {"a usable drive", {{"sr0", 5, 0666}}, false},
        {"no disc drive", {{"vda", 0, 0}}, false},
        {"a drive without its node", {{"sr0", 5, -1}}, false},
    };
    std::vector<std::string> sys, dev;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const fs::path base = root / std::to_string(i);
        for (const Drive& d : cases[i].drives) {
            fs::create_directories(base / "sys" / d.name / "device");
            std::ofstream(base / "sys" / d.name / "device" / "type") << d.scsiType << "\n";
            fs::create_directories(base / "dev");
            if (d.mode >= 0) {
                // An ordinary file plays the device node. The chmod afterwards sets its exact
                // bits, whatever the umask did at creation.
                std::ofstream(base / "dev" / d.name) << "";
                ::chmod((base / "dev" / d.name).c_str(), static_cast<mode_t>(d.mode));
            }
        }
        sys.push_back((base / "sys").string());
        dev.push_back((base / "dev").string());
    }
    // The folders are open to the ordinary user; the nodes only through their own bits.
    fs::create_directories(root / "reach");
    zxp::testing::grantUnprivilegedAccess(root / "reach");
    // Only folders are opened up; a chmod on the nodes too would wipe out the modes under test.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_directory())
            ::chmod(entry.path().c_str(), 0755);
    // The check has to run as an ordinary user because root passes over the mode bits. The answers
    // come back as one number with bit i for case i: the first two cases are refused, so 3 is
    // expected. A negative number is left to mean that the run itself failed.
    const int verdicts = zxp::testing::runUnprivileged([&] {
        int bits = 0;
        for (std::size_t i = 0; i < cases.size(); ++i)
            if (DiscDrivesAllRefused(sys[i], dev[i]))
                bits |= 1 << i;
        return bits;
    });
    ASSERT_GE(verdicts, 0) << "could not run as an ordinary user";
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ((verdicts >> i & 1) != 0, cases[i].refused) << cases[i].name;
    EXPECT_FALSE(DiscDrivesAllRefused(root / "none", root / "none"));
    fs::remove_all(root);
}

} // namespace
} // namespace zxp::optical

namespace zxp::optical {
namespace {

// A real recorder, when the machine has one: listed with its device path and media types; nothing is
// written to it.
TEST(RealRecorder, IsListedWithItsMediaTypesWhenPresent)
{
    // With no image paths given, only real drives can be in the list.
    auto master = CreateBurnDiscMaster({});
    std::string error;
    if (!master->available(error))
        GTEST_SKIP() << error;
    const auto recorders = master->recorders();
    if (recorders.empty())
        GTEST_SKIP() << "no optical drive on this machine";
    const RecorderInfo& first = recorders.front();
    EXPECT_EQ(first.volumePaths, std::vector<std::string>{first.id});
    auto recorder = master->open(first.id, error);
    // Another program may hold the drive, which says nothing about this code, so the test is
    // skipped rather than failed.
    if (!recorder)
        GTEST_SKIP() << "the drive is held elsewhere: " << error;
    EXPECT_FALSE(recorder->supportedMediaTypes().empty());
}

} // namespace
} // namespace zxp::optical
