/*
 * Builds a disk image whose users, key block and data partition fit together, so that a test can
 * log in with a known password and check decrypted sectors. A shared layout is copied, then one
 * random key-block key goes into both the user block and the key block, and the disk key goes into
 * the key block and the sector cipher. That chain is why the keys must be drawn before any block
 * is built. Further users are sealed under the image's existing key-block key, so they can be
 * added only to an image already made. Edits to sealed fields go through open, change and reseal,
 * while fields outside the seal are changed in the stored block and its CRC redone.
 */
#include "disk/preboot/testing/UnlockableImage.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "disk/driver/Driver.h"
#include "disk/driver/FirstTimeSetup.h"
#include "disk/driver/PrebootUsers.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/Hash.h"
#include "formats/disk/SectorCipher.h"
#include "formats/disk/StatusBlock.h"
#include "formats/disk/UserBlock.h"

namespace zxp::boot::testing {

namespace ub = disk::userblock;

namespace {

void sha1(const std::string& text, std::uint8_t* digest)
{
    disk::Sha1Hash sha;
    sha.CalculateDigest(digest, text.data(), text.size());
}

// The driver's generator, set up as the driver host does at start.
bool driverRandomReady()
{
    // The static runs this once per process, and a failed allocation stays false for later calls.
    // The comma makes the expression true once entropy has been gathered, which happens only after
    // the key schedule exists.
    static const bool ready = fde::ZxpFdeState().random.allocateKeySchedule() && (fde::GatherEntropy(), true);
    return ready;
}

bool buildUser(const UnlockableImage& image, const std::string& name, const std::string& password,
               std::uint8_t failureLimit, std::vector<std::uint8_t>* out)
{
    // The name field is exactly 20 bytes: shorter names are padded with zeros and longer ones are
    // cut, with no terminator.
    std::uint8_t name20[20] = {};
    std::memcpy(name20, name.data(), std::min<std::size_t>(name.size(), 20));
    std::uint8_t digest[20], opened[20];
    sha1(password, digest);
    if (!driverRandomReady())
        return false;
    fde::DefaultUserRequest request;
    request.name20 = name20;
    request.digest20 = digest;
    request.failureLimit = failureLimit;
    request.gpt = true;
    request.keyBlockKey32 = image.keyBlockKey.data();
    kernel::PoolBuffer sealed;
    if (fde::BuildDefaultUserBlock(request, sealed, opened) != 0)
        return false;
    out->assign(sealed.data(), sealed.data() + 512);
    return true;
}

} // namespace

std::string Sha256Hex(const std::uint8_t* data, std::size_t length)
{
    std::uint8_t digest[32];
    disk::Sha256Hash sha;
    sha.CalculateDigest(digest, data, length);
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : digest) {
        // High nibble first, so 0xA7 becomes "a7" and 32 bytes give 64 characters.
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string UnlockableImage::PlaintextSha256() const
{
    return Sha256Hex(plaintext.data(), plaintext.size());
}

bool MakeUnlockableImage(const std::filesystem::path& path, const UnlockOptions& options, UnlockableImage* image,
                         std::string* error)
{
    // sgdisk flushes every disk to finish, which takes seconds on a busy machine: the layout is
    // made once per process and copied.
    static PreparedImage layout;
    static std::filesystem::path layoutPath;
    if (layoutPath.empty()) {
        // The process id keeps test programs running at the same time out of each other's layout
        // folder.
        const auto folder = std::filesystem::temp_directory_path() / ("zxbtlayout-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        if (!MakePreparedImage(folder / "layout.img", 0, 0, &layout, error))
            return false;
        // Set only after the layout was made, so a failed attempt is tried again on the next call.
        layoutPath = folder / "layout.img";
        // Registered after layoutPath was constructed, so the handler runs before that static is
        // destroyed.
        std::atexit([] { std::filesystem::remove_all(layoutPath.parent_path()); });
    }
    std::error_code ec;
    std::filesystem::copy_file(layoutPath, path, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        *error = ec.message();
        return false;
    }
    // This overwrites the whole base part, esp included, so the copy's own path has to be set
    // after it.
    static_cast<PreparedImage&>(*image) = layout;
    image->esp.path = path;

    // The data partition's status entry: fully encrypted, or converting with the front where asked.
    const std::uint64_t dataSectors = image->dataLast - image->dataFirst + 1;
    const bool whole = options.encryptedSectors >= dataSectors;
    // The front is an absolute sector, one past the last encrypted one. With dataFirst 2048 and
    // dataLast 4095, 512 encrypted sectors give 2560, and 2048 or more give 4096.
    const std::uint64_t front = whole ? image->dataLast + 1 : image->dataFirst + options.encryptedSectors;
    std::vector<std::uint8_t> status = image->ReadSector(image->FileLba("statblk"));
    std::uint8_t* entry = status.data() + disk::statblk::kGptEntries;
    // A fully encrypted partition records 0 here rather than its end; image->front still holds the
    // real end for the cipher step below.
    zxp::storeLe64(entry + 32, whole ? 0 : front);
    entry[40] = whole ? disk::statblk::kGptBitEncrypted
                      : static_cast<std::uint8_t>(disk::statblk::kGptBitEncrypted | disk::statblk::kGptBitConverting);
    if (options.wholeDiskEntry) {
        status[disk::statblk::kGptMode] = disk::kModeGptWholeDisk;
        std::memset(entry, 0, 16);
    }
    // The checksum comes after the last change to the block, the whole-disk variant included.
    disk::ZxpBlockCrc32(status.data());
    image->WriteSector(image->FileLba("statblk"), status);
    image->front = front;

    std::ifstream random("/dev/urandom", std::ios::binary);
    random.read(reinterpret_cast<char*>(image->diskKey.data()), 64);
    random.read(reinterpret_cast<char*>(image->keyBlockKey.data()), 32);
    // A short read sets the stream's fail state and the next read then does nothing, so one test
    // covers both keys.
    if (!random) {
        *error = "no random bytes";
        return false;
    }

    std::vector<std::uint8_t> user;
    if (!buildUser(*image, options.name, options.password, options.failureLimit, &user)) {
        *error = "the driver's user block builder failed";
        return false;
    }
    image->SetUserSlot(0, user);
    std::vector<std::uint8_t> keyBlock(512);
    std::uint8_t identity[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    if (fde::BuildKeyBlock(2, identity, image->keyBlockKey.data(), image->diskKey.data(), keyBlock.data()) != 0) {
        *error = "the driver's key block builder failed";
        return false;
    }
    image->WriteSector(image->FileLba("secblk"), keyBlock);
    std::vector<std::uint8_t> systemData(512, 0);
    std::memcpy(systemData.data(), "ZXSD", 4);
    for (int i = 0; i < 16; ++i)
        systemData[62 + i] = static_cast<std::uint8_t>(0xA0 + i);
    image->WriteSector(image->FileLba("sdatblk"), systemData);

    // Known content: every sector names itself, so a sector read from the wrong place shows.
    image->plaintext.assign(dataSectors * 512, 0);
    for (std::uint64_t s = 0; s < dataSectors; ++s) {
        std::uint8_t* sector = image->plaintext.data() + s * 512;
        // The byte offset stays below 512 and the sector number starts at bit 16, so the two do
        // not overlap: sector 3, offset 8 gives 0x5A5A000000030008.
        for (int i = 0; i < 512; i += 8)
            zxp::storeLe64(sector + i, (s << 16) ^ static_cast<std::uint64_t>(i) ^ 0x5A5A000000000000ull);
    }
    // Encryption works in place on this copy, leaving plaintext as the reference for comparisons.
    std::vector<std::uint8_t> stored = image->plaintext;
    disk::ZxpFdeKeyObject key{};
    disk::ZxpFdeKeyObjectSetKey(&key, image->diskKey.data());
    const std::uint64_t cipherSectors = front - image->dataFirst;
    // Sectors are numbered from dataFirst, their place on the disk, not from 0. Those from the
    // front onward stay plain, and a front at dataFirst skips the cipher altogether.
    if (cipherSectors != 0 && disk::XtsAesSectorTransformUnits(disk::kXtsEncrypt, image->dataFirst, cipherSectors,
                                                               stored.data(), stored.data(), &key) != 0) {
        *error = "sector cipher failed";
        return false;
    }
    disk::ZxpFdeKeyObjectWipe(&key);
    // Opening for both reading and writing keeps the existing contents; output alone would
    // truncate the file and lose the layout and the blocks written above.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(image->dataFirst * 512));
    out.write(reinterpret_cast<const char*>(stored.data()), static_cast<std::streamsize>(stored.size()));
    return static_cast<bool>(out);
}

bool AddUser(const UnlockableImage& image, std::uint32_t slot, const std::string& name, const std::string& password,
             std::uint32_t type, std::uint8_t failureLimit, std::string* error)
{
    std::vector<std::uint8_t> user;
    if (!buildUser(image, name, password, failureLimit, &user)) {
        *error = "the driver's user block builder failed";
        return false;
    }
    // The type is set in the block after sealing, without opening it, so the CRC has to be
    // computed again.
    zxp::storeLe32(user.data() + ub::kType, type);
    // Slot 0 is the administrator's; others are ordinary users.
    disk::ZxpBlockCrc32(user.data());
    image.SetUserSlot(slot, user);
    // The policy lies inside the sealed part, so the block must already be in its slot for
    // EditSealedUser to read it back. Slot 0 keeps the policy the builder gave it.
    if (slot != 0)
        return EditSealedUser(
            image, slot, password, [](std::uint8_t* plain, void*) { zxp::storeLe32(plain + ub::kPolicy, 0); }, nullptr);
    return true;
}

// The block is opened into a separate buffer and resealed with the same password digest, so the
// password stays valid. If opening fails, edit is not called and the slot is left as it was.
bool EditSealedUser(const UnlockableImage& image, std::uint32_t slot, const std::string& password,
                    void (*edit)(std::uint8_t* plainBlock, void* context), void* context)
{
    std::vector<std::uint8_t> stored = image.UserSlot(slot);
    std::uint8_t digest[20];
    sha1(password, digest);
    kernel::PoolBuffer plain;
    if (fde::OpenUserBlock(stored.data(), digest, plain) != 0)
        return false;
    edit(plain.data(), context);
    fde::SealUserBlockInPlace(plain.data(), digest);
    image.SetUserSlot(slot, std::vector<std::uint8_t>(plain.data(), plain.data() + 512));
    return true;
}

bool AddUserWithRecovery(const UnlockableImage& image, std::uint32_t userSlot, std::uint32_t recoverySlot,
                         std::uint8_t recoveryUses, bool handOnBlock, std::uint32_t type, std::string* error)
{
    namespace ub = disk::userblock;
    if (!AddUser(image, userSlot, "clerk", "old-password", type, 3, error) ||
        !AddUser(image, recoverySlot, "clerk-recovery", "RECOVER-1234", 1, 3, error))
        return false;
    // The edit callback is a plain function pointer and cannot capture, so the values travel
    // through its context pointer. They may live on the stack because the callback runs before
    // EditSealedUser returns.
    struct Values
    {
        std::uint8_t uses;
        bool handOn;
    } values{recoveryUses, handOnBlock};
    const bool edited = EditSealedUser(
        image, recoverySlot, "RECOVER-1234",
        [](std::uint8_t* plain, void* context) {
            const auto* v = static_cast<const Values*>(context);
            plain[ub::kUsesLeft] = v->uses;
            plain[ub::kConfiguredUses] = 7;
            plain[ub::kConfiguredFailureLimit] = 4;
            zxp::storeLe32(plain + ub::kConfiguredPolicy, 0x00000010);
            std::memset(plain + 416, 0x5C, 68);
            // Clears just this bit and keeps the builder's other flags.
            if (!v->handOn)
                plain[ub::kFlags] = static_cast<std::uint8_t>(plain[ub::kFlags] & ~ub::kFlagCurrentFormat);
        },
        &values);
    if (!edited) {
        *error = "cannot edit the recovery block";
        return false;
    }
    std::vector<std::uint8_t> user = image.UserSlot(userSlot);
    // The link is a single byte, so recoverySlot has to fit in 0 to 255. This field and the three
    // after it are written without the user's password, which is why a new CRC is enough.
    user[ub::kCompanionSlot] = static_cast<std::uint8_t>(recoverySlot);
    user[ub::kChangeCounter] = 0x2A;
    user[ub::kOptionHigh] = 8;   // the new password needs 8 characters
    user[ub::kOptionLow] = 0x01; // the minimum length applies
    disk::ZxpBlockCrc32(user.data());
    image.SetUserSlot(userSlot, user);
    return true;
}

} // namespace zxp::boot::testing
