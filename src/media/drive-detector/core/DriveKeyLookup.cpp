/*
 * Finds out whether an encrypted drive can be opened and records what it learned in the entry.
 * LookUpDriveKey gets the token's serial first, then sends the entry to one of three branches,
 * each of which resets the key state and returns a result code. For file-mode and container drives
 * a password may stand in for a missing key. The branches work only through the seams, which
 * defaultKeyLookupSeams binds to the real calls, and encryptedBlock in DriveState.cpp turns the
 * same codes into states.
 */
#include "media/drive-detector/core/DriveKeyLookup.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/KeyCheck.h"
#include "base/codes/DetectorCodes.h"
#include "clients/zxpapi/zxpapi.h"
#include "media/drive-detector/core/DriveBlockBuilder.h"
#include "media/drive-detector/core/FilterRequests.h"
#include "media/drive-detector/core/RoamDeployment.h"
#include "media/drive-detector/core/ServiceSession.h"
#include "platform/volume/VolumeMap.h"

namespace zxp::rdd {

namespace code = codes::detector;
namespace ff = folderfilter;

namespace {

std::uint32_t keyId(const DriveBlock& block)
{
    return loadLe32(block.data() + ff::blockoff::keyId);
}

std::uint16_t subId(const DriveBlock& block)
{
    return loadLe16(block.data() + ff::blockoff::subId);
}

// A drive with a password but without its key opens when its password was given this arrival.
std::uint32_t passwordStandsIn(const DriveEntry& entry, std::uint32_t result)
{
    // A found key stays 0, so the password matters only when the key is missing.
    if (result != code::DriveKeyUnavailable)
        return result;
    return entry.unlockedByPassword ? 0 : code::PasswordRequired;
}

void lockCheck(DriveEntry& entry, const KeyLookupSeams& seams)
{
    std::uint8_t limit = 0, left = 0;
    const bool sub = seams.readerInSubfolder && seams.readerInSubfolder(entry);
    // The limit must be non-zero: a limit of 5 with 0 left sets the mark, while 0 and 0 does not.
    // A failed query leaves the key state alone.
    if (seams.passwordState(entry.letter, sub, limit, left) == 0 && limit != 0 && left == 0)
        entry.keyState |= keystate::RoamPasswordDisabled;
}

std::uint32_t fullDisk(DriveEntry& entry, std::uint32_t serial, const KeyLookupSeams& seams)
{
    // Neither LookedUp nor KeyAvailable is set here, even when the key matches; the returned code
    // alone carries the answer for a full-disk drive.
    entry.keyState = 0;
    return seams.fullDiskKeyMatches(serial, entry.block) ? 0 : code::DriveKeyUnavailable;
}

std::uint32_t fileMode(DriveEntry& entry, std::uint32_t serial, const KeyLookupSeams& seams)
{
    entry.keyState = keystate::LookedUp;
    std::uint32_t result = code::DriveKeyUnavailable;
    std::uint8_t slot = 0;
    if (seams.findKey(serial, keyId(entry.block), subId(entry.block), slot)) {
        entry.block[ff::blockoff::keySlot] = slot;
        // The check takes a block it may change, so it gets a copy. The slot stays stored in the
        // entry's block even when the check fails.
        DriveBlock copy = entry.block;
        if (seams.fileModeKeyMatches(copy, slot)) {
            entry.keyState |= keystate::KeyAvailable;
            result = 0;
        }
    }
    if ((loadLe32(entry.block.data() + ff::blockoff::flags) & kBlockRoamPassword) != 0) {
        entry.keyState |= keystate::HasRoamPassword;
        // Success through the password leaves KeyAvailable unset, which keeps the two ways of
        // opening the drive apart.
        result = passwordStandsIn(entry, result);
        lockCheck(entry, seams);
    }
    return result;
}

std::uint32_t container(DriveEntry& entry, std::uint32_t serial, const KeyLookupSeams& seams)
{
    entry.keyState = keystate::LookedUp;
    std::uint32_t result = code::DriveKeyUnavailable;
    const VirtualDiskInfo& info = entry.containerInfo;
    if ((info.protection & kContainerKey) != 0) {
        storeLe32(entry.block.data() + ff::blockoff::keyId, info.keyId);
        storeLe16(entry.block.data() + ff::blockoff::subId, info.keySubId);
        std::string name = "<Not Available>";
        if (seams.containerKeyName(serial, info.keyId, info.keySubId, name)) {
            entry.keyState |= keystate::KeyAvailable;
            result = 0;
        }
        // All 17 bytes are cleared and at most 16 copied, so a longer name is cut and still ends
        // in a zero byte. After a failed lookup the 15-character placeholder is stored instead.
        char* field = reinterpret_cast<char*>(entry.block.data() + ff::blockoff::keyName);
        std::memset(field, 0, 17);
        std::memcpy(field, name.data(), std::min<std::size_t>(name.size(), 16));
    }
    if ((info.protection & kContainerPassword) != 0) {
        entry.keyState |= keystate::HasRoamPassword;
        result = passwordStandsIn(entry, result);
    }
    return result;
}

} // namespace

KeyLookupSeams defaultKeyLookupSeams()
{
    KeyLookupSeams s;
    s.loggedInToken = [](std::uint32_t& serial) {
        bool found = false;
        return FindLoggedInToken(serial, found) && found;
    };
    s.fullDiskKeyMatches = [](std::uint32_t serial, const DriveBlock& block) {
        std::uint8_t out[8] = {};
        const bool ok = Zxp_Encrypt(serial, keyId(block), subId(block), block.data() + ff::blockoff::checkIv, 0,
                                    block.data() + ff::blockoff::keyCheck, 8, out, 8) == 0 &&
                        std::equal(std::begin(out), std::end(out), kKeyCheckConstant.begin());
        return ok;
    };
    s.findKey = [](std::uint32_t serial, std::uint32_t id, std::uint16_t sub, std::uint8_t& slot) {
        return Zxp_FindEncryptionKey(serial, id, sub, &slot) == 0;
    };
    s.fileModeKeyMatches = [](DriveBlock& block, std::uint8_t slot) { return CheckDriveKey(block, slot); };
    s.containerKeyName = [](std::uint32_t serial, std::uint32_t id, std::uint16_t sub, std::string& name) {
        char text[17] = {};
        std::uint8_t slot = 0;
        std::uint32_t isDefault = 0, algorithm = 0, length = 0, terminator = 0, high = 0, group = 0, extra = 0;
        std::uint16_t low = 0;
        if (Zxp_GetEncryptionKeyInformationA(serial, id, sub, &slot, text, sizeof text, &isDefault, &algorithm, &length,
                                             &terminator, &high, &low, &group, &extra) != 0)
            return false;
        // Bounded by the buffer, so a name that fills all 17 bytes without a terminator is not
        // read past its end.
        name.assign(text, strnlen(text, sizeof text));
        return true;
    };
    s.passwordState = QueryRoamPasswordState;
    // Where the reader sits on the drive, from the folder the drive-slot table gives its letter.
    s.readerInSubfolder = [](const DriveEntry& entry) {
        const auto volume = platform::volumeOfLetter(entry.letter);
        return volume && ReaderInSubfolder(volume->root);
    };
    return s;
}

std::uint32_t LookUpDriveKey(DriveEntry& entry, const KeyLookupSeams& seams)
{
    std::uint32_t serial = 0;
    // Returns before any branch, so the key state keeps its earlier value and a reader password is
    // not considered; encryptedBlock settles the password cases for this code.
    if (!seams.loggedInToken(serial))
        return code::NotLoggedIn;
    // A container is known by the entry's kind, which must therefore be set before the call; the
    // other two are told apart by the block's flag.
    if (entry.kind == DriveKind::Container)
        return container(entry, serial, seams);
    if ((loadLe32(entry.block.data() + ff::blockoff::flags) & ff::BLOCK_FILE_MODE_VERIFIED) != 0)
        return fileMode(entry, serial, seams);
    return fullDisk(entry, serial, seams);
}

} // namespace zxp::rdd
