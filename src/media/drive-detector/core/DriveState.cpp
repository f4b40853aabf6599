/*
 * Works out a drive's state from facts handed in, and holds the state-text and file-system tables
 * that go with it. classifyDrive looks nothing up itself: when a fact is absent it returns a
 * Classification whose need names it, for the caller to supply in another call. Each call starts
 * from scratch, so the order of the checks also decides which facts are asked for. Except for a
 * non-candidate, a settled state passes through finish, where exclusion or policy has the last
 * word.
 */
#include "media/drive-detector/core/DriveState.h"

#include "base/codes/DetectorCodes.h"
#include "media/drive-detector/core/DetectorTexts.h"
#include "media/drive-detector/core/MediaPolicy.h"
#include "platform/text/Text.h"

namespace zxp::rdd {

namespace code = codes::detector;
namespace ff = folderfilter;

namespace {

struct StateRow
{
    std::uint32_t state, textId;
};
// The text id cannot be computed from the state: 1 and 3 give 235 and 237, but 2 gives 260.
// Numbers without a row, such as 6 or 13, make stateTextId return StateOutOfRange.
constexpr StateRow kStateTexts[] = {
    {0, 234},  {1, 235},  {2, 260},  {3, 237},  {4, 238},  {5, 239},  {7, 241},  {8, 242},
    {9, 243},  {10, 244}, {11, 245}, {12, 246}, {15, 248}, {16, 249}, {17, 250}, {18, 251},
    {19, 252}, {20, 253}, {21, 254}, {22, 255}, {23, 256}, {25, 258}, {26, 259}, {28, 257},
};

Classification finish(Classification c, const ClassifyInput& in)
{
    // An excluded drive keeps its state only if it is one of these four, which belong to encrypted
    // drives. Policy is applied only to drives that are not excluded.
    if (in.excluded) {
        if (c.state != state::Encrypted && c.state != state::KeyNotAvailable && c.state != state::LoginRequired &&
            c.state != state::PasswordRequired)
            c.state = state::Excluded;
    } else {
        c.state = applyPolicy(c.state, in.policyWord, in.unlockedByPassword);
    }
    return c;
}

Classification need(ClassifyNeed what)
{
    Classification c;
    c.need = what;
    return c;
}

// After a block marked encrypted: the kind from its flags, then the key decides the state.
Classification encryptedBlock(const ClassifyInput& in, std::uint32_t flags)
{
    Classification c;
    if ((flags & ff::BLOCK_FULL_DISK) != 0) {
        if ((flags & BLOCK_CONVERTING) != 0) {
            // classifyDrive insists on the service's answer for non-optical drives only, so an
            // optical one may get here without it.
            if (!in.service)
                return need(ClassifyNeed::Service);
            c.kind = DriveKind::FullDiskConverting;
            if (in.service->result == 0) {
                c.kind = in.service->paused ? DriveKind::FullDiskPaused : DriveKind::FullDiskConverting;
                // If the service reports both directions, encrypting wins.
                c.decrypting = !in.service->encrypting && in.service->decrypting;
            }
        } else {
            c.kind = DriveKind::FullDiskEncrypted;
        }
    } else if ((flags & ff::BLOCK_FILE_MODE) != 0) {
        c.kind = DriveKind::FileMode;
    } else if (!in.optical && (flags & BLOCK_CONTAINER) != 0) {
        c.kind = DriveKind::Container;
        if (!in.container)
            return need(ClassifyNeed::Container);
        // A non-zero container result settles the state without a key lookup.
        if (*in.container != 0) {
            c.state = state::InfoCorrupt;
            return c;
        }
    } else {
        c.kind = DriveKind::Unrecognised;
    }
    if (!in.keyLookup)
        return need(ClassifyNeed::KeyLookup);
    switch (*in.keyLookup) {
    case 0:
        c.state = state::Encrypted;
        break;
    case code::DriveKeyUnavailable:
        c.state = state::KeyNotAvailable;
        break;
    case code::PasswordRequired:
        c.state = state::PasswordRequired;
        break;
    case code::NotLoggedIn:
        // LookUpDriveKey returns this code before it looks at any password, so the password cases
        // are settled here: a drive without one needs the login, one already given opens the
        // drive, and one not yet given is asked for.
        c.state = !in.hasRoamPassword     ? state::LoginRequired
                  : in.unlockedByPassword ? state::Encrypted
                                          : state::PasswordRequired;
        break;
    default:
        c.state = state::NotKnown;
        c.result = *in.keyLookup;
        break;
    }
    return c;
}

} // namespace

std::uint32_t stateTextId(std::uint32_t value)
{
    for (const StateRow& row : kStateTexts)
        if (row.state == value)
            return row.textId;
    return txt::StateOutOfRange;
}

std::u16string GetDriveStateText(std::uint32_t value)
{
    return detectorText(stateTextId(value));
}

bool IsSupportedFileSystem(std::u16string_view name)
{
    for (std::u16string_view fs : {u"FAT", u"FAT16", u"FAT32", u"NTFS"})
        if (platform::equalsNoCase(name, fs))
            return true;
    return false;
}

bool GetFatDirtyFlagInfo(std::u16string_view fileSystem, std::uint32_t& byteOffset, std::uint32_t& flagValue)
{
    // On false both outputs keep the caller's values.
    if (platform::equalsNoCase(fileSystem, u"FAT") || platform::equalsNoCase(fileSystem, u"FAT16")) {
        byteOffset = 37;
        flagValue = 0x10000;
        return true;
    }
    if (platform::equalsNoCase(fileSystem, u"FAT32")) {
        byteOffset = 65;
        flagValue = 0x20000;
        return true;
    }
    return false;
}

Classification classifyDrive(const ClassifyInput& in)
{
    Classification c;
    if (!in.candidate) {
        c.state = state::NotCandidate;
        return c;
    }
    if (!in.optical) {
        if (in.foreignSibling) {
            c.state = in.excluded ? state::Excluded : state::DeviceNotSupported;
            return finish(c, in);
        }
        if (!in.service)
            return need(ClassifyNeed::Service);
        // Other service failures do not stop the classification; the block is still examined.
        if (in.service->result == kDiskNotTakeable) {
            c.state = state::FullDiskUnsupported;
            return finish(c, in);
        }
    }
    if (!in.block)
        return need(ClassifyNeed::Block);
    if (in.block->result != 0) {
        c.state = in.block->result == code::NoMedia ? state::NoMedia : state::Unreadable;
        return finish(c, in);
    }
    const std::uint32_t flags = in.block->flags;
    if ((flags & ff::BLOCK_SEVERAL_PARTITIONS) != 0) {
        c.state = state::MultiplePartitions;
        return finish(c, in);
    }
    if ((flags & ff::BLOCK_PRESENT) != 0) {
        c = encryptedBlock(in, flags);
        // A pending need goes back without finish, since exclusion and policy must not act on a
        // state that is not settled yet.
        return c.need != ClassifyNeed::Nothing ? c : finish(c, in);
    }
    if (in.optical) {
        c.state = state::OpticalNotEncrypted;
        return finish(c, in);
    }
    if (!in.fileSystem)
        return need(ClassifyNeed::FileSystem);
    // A failed raw access outranks the name. A name outside the four supported ones, such as
    // exFAT, gives FileSystemNotSupported.
    if (in.fileSystem->rawAccess != 0)
        c.state = state::Unreadable;
    else if (in.fileSystem->name.empty())
        c.state = state::NoFileSystem;
    else
        c.state = IsSupportedFileSystem(in.fileSystem->name) ? state::NotEncrypted : state::FileSystemNotSupported;
    return finish(c, in);
}

} // namespace zxp::rdd
