/*
 * Boots the manager on a generated disk image, types a login and checks the disk, the hand-over
 * block and the screen. The usual order is makeImage, boot, changes to the firmware, queued keys,
 * then run, which plays the keys through. What holds only while the system's loader is running is
 * taken in a start hook, which leaves its findings in a Seen reached through m_seen, since the key
 * and the filters are gone once that loader returns. Expected sectors are computed separately with
 * OpenSSL's AES-XTS, so the manager's own cipher is not checked against itself.
 */
#include <cstring>
#include <functional>

#include <openssl/evp.h>

#include "disk/preboot/manager/Login.h"
#include "disk/preboot/manager/tests/ManagerFixture.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/ChunkInFlight.h"
#include "formats/disk/HandoverBlock.h"
#include "formats/disk/SecurityBlock.h"
#include "formats/disk/StatusBlock.h"
#include "formats/disk/UserBlock.h"

namespace zxp::boot {
namespace {

namespace hb = disk::handover;
namespace ub = disk::userblock;

// What the started program saw.
struct Seen
{
    ManagerFixture* fixture = nullptr;
    host::HostFirmware* firmware = nullptr;
    std::size_t device = 0;
    // Read through the device's block interface inside the hook, so it is plaintext only if the
    // filter decrypts.
    std::vector<std::uint8_t> data;
    // Stays empty if there is no hand-over block at that moment; tests check the size before they
    // index into it.
    std::vector<std::uint8_t> handover;
    bool filtered = false;
    // Further steps to run inside the hook. loginAndLook skips it when empty, while the hooks that
    // tests install themselves call it unchecked, so those tests must set it.
    std::function<void()> extra;
};

// Encrypts one 512-byte sector as the disk should hold it. The 32 bytes of key are the two AES-128
// keys XTS takes, and the tweak is the sector number in little-endian form. The unit is the
// sector's number on the whole disk, not within the partition; with the partition's own numbering
// the result would not match. A single update yields the whole sector, so no final call follows.
std::vector<std::uint8_t> xtsEncrypt(const std::uint8_t* key32, std::uint64_t unit, const std::uint8_t* plain)
{
    std::uint8_t tweak[16] = {};
    zxp::storeLe64(tweak, unit);
    std::vector<std::uint8_t> out(512);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_xts(), nullptr, key32, tweak), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, plain, 512), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Adds a login whose effects are looked at from inside the started program. The hook takes a plain
// function and a context pointer, so it cannot capture the test's locals; it gets the fixture as
// context and finds the locals through m_seen.
class LoginTest : public ManagerFixture
{
public:
    // Boots, logs in, and records what the chain-loaded program reads.
    Seen loginAndLook(const std::u16string& name, const std::u16string& password)
    {
        boot();
        Seen seen;
        seen.firmware = m_firmware.get();
        seen.device = dataDevice();
        seen.fixture = this;
        m_seen = &seen;
        m_firmware->SetStartHook(
            [](void* context) {
                auto* self = static_cast<LoginTest*>(context);
                Seen& s = *self->m_seen;
                s.filtered = s.firmware->Filtered(s.device);
                s.data = self->readData(s.device);
                const std::uint8_t* block = self->m_state->handover.block;
                // A missing block is left as an empty vector instead of being dereferenced, so the
                // test fails on its size check and not in the hook.
                if (block != nullptr)
                    s.handover.assign(block, block + hb::kBlockSize);
                if (s.extra)
                    s.extra();
            },
            this);
        typeLogin(name, password);
        run();
        // The Seen is a local of this method, so the pointer must not outlive the run.
        m_seen = nullptr;
        return seen;
    }
    // Points at a local of the running test. It has to be set before run, because the hook
    // dereferences it without a check.
    Seen* m_seen = nullptr;
};

TEST_F(LoginTest, AdminUnlocksAndTheStartedLoaderReadsPlaintext)
{
    ASSERT_TRUE(makeImage());
    // The name is typed in capitals here and in small letters in the other tests: the case of a
    // user name does not matter.
    const Seen seen = loginAndLook(u"ADMIN", u"Secret-42");
    ASSERT_EQ(m_firmware->StartedImages().size(), 1u) << screenText();
    EXPECT_EQ(m_firmware->StartedImages()[0].path, kMovedBootManagerPath);
    EXPECT_TRUE(seen.filtered);
    EXPECT_TRUE(seen.data == m_image.plaintext);
    ASSERT_EQ(seen.handover.size(), hb::kBlockSize);
    EXPECT_EQ(zxp::loadLe32(seen.handover.data() + hb::kFlags), 0x280u);
    // Both keys are 32 bytes and must arrive exactly as the image was built with them, as the
    // loaded system has only this block to take them from.
    EXPECT_EQ(std::memcmp(seen.handover.data() + hb::kDiskKey, m_image.diskKey.data(), 32), 0);
    EXPECT_EQ(std::memcmp(seen.handover.data() + hb::kKeyMaterial, m_image.keyBlockKey.data(), 32), 0);
    EXPECT_EQ(seen.handover[hb::kLoginFlags] & hb::kLoginAdministrator, hb::kLoginAdministrator);
    EXPECT_EQ(seen.handover[hb::kUserSlot], 0);
    // Once the loaded program is back, the interfaces are the firmware's again and the key is gone.
    EXPECT_FALSE(m_firmware->Filtered(seen.device));
    // Compares the whole key object with zeros, not just its first bytes, so a partly wiped
    // schedule fails too.
    const std::vector<std::uint8_t> zero(sizeof m_state->key, 0);
    EXPECT_EQ(std::memcmp(&m_state->key, zero.data(), zero.size()), 0);
    // The raw medium still holds ciphertext.
    std::vector<std::uint8_t> raw(512);
    // ReadRaw goes past any filter to the medium. Sector 0 of the partition must differ from the
    // plaintext there, which shows that the plaintext seen above came from the filter and not from
    // an unencrypted image.
    ASSERT_EQ(m_firmware->ReadRaw(seen.device, 0, 512, raw.data()), kSuccess);
    EXPECT_NE(std::memcmp(raw.data(), m_image.plaintext.data(), 512), 0);
}

// The wipe has to be observed inside the hook: after the loaded program returns the key is cleared
// anyway, so a check after run would pass even if the event did nothing.
TEST_F(LoginTest, ExitBootServicesWipesTheSchedulesTheFiltersUse)
{
    ASSERT_TRUE(makeImage());
    // Each flag starts at the opposite of what is expected, so a hook that never ran fails all
    // three checks.
    bool keyBefore = false, keyAfter = true, filterKeyAfter = true;
    std::function<void()> extra = [&] {
        const std::vector<std::uint8_t> zero(sizeof m_state->key, 0);
        keyBefore = std::memcmp(&m_state->key, zero.data(), zero.size()) != 0;
        m_firmware->SignalExitBootServices();
        keyAfter = std::memcmp(&m_state->key, zero.data(), zero.size()) != 0;
        // Zeroing the schedule is not enough: the filter must also drop its pointer, or it would
        // go on working with an all-zero schedule.
        filterKeyAfter = m_state->filters[0].key != nullptr;
    };
    boot();
    Seen seen;
    seen.extra = extra;
    m_seen = &seen;
    m_firmware->SetStartHook([](void* context) { static_cast<LoginTest*>(context)->m_seen->extra(); }, this);
    typeLogin(u"admin", u"Secret-42");
    run();
    EXPECT_TRUE(keyBefore);
    EXPECT_FALSE(keyAfter);
    EXPECT_FALSE(filterKeyAfter);
}

// The status entry describes the whole disk here instead of the data partition. The filter must
// still end up on the partition's device and turn its block numbers into disk sectors, or the data
// would decrypt with the wrong tweaks.
TEST_F(LoginTest, AWholeDiskStatusEntryFiltersThePartitionInsideIt)
{
    testing::UnlockOptions options;
    options.wholeDiskEntry = true;
    ASSERT_TRUE(makeImage(options));
    const Seen seen = loginAndLook(u"admin", u"Secret-42");
    ASSERT_EQ(m_firmware->StartedImages().size(), 1u) << screenText();
    EXPECT_TRUE(seen.filtered);
    EXPECT_TRUE(seen.data == m_image.plaintext);
}

// Covers a partly encrypted partition, where sectors below the front are ciphertext and those from
// the front on are plaintext. Reads and writes that cross the front have to be treated sector by
// sector.
TEST_F(LoginTest, FilterFollowsTheFrontOfAStoppedConversion)
{
    testing::UnlockOptions options;
    options.encryptedSectors = 1000;
    ASSERT_TRUE(makeImage(options));
    // The front is a sector number on the whole disk, while the device's block calls count from
    // the start of the partition.
    const std::uint64_t frontLba = m_image.front - m_image.dataFirst;
    std::vector<std::uint8_t> pattern(1024, 0xC3), callerCopy;
    // Starts as a failure, so the later check also proves that the write took place.
    Status written = kDeviceError;
    boot();
    Seen seen;
    seen.firmware = m_firmware.get();
    seen.device = dataDevice();
    seen.extra = [&] {
        // front - 1 is ciphertext on disk, the front itself plaintext: one write across both.
        callerCopy = pattern;
        written = m_firmware->WriteBlocks(seen.device, frontLba - 1, pattern.size(), pattern.data());
    };
    m_seen = &seen;
    m_firmware->SetStartHook(
        [](void* context) {
            auto* self = static_cast<LoginTest*>(context);
            Seen& s = *self->m_seen;
            // The read comes before the write; the other way round, the two patterned sectors
            // would no longer match the image's plaintext.
            s.data = self->readData(s.device);
            s.extra();
        },
        this);
    typeLogin(u"admin", u"Secret-42");
    run();
    // Every block reads as the original plaintext, the sector at the front included.
    EXPECT_TRUE(seen.data == m_image.plaintext);
    ASSERT_EQ(written, kSuccess);
    // The copy was taken before the write. The filter must encrypt the first sector in a buffer of
    // its own, because the caller still owns this one and may use it again.
    EXPECT_EQ(callerCopy, pattern) << "the caller's buffer changed";
    std::vector<std::uint8_t> raw(1024);
    ASSERT_EQ(m_firmware->ReadRaw(seen.device, frontLba - 1, raw.size(), raw.data()), kSuccess);
    // The two sectors must part at the front: the one below it is stored encrypted under its disk
    // sector number, the one at it is stored as given.
    EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.begin() + 512),
              xtsEncrypt(m_image.diskKey.data(), m_image.front - 1, pattern.data()));
    EXPECT_EQ(std::vector<std::uint8_t>(raw.begin() + 512, raw.end()), std::vector<std::uint8_t>(512, 0xC3));
}

// The reverse of xtsEncrypt, with the same key layout and disk-wide sector number. It recovers the
// expected plaintext of a sector from the chunk's ciphertext.
std::vector<std::uint8_t> xtsDecrypt(const std::uint8_t* key32, std::uint64_t unit, const std::uint8_t* cipher)
{
    std::uint8_t tweak[16] = {};
    zxp::storeLe64(tweak, unit);
    std::vector<std::uint8_t> out(512);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_128_xts(), nullptr, key32, tweak), 1);
    EXPECT_EQ(EVP_DecryptUpdate(ctx, out.data(), &n, cipher, 512), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// A conversion that stopped with a chunk in flight: part of the chunk was written, the front not
// moved. Encrypting, the chunk starts at the front and its written prefix is ciphertext already;
// decrypting, it ends at the front and its written prefix is plaintext again.
struct FlightCase
{
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    bool encrypting;
    std::uint32_t written; // of 64 sectors
};

class ChunkInFlightTest : public LoginTest, public ::testing::WithParamInterface<FlightCase>
{};

// Lays out a disk as an interrupted conversion leaves it, records the chunk in the status block
// and then reads and writes around it. The status record holds the chunk's start, length and check
// value but not how many sectors were written, so the boundary between converted and unconverted
// sectors has to be found from the disk's contents.
TEST_P(ChunkInFlightTest, ReadsTheChunkAsWrittenAndRefusesWritesIntoIt)
{
    const FlightCase& c = GetParam();
    constexpr std::uint32_t kCount = 64;
    testing::UnlockOptions options;
    options.encryptedSectors = 1000;
    ASSERT_TRUE(makeImage(options));
    // Encrypting, the chunk covers the 64 sectors from the front on; decrypting, the 64 just below
    // it.
    const std::uint64_t first = c.encrypting ? m_image.front : m_image.front - kCount;
    // The chunk's ciphertext, and the disk as the interrupted write left it.
    std::vector<std::uint8_t> cipher;
    for (std::uint32_t i = 0; i < kCount; ++i) {
        const std::uint64_t lba = first + i;
        std::vector<std::uint8_t> plain(m_image.plaintext.begin() + (lba - m_image.dataFirst) * 512,
                                        m_image.plaintext.begin() + (lba - m_image.dataFirst + 1) * 512);
        const auto sealed = xtsEncrypt(m_image.diskKey.data(), lba, plain.data());
        cipher.insert(cipher.end(), sealed.begin(), sealed.end());
        // With 20 sectors written while encrypting, sectors 0 to 19 are ciphertext and 20 to 63
        // plaintext. With 37 written while decrypting it is reversed: 0 to 36 are plaintext, 37 to
        // 63 still ciphertext.
        const bool nowCipher = c.encrypting ? i < c.written : i >= c.written;
        m_image.WriteSector(lba, nowCipher ? sealed : plain);
    }
    std::vector<std::uint8_t> status = m_image.ReadSector(m_image.FileLba("statblk"));
    status[disk::inflight::kKind] = c.encrypting ? disk::inflight::kEncrypting : disk::inflight::kDecrypting;
    status[disk::inflight::kRegion] = 0;
    zxp::storeLe16(status.data() + disk::inflight::kMarker, disk::inflight::kMarkerValue);
    zxp::storeLe64(status.data() + disk::inflight::kFirst, first);
    zxp::storeLe32(status.data() + disk::inflight::kCount, kCount);
    // The check is taken over the ciphertext of all 64 sectors, 32768 bytes, in both directions
    // and however much of it is on the disk.
    zxp::storeLe64(status.data() + disk::inflight::kCheck, disk::ChunkCheck(cipher.data(), cipher.size()));
    // Must follow the last change to the block, since the checksum covers the fields stored above.
    disk::ZxpBlockCrc32(status.data());
    m_image.WriteSector(m_image.FileLba("statblk"), status);

    std::vector<std::uint8_t> pattern(512, 0x5A);
    // Both start at the opposite of the expected answer, so neither check can pass without its
    // write.
    Status intoChunk = kSuccess, pastChunk = kDeviceError;
    boot();
    Seen seen;
    seen.firmware = m_firmware.get();
    seen.device = dataDevice();
    seen.extra = [&] {
        const std::uint64_t base = first - m_image.dataFirst;
        // Block 63 of the chunk is its last sector, so this also catches a refused range that ends
        // one short.
        intoChunk = m_firmware->WriteBlocks(seen.device, base + kCount - 1, pattern.size(), pattern.data());
        // Block 72 lies past the chunk, which ends at 63, and above the front in both directions;
        // the refusal must not spread to the rest of the partition.
        pastChunk = m_firmware->WriteBlocks(seen.device, base + kCount + 8, pattern.size(), pattern.data());
    };
    m_seen = &seen;
    m_firmware->SetStartHook(
        [](void* context) {
            auto* self = static_cast<LoginTest*>(context);
            Seen& s = *self->m_seen;
            s.data = self->readData(s.device);
            s.extra();
        },
        this);
    typeLogin(u"admin", u"Secret-42");
    run();
    EXPECT_TRUE(seen.data == m_image.plaintext) << "the chunk in flight read wrongly";
    EXPECT_EQ(intoChunk, kWriteProtected);
    EXPECT_EQ(pastChunk, kSuccess);
    // The refused write changed nothing: the driver still finds the chunk as it recorded it.
    const auto last = m_image.ReadSector(first + kCount - 1);
    // Whether sector 63 was ciphertext before the refused write: encrypting only if all 64 were
    // written, decrypting unless all 64 were.
    const bool lastCipher = c.encrypting ? kCount - 1 < c.written : kCount - 1 >= c.written;
    EXPECT_EQ(last, lastCipher ? std::vector<std::uint8_t>(cipher.end() - 512, cipher.end())
                               : xtsDecrypt(m_image.diskKey.data(), first + kCount - 1, cipher.data() + 63 * 512));
}

// The cases include both ends of the range, 0 and 64 written, where the chunk is uniform and has
// no boundary inside it, as well as boundaries at 20 and 37.
INSTANTIATE_TEST_SUITE_P(Chunks, ChunkInFlightTest,
                         ::testing::Values(FlightCase{"EncryptingNothingWritten", true, 0},
                                           FlightCase{"EncryptingPartWritten", true, 20},
                                           FlightCase{"EncryptingAllWritten", true, 64},
                                           FlightCase{"DecryptingPartWritten", false, 37},
                                           FlightCase{"DecryptingAllWritten", false, 64}),
                         [](const ::testing::TestParamInfo<FlightCase>& param) { return param.param.name; });

struct RefusalCase
{
    const char* name;
    std::u16string user;
    std::u16string password;
    // Attempts the user's slot starts with; 255 means that failures are not counted.
    std::uint8_t failureLimit;
    const char* message;
    std::uint8_t failuresLeftAfter;
    bool disabledAfter;
};

// Each refusal is checked in four places: the message on the screen, the count for this boot, the
// hand-over block and the user's slot on the disk. A new image for each case keeps one case's
// failures out of the next.
TEST_F(LoginTest, RefusedLoginsSayWhyCountAndLeaveTheHandoverClean)
{
    // A wrong password takes one attempt from the slot: 3 becomes 2, and 1 becomes 0 and locks the
    // user. An unknown name touches no slot, so the first user still has 3.
    const RefusalCase cases[] = {
        {"unknown user", u"nobody", u"Secret-42", 3, "User not found", 3, false},
        {"trailing blank is another name", u"admin ", u"Secret-42", 3, "User not found", 3, false},
        {"wrong password counts", u"admin", u"wrong", 3, "ACCESS DENIED - PRESS ANY KEY", 2, false},
        {"last attempt disables", u"admin", u"wrong", 1, "User is disabled", 0, true},
        {"uncounted attempts never disable", u"admin", u"wrong", 255, "ACCESS DENIED - PRESS ANY KEY", 255, false},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing::UnlockOptions options;
        options.failureLimit = c.failureLimit;
        ASSERT_TRUE(makeImage(options));
        boot();
        typeLogin(c.user, c.password);
        m_firmware->TypeText(u" "); // the message box's key
        run();
        EXPECT_NE(screenText().find(c.message), std::string::npos) << screenText();
        EXPECT_TRUE(m_firmware->StartedImages().empty());
        // This count belongs to the running manager and not to a user, so an unknown name raises
        // it as well, unlike the slot's counter.
        EXPECT_EQ(m_state->failures, 1u);
        const std::uint8_t* block = m_state->handover.block;
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(zxp::loadLe32(block + hb::kFlags), hb::kFlagAlwaysSet);
        // The two key fields differ when unused: the disk key holds a filler byte, the key
        // material zeros.
        EXPECT_EQ(block[hb::kDiskKey], hb::kDiskKeyFiller);
        EXPECT_EQ(block[hb::kKeyMaterial], 0);
        const std::vector<std::uint8_t> user = m_image.UserSlot(0);
        EXPECT_EQ(user[ub::kFailuresLeft], c.failuresLeftAfter);
        EXPECT_EQ((user[ub::kFlags] & ub::kFlagLocked) != 0, c.disabledAfter);
    }
}

// The count that leads to a restart covers any refused login, whether the name or the password was
// wrong.
TEST_F(LoginTest, ThreeFailuresInARowRestartAndASuccessBetweenResetsTheCount)
{
    testing::UnlockOptions options;
    // With uncounted attempts the repeated wrong passwords cannot lock the user, which would spoil
    // the right login in the second half.
    options.failureLimit = 255;
    ASSERT_TRUE(makeImage(options));
    boot();
    // Each round is "1" for the menu's login, the name, the password and a blank that closes the
    // message box. One unknown name and two wrong passwords make three failures.
    m_firmware->TypeText(u"1nobody\rx\r 1admin\rwrong\r 1admin\rwrong\r ");
    run();
    EXPECT_EQ(m_firmware->Resets(), 1);

    boot();
    m_firmware->TypeText(u"1nobody\rx\r 1admin\rwrong\r ");
    typeLogin(u"admin", u"Secret-42");
    m_firmware->TypeText(u"1nobody\rx\r 1admin\rwrong\r ");
    run();
    EXPECT_EQ(m_firmware->Resets(), 0);
    // Two failures, a login and two more failures end at 2, not 4. The menu takes the last two
    // rounds because the started program has returned to the manager.
    EXPECT_EQ(m_state->failures, 2u);
    EXPECT_EQ(m_firmware->StartedImages().size(), 1u);
}

// A held key repeats: only a key pressed while "ACCESS DENIED" is up closes it, and the repeats of
// that key do not reach the menu.
TEST_F(LoginTest, AHeldKeyNeitherClosesTheRefusalUnreadNorRunsTheMenu)
{
    ASSERT_TRUE(makeImage());

    // The Enter that ends the password repeats twice: the refusal stays up, waiting.
    boot();
    m_firmware->TypeText(u"1admin\rwrong");
    m_firmware->TypeTogether(u"\r\r\r");
    run();
    // An empty queue shows that the repeats were read and dropped, not just left waiting.
    EXPECT_EQ(m_firmware->KeysLeft(), 0u);
    EXPECT_NE(m_firmware->WaitingScreenRow(15).find(u"ACCESS DENIED"), std::u16string::npos);

    // The Enter that closes it repeats: the menu gets the next key pressed, not the repeat, so
    // "1" opens the login and the name field holds only what follows it.
    boot();
    // This Enter ends the password; of the two that come together next, the first closes the
    // message and the second is the repeat to be ignored.
    m_firmware->TypeText(u"1admin\rwrong\r");
    m_firmware->TypeTogether(u"\r\r");
    m_firmware->TypeText(u"1clerk\r");
    run();
    EXPECT_EQ(m_firmware->KeysLeft(), 0u);
    // The blank after the name is part of the check: the field must hold "clerk" and nothing more,
    // with neither the "1" before it nor a stray character after it.
    EXPECT_EQ(m_firmware->WaitingScreenRow(12).substr(26, 6), u"clerk ");
    EXPECT_EQ(m_state->failures, 1u);
}

// The password is right, but the user's slot cannot be written back. The login must then be
// refused, or attempts and uses could go uncounted on a disk that takes no writes.
TEST_F(LoginTest, AFailedWriteBackRefusesAndChangesNothing)
{
    ASSERT_TRUE(makeImage());
    const std::vector<std::uint8_t> before = m_image.UserSlot(0);
    boot();
    m_firmware->FailWrites(true);
    typeLogin(u"admin", u"Secret-42");
    m_firmware->TypeText(u" ");
    run();
    EXPECT_NE(screenText().find("ACCESS DENIED"), std::string::npos);
    EXPECT_TRUE(m_firmware->StartedImages().empty());
    EXPECT_EQ(m_image.UserSlot(0), before);
    const std::uint8_t* block = m_state->handover.block;
    EXPECT_EQ(zxp::loadLe32(block + hb::kFlags), hb::kFlagAlwaysSet);
    // The last of the disk key's 32 bytes, so a fill that stops early is noticed.
    EXPECT_EQ(block[hb::kDiskKey + 31], hb::kDiskKeyFiller);
    EXPECT_EQ(std::vector<std::uint8_t>(block + hb::kKeyMaterial, block + hb::kKeyMaterial + 32),
              std::vector<std::uint8_t>(32, 0));
}

// The right password meets a damaged security block. The fault is not the user's, so the slot must
// stay byte for byte the same, with no attempt taken off.
TEST_F(LoginTest, ASecurityBlockThatDoesNotOpenCostsTheUserNothing)
{
    ASSERT_TRUE(makeImage());
    std::vector<std::uint8_t> security = m_image.ReadSector(m_image.FileLba("secblk"));
    security[152] ^= 0x01; // inside the encrypted check value
    m_image.WriteSector(m_image.FileLba("secblk"), security);
    const std::vector<std::uint8_t> before = m_image.UserSlot(0);
    boot();
    typeLogin(u"admin", u"Secret-42");
    m_firmware->TypeText(u" ");
    run();
    EXPECT_NE(screenText().find("ACCESS DENIED"), std::string::npos);
    EXPECT_EQ(m_image.UserSlot(0), before);
    EXPECT_EQ(m_state->handover.block[hb::kDiskKey], hb::kDiskKeyFiller);
    EXPECT_EQ(m_state->handover.block[hb::kKeyMaterial + 5], 0);
}

// A security block of version 0x0011 or older carries no check value: its disk key is taken as
// it is, where a current block with the same damage is refused (above).
TEST_F(LoginTest, AnOldSecurityBlockIsTakenWithoutItsCheck)
{
    ASSERT_TRUE(makeImage());
    std::vector<std::uint8_t> security = m_image.ReadSector(m_image.FileLba("secblk"));
    security[152] ^= 0x01; // inside the encrypted check value
    // The version is stored with its high byte first, so these two bytes make 0x0011, the newest
    // version still taken without a check value.
    security[disk::keyblock::kVersion] = 0x00;
    security[disk::keyblock::kVersion + 1] = 0x11;
    m_image.WriteSector(m_image.FileLba("secblk"), security);
    const Seen seen = loginAndLook(u"admin", u"Secret-42");
    ASSERT_EQ(m_firmware->StartedImages().size(), 1u) << screenText();
    EXPECT_TRUE(seen.data == m_image.plaintext);
}

// A single-sign-on user (type 4) hands its password on for the operating system's logon: flags
// 0x6A1, the password as text and its SHA-1.
TEST_F(LoginTest, ASingleSignOnUserHandsItsPasswordOn)
{
    ASSERT_TRUE(makeImage());
    std::string error;
    ASSERT_TRUE(testing::AddUser(m_image, 1, "roamer", "Roam-2026", ub::kTypeSingleSignOn, 3, &error)) << error;
    const Seen seen = loginAndLook(u"roamer", u"Roam-2026");
    ASSERT_EQ(seen.handover.size(), hb::kBlockSize) << screenText();
    EXPECT_EQ(zxp::loadLe32(seen.handover.data() + hb::kFlags), 0x6A1u);
    // Compares up to the terminating zero, so the text must be ended properly inside the block.
    EXPECT_STREQ(reinterpret_cast<const char*>(seen.handover.data() + hb::kSingleSignOnText), "Roam-2026");
    std::uint8_t digest[20];
    unsigned int n = 0;
    // The digest covers the password's nine bytes without the terminating zero, one byte for each
    // character although the keys arrive as 16-bit characters.
    ASSERT_EQ(EVP_Digest("Roam-2026", 9, digest, &n, EVP_sha1(), nullptr), 1);
    EXPECT_EQ(std::memcmp(seen.handover.data() + hb::kPasswordDigest, digest, sizeof digest), 0);
}

// The user is added with a single use. The first login takes the count from 1 to 0, shows that and
// still starts the system; the second finds nothing left. The image is kept between the two boots,
// so the new count must have reached the disk.
TEST_F(LoginTest, ALimitedUserSeesTheLastUseAndIsThenDisabled)
{
    ASSERT_TRUE(makeImage());
    std::string error;
    ASSERT_TRUE(testing::AddUser(m_image, 1, "clerk", "pw-clerk", 3, 1, &error)) << error;
    boot();
    typeLogin(u"clerk", u"pw-clerk");
    m_firmware->TypeText(u" "); // the uses notice
    run();
    EXPECT_NE(screenText().find("User password uses remaining 0"), std::string::npos) << screenText();
    EXPECT_EQ(m_firmware->StartedImages().size(), 1u);

    boot();
    typeLogin(u"clerk", u"pw-clerk");
    m_firmware->TypeText(u" ");
    run();
    EXPECT_NE(screenText().find("User is disabled"), std::string::npos);
    EXPECT_TRUE(m_firmware->StartedImages().empty());
}

// Calls the slot functions directly, without running the manager, so the disk database has to be
// built here first.
TEST_F(LoginTest, UserSlotsStopAtTheUsersFile)
{
    ASSERT_TRUE(makeImage());
    boot();
    ASSERT_EQ(BuildDiskDatabase(*m_firmware, &m_state->database), kSuccess);
    const DiskRecord& disk = m_state->database.disks[0];
    ASSERT_NE(UserSlotCount(disk), 0u);
    std::uint8_t block[512];
    EXPECT_TRUE(ReadUserBlock(*m_firmware, disk, 0, block));
    // Valid slots run from 0 to the count less one. The slot equal to the count must be refused,
    // or whatever follows the users file on the disk would be taken for a user.
    EXPECT_FALSE(ReadUserBlock(*m_firmware, disk, UserSlotCount(disk), block));
}

} // namespace
} // namespace zxp::boot
