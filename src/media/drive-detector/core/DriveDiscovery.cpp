/*
 * Turns the raw facts about a drive letter into its table entry and brings the filter and service
 * in line with the result. RefreshDrive runs the whole path: identify the volume, identify the
 * device, match the exclusion list, classify, then unlock or mount what is at hand. The order
 * matters, since device identification uses the drive type set by volume identification, and
 * classification uses the candidate and exclusion marks set before it. Facts are fetched again
 * after steps that may change what can be read from the volume.
 */
#include "media/drive-detector/core/DriveDiscovery.h"

#include <algorithm>

#include "base/ByteOrder.h"
#include "base/codes/DetectorCodes.h"
#include "clients/zxpapi/zxpapi.h"
#include "media/drive-detector/core/DetectorSettings.h"
#include "media/drive-detector/core/DetectorTexts.h"
#include "media/drive-detector/core/DriveBlockBuilder.h"
#include "media/drive-detector/core/DriveKeyLookup.h"
#include "media/drive-detector/core/FilterRequests.h"
#include "media/drive-detector/core/MediaPolicy.h"
#include "media/drive-detector/core/RemovableService.h"
#include "media/drive-detector/core/ServiceSession.h"
#include "media/drive-detector/core/VirtualDiskCalls.h"

namespace zxp::rdd {

namespace code = codes::detector;
namespace ff = folderfilter;

namespace {

constexpr std::size_t kTextField = 260;

// Cuts text to 260 UTF-16 units; shorter text is kept whole.
std::u16string field(std::u16string_view text)
{
    return std::u16string(text.substr(0, std::min(text.size(), kTextField)));
}

std::uint32_t blockFlags(const ff::DriveBlock& block)
{
    return loadLe32(block.data() + ff::blockoff::flags);
}

} // namespace

void ScriptedDriveSource::set(char letter, DriveFacts facts)
{
    std::lock_guard guard(m_lock);
    m_drives[letter] = std::move(facts);
}

void ScriptedDriveSource::remove(char letter)
{
    std::lock_guard guard(m_lock);
    m_drives.erase(letter);
}

std::uint32_t ScriptedDriveSource::presentLetters()
{
    std::lock_guard guard(m_lock);
    std::uint32_t mask = 0;
    // Letters C and E give bits 2 and 4, so 0x14. An entry under another character, such as a
    // lowercase letter, is left out of the mask but can still be fetched through facts.
    for (const auto& [letter, facts] : m_drives)
        if (letter >= 'A' && letter <= 'Z')
            mask |= 1u << (letter - 'A');
    return mask;
}

// Hands out a copy, so the caller can go on using it after the lock is released and the script
// changes.
std::optional<DriveFacts> ScriptedDriveSource::facts(char letter)
{
    std::lock_guard guard(m_lock);
    const auto it = m_drives.find(letter);
    if (it == m_drives.end())
        return std::nullopt;
    return it->second;
}

// Clears the old volume's details before the first check, so a drive that is refused or unreadable
// does not keep the label or size of the one before it.
std::uint32_t IdentifyVolume(DriveEntry& entry, const DriveFacts& facts)
{
    entry.label.clear();
    entry.fileSystem.clear();
    entry.serial = 0;
    entry.hasLabel = false;
    entry.capacity = 0;
    entry.capacityText.clear();
    if (!facts.ofInterest)
        return code::NotOfInterest;
    if (facts.driveType != drivetype::Removable && facts.driveType != drivetype::Fixed &&
        facts.driveType != drivetype::CdRom)
        return code::NotOfInterest;
    entry.driveType = facts.driveType;
    // An optical drive without a readable volume is treated as not of interest, which makes
    // RefreshDrive skip it. For other drives the different code lets RefreshDrive go on to the
    // device and classification.
    if (!facts.volumeReadable)
        return facts.driveType == drivetype::CdRom ? code::NotOfInterest : code::VolumeUnreadable;
    entry.label = field(facts.label);
    entry.fileSystem = field(facts.fileSystem);
    entry.serial = facts.serial;
    entry.hasLabel = !entry.label.empty();
    if (!entry.hasLabel)
        entry.label = detectorText(facts.driveType == drivetype::Removable ? txt::RemovableDisk : txt::LocalDisk);
    if (facts.capacity) {
        entry.capacity = *facts.capacity;
        entry.capacityText = FormatCapacity(entry.capacity);
    }
    return 0;
}

// Resets the state and device marks first, so an unreadable device ends up as no candidate, with
// disk number -1 and state 0.
std::uint32_t IdentifyDevice(DriveEntry& entry, const DriveFacts& facts)
{
    entry.candidate = false;
    entry.state = 0;
    entry.kind = DriveKind::None;
    entry.changed = true;
    entry.excluded = false;
    entry.unavailable = false;
    entry.diskNumber = -1;
    entry.deviceType = 0;
    entry.vendor.clear();
    entry.product.clear();
    entry.deviceKnown = false;
    if (!facts.deviceReadable)
        return code::VolumeNotOpened;
    entry.deviceType = facts.deviceType;
    entry.diskNumber = facts.diskNumber;
    entry.busType = facts.busType;
    // Relies on entry.driveType, so IdentifyVolume must have run on this entry before.
    entry.candidate = IsCandidate(entry.driveType, entry.busType);
    entry.vendor = field(facts.vendor);
    entry.product = field(facts.product);
    // The identity strings are taken only for candidates with a device instance; ClassifyDrive
    // ignores a foreign sibling unless deviceKnown is set here.
    if (entry.candidate && !facts.deviceInstance.empty()) {
        entry.deviceKnown = true;
        entry.deviceInstance = field(facts.deviceInstance);
        entry.driverKey = field(facts.driverKey);
        entry.parentHardwareIds = facts.parentHardwareIds;
    }
    return 0;
}

void MatchExclusions(DriveEntry& entry, const std::optional<std::u16string>& list)
{
    entry.excluded = false;
    // Without a list or any parent hardware ids there is nothing to compare, and the drive counts
    // as not excluded.
    if (!list || entry.parentHardwareIds.empty())
        return;
    entry.excluded = folderfilter::anyExcluded(list, entry.parentHardwareIds);
}

DriveSeams defaultDriveSeams()
{
    DriveSeams s;
    s.queryRemovableDisk = [](std::uint32_t disk) {
        ServiceAnswer a;
        std::uint32_t paused = 0, encrypting = 0, decrypting = 0;
        a.result = QueryRemovableDisk(disk, 0, paused, encrypting, decrypting);
        a.paused = paused != 0;
        a.encrypting = encrypting != 0;
        a.decrypting = decrypting != 0;
        return a;
    };
    s.reauthRemovable = [](std::uint32_t disk) { return ReauthRemovable(disk); };
    s.readBlock = [](char letter, std::uint32_t disk, ff::DriveBlock& block) {
        return ZXKFS_ReadRemovableDriveBlock(letter, disk, block);
    };
    s.writeBlock = [](char letter, std::uint32_t disk, const ff::DriveBlock& block) {
        return ZXKFS_WriteRemovableDriveBlock(letter, disk, block);
    };
    s.setDiskAccessOverride = [](std::uint32_t disk, bool on) { return SetDiskAccessOverride(disk, on); };
    s.setDriveExcluded = [](char letter, std::uint32_t disk, bool on) { return SetDriveExcluded(letter, disk, on); };
    s.setOpticalDriveExcluded = [](std::u16string_view key, bool on) { SetOpticalDriveExcluded(key, on); };
    // The container at the drive's root, as classification placed it.
    s.queryContainer = [](DriveEntry& entry) {
        return VdGetInformation(entry.containerPath.c_str(), entry.containerInfo);
    };
    // Read only while the policy makes removable drives read only.
    const auto mountFlags = [] {
        // Worked out at each mount rather than once, so a policy change applies from the next
        // mount on.
        return ZXPVDAPI_MOUNT_ANY_SLOT | (IsRemovableMediaMode(policy::ModeReadOnly) ? ZXPVDAPI_MOUNT_READ_ONLY : 0u);
    };
    // The helper is captured by copy because the seams outlive this function's locals.
    s.mountContainer = [mountFlags](DriveEntry& entry) {
        return VdMount(mountFlags(), entry.containerPath.c_str(), entry.containerInfo.mountPoint);
    };
    s.mountContainerWithPassword = [mountFlags](DriveEntry& entry, std::span<const std::uint8_t, 20> digest) {
        return VdMount(mountFlags(), entry.containerPath.c_str(), entry.containerInfo.mountPoint, digest.data());
    };
    s.roamPasswordState = [](char letter, bool sub, std::uint8_t& limit, std::uint8_t& left) {
        return QueryRoamPasswordState(letter, sub, limit, left);
    };
    s.unlockWithRoamPassword = [](char letter, bool sub, std::span<const std::uint8_t, 20> digest) {
        return UnlockWithRoamPassword(letter, sub, digest);
    };
    s.lookUpDriveKey = [](DriveEntry& entry) { return LookUpDriveKey(entry, defaultKeyLookupSeams()); };
    s.hasWriteAccess = [](const std::filesystem::path& root, bool& granted) { return HasWriteAccess(root, granted); };
    s.exclusionList = [] { return ReadExclusionList(); };
    return s;
}

// Gathers the cheap facts, then lets classifyDrive ask for the costly ones one at a time.
// Afterwards it stores the verdict and sets the exclusion marks at the filter. The result is
// classifyDrive's own code; failures of most filter calls made here are ignored.
std::uint32_t ClassifyDrive(DriveEntry& entry, DriveSeams& seams, DriveInfoSource& source, std::uint32_t policyWord)
{
    const std::uint32_t oldState = entry.state;
    const auto disk = static_cast<std::uint32_t>(entry.diskNumber);
    ClassifyInput in;
    in.candidate = entry.candidate;
    in.optical = entry.isOptical();
    in.excluded = entry.excluded;
    in.unlockedByPassword = entry.unlockedByPassword;
    in.policyWord = policyWord;
    const auto facts = source.facts(entry.letter);
    if (in.candidate && !in.optical) {
        // Only a successful probe that reports no access makes the root read only. A missing root
        // or a failed probe leaves it writable.
        bool granted = true;
        if (facts && !facts->root.empty() && seams.hasWriteAccess(facts->root, granted))
            entry.rootWritable = granted;
        else
            entry.rootWritable = true;
        in.foreignSibling = entry.deviceKnown && facts && facts->foreignSibling;
        if (in.foreignSibling)
            (void)seams.setDiskAccessOverride(disk, true);
    }
    Classification c;
    // Each round answers the one question classifyDrive asked, stores the answer in the input and
    // asks again. For example, a Block request reads the block, and the next call sees its flags
    // and can decide or ask for something else. Each case must store its answer, or the next round
    // would start from the same input.
    for (;;) {
        c = classifyDrive(in);
        if (c.need == ClassifyNeed::Nothing)
            break;
        switch (c.need) {
        case ClassifyNeed::Service:
            in.service = seams.queryRemovableDisk(disk);
            break;
        case ClassifyNeed::Block: {
            BlockAnswer b;
            b.result = seams.readBlock(entry.letter, disk, entry.block);
            // After a failed read the entry may still hold an older block, so its flags are not
            // used and count as 0.
            b.flags = b.result == 0 ? blockFlags(entry.block) : 0;
            in.block = b;
            break;
        }
        case ClassifyNeed::Container:
            (void)seams.setDiskAccessOverride(disk, true);
            // The library takes the container by its file's path on this system; a drive without a
            // mounted root has none, and the library refuses the empty path.
            entry.containerPath = facts && !facts->root.empty() ? (facts->root / "zxp.zxpvdisk").u16string() : u"";
            in.container = seams.queryContainer(entry);
            break;
        case ClassifyNeed::KeyLookup:
            in.keyLookup = seams.lookUpDriveKey(entry);
            // Read after the lookup because the lookup may change keyState.
            in.hasRoamPassword = (entry.keyState & keystate::HasRoamPassword) != 0;
            break;
        case ClassifyNeed::FileSystem: {
            FileSystemAnswer f;
            // Raw access is opened just long enough to read the volume again, as its file system
            // may not have been readable before. If opening fails, the name stays empty and the
            // error code itself goes to classifyDrive.
            f.rawAccess = seams.setDiskAccessOverride(disk, true);
            if (f.rawAccess == 0) {
                if (const auto again = source.facts(entry.letter))
                    (void)IdentifyVolume(entry, *again);
                f.name = entry.fileSystem;
                (void)seams.setDiskAccessOverride(disk, false);
            }
            in.fileSystem = f;
            break;
        }
        case ClassifyNeed::Nothing:
            break;
        }
    }
    entry.state = c.state;
    entry.kind = c.kind;
    entry.decrypting = c.decrypting;
    if (entry.candidate) {
        // An excluded drive keeps raw access, unlike the plain volume above, and its label and
        // file system are read again now that they may be readable. The other branch clears the
        // marks, so a drive taken off the list loses them at its next classification.
        if (entry.excluded) {
            (void)seams.setDiskAccessOverride(disk, true);
            if (const auto again = source.facts(entry.letter))
                (void)IdentifyVolume(entry, *again);
            (void)seams.setDriveExcluded(entry.letter, disk, true);
            if (entry.isOptical())
                seams.setOpticalDriveExcluded(entry.driverKey, true);
        } else {
            (void)seams.setDriveExcluded(entry.letter, disk, false);
            if (entry.isOptical())
                seams.setOpticalDriveExcluded(entry.driverKey, false);
        }
    }
    // Only sets the mark and never clears it, so a change noted earlier is not lost when the state
    // stays the same.
    if (entry.state != oldState)
        entry.changed = true;
    return c.result;
}

// Call only after a successful mount, since the folder is taken from the record the mount call was
// given.
void NoteContainerMounted(DriveEntry& entry)
{
    entry.containerMounted = true;
    // The library's field need not end within its size.
    const char16_t* point = entry.containerInfo.mountPoint;
    // If no terminator is found in the first ZXPVDAPI_TEXT - 1 units, the search stops there and
    // the path is cut at that length.
    entry.containerMountPoint.assign(point, std::find(point, point + ZXPVDAPI_TEXT - 1, u'\0'));
}

void RefreshDrive(DriveTable& table, char letter, DriveInfoSource& source, DriveSeams& seams, std::uint32_t policyWord)
{
    // Work on a copy: the other thread keeps reading the entry as it was until the new one is whole.
    DriveEntry entry = table.snapshot(letter);
    const auto facts = source.facts(entry.letter);
    entry.present = facts.has_value();
    if (!facts) {
        // A drive that has gone is still written back, as a reset entry, so the table does not go
        // on showing its old state.
        ResetDriveEntry(entry);
        table.replace(entry);
        return;
    }
    entry.rootWritable = true;
    // Any other answer goes on, including an unreadable volume, whose device can still be
    // identified and classified.
    if (IdentifyVolume(entry, *facts) != code::NotOfInterest) {
        if (IdentifyDevice(entry, *facts) == 0 && entry.candidate)
            MatchExclusions(entry, seams.exclusionList());
        (void)ClassifyDrive(entry, seams, source, policyWord);
        const bool atHand = entry.state == state::Encrypted || entry.state == state::ReadOnlyEncrypted ||
                            entry.state == state::LoginRequired;
        if (atHand && entry.isFullDisk()) {
            (void)seams.reauthRemovable(static_cast<std::uint32_t>(entry.diskNumber));
            // The service may have unlocked the disk, so the volume is read once more to pick up
            // its real label, file system and size.
            if (const auto again = source.facts(entry.letter))
                (void)IdentifyVolume(entry, *again);
        }
        // The mount call comes last in the condition, so it runs only for an encrypted container
        // that is not yet mounted; a repeated refresh does not mount it twice.
        if (entry.kind == DriveKind::Container && entry.state == state::Encrypted && !entry.containerMounted &&
            seams.mountContainer(entry) == 0)
            NoteContainerMounted(entry);
    }
    table.replace(entry);
}

void BuildDriveTable(DriveTable& table, DriveInfoSource& source, DriveSeams& seams, std::uint32_t policyWord)
{
    // The letters are read once. Absent ones are not touched, and a drive that disappears during
    // the loop is reset by RefreshDrive when it finds no facts.
    const std::uint32_t mask = source.presentLetters();
    for (unsigned i = 0; i < kDriveCount; ++i) {
        const char letter = static_cast<char>('A' + i);
        if ((mask & (1u << i)) != 0)
            RefreshDrive(table, letter, source, seams, policyWord);
    }
}

std::uint32_t GetDiskLetters(DriveInfoSource& source, std::uint32_t disk)
{
    std::uint32_t mask = 0;
    const std::uint32_t present = source.presentLetters();
    for (unsigned i = 0; i < kDriveCount; ++i) {
        if ((present & (1u << i)) == 0)
            continue;
        const auto facts = source.facts(static_cast<char>('A' + i));
        // With E and F on disk 2, bits 4 and 5 are set and the result is 0x30. The deviceReadable
        // test matters because diskNumber defaults to 0, which would otherwise count a drive with
        // unknown device facts as part of disk 0.
        if (facts && facts->deviceReadable && facts->diskNumber == disk)
            mask |= 1u << i;
    }
    return mask;
}

} // namespace zxp::rdd
