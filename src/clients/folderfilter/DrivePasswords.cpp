/*
 * Sets, removes, queries and checks the portable reader's password on removable drives, and asks
 * for or withdraws their decrypted views. Setting a password unwraps the data key with the
 * caller's token, rewraps it under the password's digest in the media block file, then flags the
 * drive block; removing takes the file away before the flag. Unlocking works from the file alone
 * and keeps its try count there, while the token path reads the drive block through the filter.
 * Both end in a view request of 48 bytes, the data key and 16 IV bytes. The two test hooks are
 * process-wide.
 */
#include "clients/folderfilter/DrivePasswords.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "clients/folderfilter/FilterDevice.h"
#include "clients/folderfilter/OverlayClient.h"
#include "clients/folderfilter/OverlayProtocol.h"
#include "formats/media/MediaBlock.h"
#include "formats/media/MediaBlockFileIo.h"
#include "platform/SecureBuffer.h"
#include "platform/sys/Random.h"
#include "platform/volume/VolumeMap.h"

namespace zxp::folderfilter {

namespace {

constexpr std::uint8_t kMediaBlockVersion = 1;
constexpr unsigned kMaxAttemptLimit = 15; // four bits of the media block's flags

std::atomic<roam::DeviceIdentitySource*> g_identity{nullptr};
std::mutex g_viewLock;
DriveViewRequest g_viewRequest;

// The hook runs with g_viewLock held, so it must not call setDriveViewRequestForTesting. Without a
// hook the arguments pick the daemon's request: a key opens the view, no key with a root closes
// that one, and neither closes them all.
void requestDriveView(const std::string& root, std::span<const std::uint8_t> keyAndIv)
{
    {
        std::lock_guard lock(g_viewLock);
        if (g_viewRequest) {
            g_viewRequest(root, keyAndIv);
            return;
        }
    }
    std::string payload(keyAndIv.begin(), keyAndIv.end());
    const std::uint32_t code = !keyAndIv.empty() ? overlay::OVERLAY_OPEN_DRIVE
                               : root.empty()    ? overlay::OVERLAY_CLOSE_DRIVES
                                                 : overlay::OVERLAY_CLOSE_DRIVE;
    (void)overlay::overlayRequest(code, root, payload, false);
    // The payload string is a second copy of the key outside any SecureBuffer, so it is wiped by
    // hand once the request has been made.
    secureWipe(payload.data(), payload.size());
}

struct Place
{
    std::string root;
    std::string file;
};

// Gives nothing for a letter without a volume and for a volume that is not removable, so fixed
// disks never reach the code that writes or erases the file.
std::optional<Place> placeOf(std::uint8_t letter, bool inReaderFolder)
{
    const auto volume = platform::volumeOfLetter(static_cast<char>(letter));
    if (!volume || !volume->removable)
        return std::nullopt;
    Place p;
    p.root = volume->root.string();
    const std::filesystem::path folder = inReaderFolder ? volume->root / kReaderFolderName : volume->root;
    p.file = (folder / kMediaBlockFileName).string();
    return p;
}

bool identityOf(const std::string& root, roam::DeviceIdentity& identity)
{
    // The source is borrowed through a bare pointer, so a test must keep it alive until it has set
    // another or null.
    if (auto* source = g_identity.load())
        return source->GetDeviceIdentity(root, identity);
    roam::SystemDeviceIdentitySource system;
    return system.GetDeviceIdentity(root, identity);
}

struct ReadBlock
{
    std::uint32_t error = 0;
    media::MediaBlock block{};
    std::uint64_t timeKey = 0;
    roam::DeviceIdentity identity;
    std::string file;
};

// On success the result carries all a later rewrite needs: the path, the identity and the time key
// the file was read with. On error the block stays zeroed and `error` tells why.
ReadBlock readMediaBlock(std::uint8_t letter, bool inReaderFolder)
{
    ReadBlock r;
    const auto place = placeOf(letter, inReaderFolder);
    if (!place) {
        r.error = FILTER_ERROR_NO_MEDIA_IN_DRIVE;
        return r;
    }
    r.file = place->file;
    if (!identityOf(place->root, r.identity)) {
        r.error = FILTER_ERROR_WRONG_DISK;
        return r;
    }
    const auto rule = media::MediaHostTimeRule(place->file);
    const auto read = media::ReadMediaBlockFile(place->file, r.identity, rule.hostIsFat, rule.mountOffsetMinutes);
    // The reader's "no media block" alone does not prove the file is absent. Only when access()
    // cannot find it either is the answer NOT_FOUND, which a query takes as "no password"; a file
    // that is there but does not read falls through to WRONG_DISK.
    if (read.result == media::kNoMediaBlock && ::access(place->file.c_str(), F_OK) != 0) {
        r.error = FILTER_ERROR_NOT_FOUND;
        return r;
    }
    if (read.result != media::kMediaOk || !media::HasMagic(read.block)) {
        r.error = FILTER_ERROR_WRONG_DISK; // damaged, or made on another drive
        return r;
    }
    r.block = read.block;
    r.timeKey = read.timeKey;
    return r;
}

// The drive's data key: the block's wrapped key under the caller's token key.
std::uint32_t dataKeyOf(const DriveBlock& block, SecureBuffer& key)
{
    // The transform works in place, so `key` starts out as the 32 wrapped bytes and is the data
    // key only when the answer is 0.
    key = SecureBuffer(block.data() + blockoff::wrappedKey, 32);
    return transformWithOwnKey(loadLe32(block.data() + blockoff::keyId), loadLe16(block.data() + blockoff::subId),
                               std::span<const std::uint8_t, 20>(block.data() + blockoff::wrapIv, 20), 0, key.span());
}

// Carries over what the drive block already knows. The salt, the password IV, the key check and
// the password-wrapped key are left for setPassword to fill in.
void fillFromDriveBlock(media::MediaBlock& mb, const DriveBlock& b, unsigned limit)
{
    std::memcpy(mb.magic, "ZXRS", 4);
    mb.version = kMediaBlockVersion;
    // The limit goes in twice, in bits 8 to 11 and in bits 12 to 15: a limit of 5 adds 0x5500 to
    // the password flag. A value above 15 would lose its high bits here, which is why setPassword
    // refuses it first.
    const std::uint32_t flags = media::kFlagPasswordAccess | (limit & 0xF) << 8 | (limit & 0xF) << 12;
    storeLe32(mb.flags, flags);
    // The seed is the start of the check IV, so an unlock by password hands the view the same 16
    // IV bytes as tokenDriveViewKey does.
    std::memcpy(mb.ivSeed, b.data() + blockoff::checkIv, sizeof mb.ivSeed);
    std::memcpy(mb.keyId, b.data() + blockoff::keyId, sizeof mb.keyId);
    std::memcpy(mb.keySubId, b.data() + blockoff::subId, sizeof mb.keySubId);
    std::memcpy(mb.keyName, b.data() + blockoff::keyName, sizeof mb.keyName);
    std::memcpy(mb.tokenName, b.data() + blockoff::tokenName, sizeof mb.tokenName);
    std::memcpy(mb.creationTime, b.data() + blockoff::time, sizeof mb.creationTime);
    mb.algorithm = b[blockoff::algorithm];
    std::memcpy(mb.tokenWrappedKey, b.data() + blockoff::wrappedKey, sizeof mb.tokenWrappedKey);
    std::memcpy(mb.tokenIv, b.data() + blockoff::wrapIv, sizeof mb.tokenIv);
}

// Everything that can fail without touching the drive comes first: the limit, the block's flags,
// the token's key and the identity. The file is written next and the drive block last, so the
// password flag is not set for a file that could not be written.
std::uint32_t setPassword(const DriveBlockAccess& access, std::uint8_t letter, const Place& place, Digest20 digest,
                          std::uint8_t attemptLimit)
{
    if (attemptLimit > kMaxAttemptLimit)
        return FILTER_ERROR_INVALID_PARAMETER;
    DriveBlock block{};
    if (const std::uint32_t r = access.read(letter, block); r != 0)
        return r;
    const std::uint32_t flags = loadLe32(block.data());
    if ((flags & BLOCK_PRESENT) == 0 || (flags & (BLOCK_FILE_MODE | BLOCK_FILE_MODE_VERIFIED)) == 0)
        return FILTER_ERROR_NOT_SUPPORTED;
    SecureBuffer dataKey;
    if (const std::uint32_t r = dataKeyOf(block, dataKey); r != 0)
        return r;
    roam::DeviceIdentity identity;
    if (!identityOf(place.root, identity))
        return FILTER_ERROR_WRONG_DISK;

    media::MediaBlock mb{};
    fillFromDriveBlock(mb, block, attemptLimit);
    std::uint32_t r = 0;
    // The order matters: the salt and the password IV must be random before the digest wraps the
    // key with them in `mb`. The first failure stops the chain, and then no file is written.
    if (!platform::fillRandom({mb.salt, sizeof mb.salt}) ||
        !platform::fillRandom({mb.passwordIv, sizeof mb.passwordIv}) || !media::WriteKeyCheck(mb, dataKey.data()) ||
        !media::WrapDataKeyWithDigest(mb, dataKey.data(), digest))
        r = FILTER_ERROR_NOT_SUPPORTED;
    if (r == 0) {
        // An existing file keeps its birth time, which its key is bound to; a new one gets its own.
        const auto rule = media::MediaHostTimeRule(place.file);
        const auto old = media::ReadMediaBlockFile(place.file, identity, rule.hostIsFat, rule.mountOffsetMinutes);
        // A file that does not read well has no usable time key, so it is erased and created anew,
        // and creation runs only if the erase succeeded.
        const bool ok = old.result == media::kMediaOk
                            ? media::RewriteMediaBlockFile(place.file, mb, identity, old.timeKey)
                            : (media::EraseMediaBlockFile(place.file) &&
                               media::CreateMediaBlockFile(place.file, mb, identity, rule));
        r = ok ? 0 : FILTER_ERROR_ACCESS_DENIED;
    }
    secureWipe(&mb, sizeof mb);
    if (r != 0)
        return r;
    // Only the flags word changes; the rest of the block goes back as it was read. The written
    // word leaves out BLOCK_PRESENT and BLOCK_SEVERAL_PARTITIONS, although BLOCK_PRESENT was
    // required in the one read.
    storeLe32(block.data(), (flags | BLOCK_ROAM_PASSWORD) & ~(BLOCK_PRESENT | BLOCK_SEVERAL_PARTITIONS));
    return access.write(letter, block);
}

// The file goes first, and if it cannot be erased the flag stays. An error from the block's read
// or write therefore comes when the file is already gone.
std::uint32_t removePassword(const DriveBlockAccess& access, std::uint8_t letter, const Place& place)
{
    if (!media::EraseMediaBlockFile(place.file))
        return FILTER_ERROR_ACCESS_DENIED;
    DriveBlock block{};
    if (const std::uint32_t r = access.read(letter, block); r != 0)
        return r;
    const std::uint32_t flags = loadLe32(block.data());
    // Without a block or without the password flag there is nothing to clear, and the block is not
    // written.
    if ((flags & BLOCK_PRESENT) == 0 || (flags & BLOCK_ROAM_PASSWORD) == 0)
        return 0;
    storeLe32(block.data(), flags & ~(BLOCK_ROAM_PASSWORD | BLOCK_PRESENT | BLOCK_SEVERAL_PARTITIONS));
    return access.write(letter, block);
}

} // namespace

std::uint32_t applyDrivePassword(const DriveBlockAccess& access, std::uint8_t letter, bool set, bool inReaderFolder,
                                 std::optional<Digest20> digest, std::uint8_t attemptLimit)
{
    // The drive is looked up before the digest is checked, so a missing drive wins over a missing
    // digest. Removal ignores both the digest and the limit.
    const auto place = placeOf(letter, inReaderFolder);
    if (!place)
        return FILTER_ERROR_NO_MEDIA_IN_DRIVE;
    if (!set)
        return removePassword(access, letter, *place);
    if (!digest)
        return FILTER_ERROR_INVALID_PARAMETER;
    return setPassword(access, letter, *place, *digest, attemptLimit);
}

std::uint32_t queryDrivePassword(std::uint8_t letter, bool inReaderFolder, std::uint8_t& limit,
                                 std::uint8_t& attemptsLeft)
{
    ReadBlock r = readMediaBlock(letter, inReaderFolder);
    // Both outputs are zeroed before any return, so they hold no stale counts when an error is
    // answered.
    limit = 0;
    attemptsLeft = 0;
    if (r.error == FILTER_ERROR_NOT_FOUND)
        return 0; // no password: no limit
    if (r.error != 0)
        return r.error;
    limit = static_cast<std::uint8_t>(media::AttemptLimit(r.block));
    attemptsLeft = static_cast<std::uint8_t>(media::TriesLeft(r.block));
    secureWipe(&r.block, sizeof r.block);
    return 0;
}

std::uint32_t unlockDrivePassword(std::uint8_t letter, bool inReaderFolder, std::optional<Digest20> digest)
{
    // Locking again neither reads the medium nor needs a password file; it answers 0 once the
    // drive is found.
    if (!digest) {
        const auto place = placeOf(letter, inReaderFolder);
        if (!place)
            return FILTER_ERROR_NO_MEDIA_IN_DRIVE;
        requestDriveView(place->root, {});
        return 0;
    }
    ReadBlock r = readMediaBlock(letter, inReaderFolder);
    // A query takes a missing file as "no password", but an unlock has nothing to check the digest
    // against, so here it is an error.
    if (r.error != 0)
        return r.error == FILTER_ERROR_NOT_FOUND ? FILTER_ERROR_WRONG_DISK : r.error;
    std::uint32_t result = 0;
    SecureBuffer key;
    // A limit of 0 means unlimited tries, so a count of 0 disables the password only beside a
    // nonzero limit. This is tested before the digest: once the tries are used up even the right
    // password is refused.
    const bool disabled = media::AttemptLimit(r.block) != 0 && media::TriesLeft(r.block) == 0;
    if (disabled) {
        result = FILTER_ERROR_PASSWORD_EXPIRED;
    } else if (!media::UnlockMediaBlockWithDigest(r.block, *digest, key)) {
        // The count on the medium is the one that counts: it is written back before answering.
        if (media::CountWrongPassword(r.block))
            (void)media::RewriteMediaBlockFile(r.file, r.block, r.identity, r.timeKey);
        result = FILTER_ERROR_INVALID_PASSWORD;
    } else if (media::ResetTries(r.block)) {
        (void)media::RewriteMediaBlockFile(r.file, r.block, r.identity, r.timeKey);
    }
    if (result == 0) {
        // The drive is looked up again, and if it has gone meanwhile no view is asked for, yet the
        // answer stays 0 because the password was right.
        if (const auto place = placeOf(letter, inReaderFolder)) {
            SecureBuffer keyAndIv(48);
            std::memcpy(keyAndIv.data(), key.data(), 32);
            std::memcpy(keyAndIv.data() + 32, r.block.ivSeed, 16);
            requestDriveView(place->root, keyAndIv.span());
        }
    }
    secureWipe(&r.block, sizeof r.block);
    return result;
}

// Reads the block through a filter device of its own. `keyAndIv` is replaced only on success, and
// the steps after the read run only while `r` is 0, so the block is wiped on one common path.
std::uint32_t tokenDriveViewKey(std::uint8_t letter, SecureBuffer& keyAndIv)
{
    FilterDevice device;
    if (!device.open())
        return FILTER_ERROR_NO_MEDIA_IN_DRIVE;
    std::vector<std::uint8_t> request(kRequestSize, 0);
    request[0] = letter;
    if (!device.ioctl(IOCTL_ZXKPFSD_READDRIVEBLOCK, request))
        return device.lastError();
    DriveBlock block{};
    // Byte 0 of the request is the drive letter; the block follows it from byte 1.
    std::copy_n(request.begin() + 1, kDriveBlockSize, block.begin());
    secureWipe(request.data(), request.size());
    std::uint32_t r = 0;
    const std::uint32_t flags = loadLe32(block.data());
    if ((flags & BLOCK_PRESENT) == 0 || (flags & (BLOCK_FILE_MODE | BLOCK_FILE_MODE_VERIFIED)) == 0) {
        r = FILTER_ERROR_NOT_SUPPORTED;
    } else {
        // A token that holds a key of the same number but not this one would unwrap garbage: the
        // block's key check decides.
        std::array<std::uint8_t, 8> check;
        std::copy_n(block.begin() + blockoff::keyCheck, 8, check.begin());
        // The key check is transformed with the check IV, the wrapped key in dataKeyOf with the
        // wrap IV; swapping them would give wrong bytes without an error.
        r = transformWithOwnKey(loadLe32(block.data() + blockoff::keyId), loadLe16(block.data() + blockoff::subId),
                                std::span<const std::uint8_t, 20>(block.data() + blockoff::checkIv, 20), 0, check);
        if (r == 0 && check != kKeyCheckConstant)
            r = FILTER_ERROR_NOT_FOUND;
    }
    SecureBuffer dataKey;
    if (r == 0)
        r = dataKeyOf(block, dataKey);
    if (r == 0) {
        keyAndIv = SecureBuffer(48);
        std::memcpy(keyAndIv.data(), dataKey.data(), 32);
        std::memcpy(keyAndIv.data() + 32, block.data() + blockoff::checkIv, 16);
    }
    secureWipe(block.data(), block.size());
    return r;
}

std::uint32_t openTokenDriveView(std::uint8_t letter)
{
    // Only the root is used, so it makes no difference which folder is asked for.
    const auto place = placeOf(letter, false);
    if (!place)
        return FILTER_ERROR_NO_MEDIA_IN_DRIVE;
    SecureBuffer keyAndIv;
    const std::uint32_t r = tokenDriveViewKey(letter, keyAndIv);
    if (r == 0)
        requestDriveView(place->root, keyAndIv.span());
    return r;
}

void closeDriveViews()
{
    // An empty root together with an empty key is what selects the request that closes them all.
    requestDriveView({}, {});
}

void setDriveViewRequestForTesting(DriveViewRequest request)
{
    // This is the lock requestDriveView holds while it calls the hook, so once this returns the
    // old hook is no longer running.
    std::lock_guard lock(g_viewLock);
    g_viewRequest = std::move(request);
}

void setDeviceIdentitySourceForTesting(roam::DeviceIdentitySource* source)
{
    g_identity.store(source);
}

} // namespace zxp::folderfilter
