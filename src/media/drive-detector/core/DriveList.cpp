/*
 * Builds what the drive list displays from the drive entries, without changing them. driveListRows
 * picks and orders the drives and fills each row through GetDriveIcon and GetDriveStatusText,
 * while driveMenu makes the context menu from one entry and the policy word. The busy and
 * unavailable marks override the state in the icon and the status text, and they disable the
 * menu's items.
 */
#include "media/drive-detector/core/DriveList.h"

#include "media/drive-detector/core/DetectorTexts.h"
#include "media/drive-detector/core/DriveState.h"
#include "media/drive-detector/core/MediaPolicy.h"
#include "platform/text/WideFormat.h"

namespace zxp::rdd {

int GetDriveIcon(const DriveEntry& e)
{
    // The results index kDriveListIcons, so they must stay within 0 to 11: state 2 gives 1, which
    // is resource 148. The order of the tests is the priority, so a busy optical drive gets 10,
    // not 11.
    if (e.busy)
        return 10;
    if (e.unavailable)
        return 3;
    if (e.deviceType == devicetype::CdRom)
        return 11;
    switch (e.state) {
    case 2:
        return 1;
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 16:
    case 17:
    case 25:
    case 28:
        return 2;
    case 10:
    case 15:
    case 21:
    case 22:
        return 3;
    case 11:
    case 12:
        return 4;
    case 18:
    case 20:
        return 7;
    case 19:
        return 8;
    case 23:
        return 9;
    default:
        return 0;
    }
}

double conversionPercent(std::uint64_t done, std::uint64_t total, bool decrypting)
{
    if (total == 0)
        return 0.0;
    // Decryption counts down: 250 of 1000 done gives 75. The comparison keeps the unsigned
    // subtraction from wrapping when done exceeds total.
    const std::uint64_t part = decrypting ? (done <= total ? total - done : 0) : done;
    return 100.0 * static_cast<double>(part) / static_cast<double>(total);
}

std::u16string GetDriveStatusText(const DriveEntry& e)
{
    std::u16string text;
    if (e.busy) {
        text = detectorText(txt::Working);
    } else if (e.unavailable) {
        text = detectorText(txt::Unavailable);
    } else if (e.state == state::Encrypted && e.kind == DriveKind::FullDiskConverting) {
        const std::u16string format = detectorText(e.decrypting ? txt::Decrypting : txt::Encrypting);
        // The arguments must match the format text in type and order: the percentage first, then
        // the speed.
        text = platform::formatWide(format.c_str(), conversionPercent(e.progressDone, e.progressTotal, e.decrypting),
                                    e.speedText.c_str());
    } else if (e.state == state::Encrypted && e.kind == DriveKind::FullDiskPaused) {
        text = detectorText(e.decrypting ? txt::DecryptionPaused : txt::EncryptionPaused);
    } else if (e.state == state::FileSystemNotSupported) {
        text = platform::formatWide(detectorText(txt::FileSystemNotSupported).c_str(), e.fileSystem.c_str());
    } else if (e.state == state::MultiplePartitions) {
        text = platform::formatWide(detectorText(txt::PartitionedDrive).c_str(), static_cast<int>(e.diskNumber));
    } else if (e.state == state::Encrypted && e.kind == DriveKind::Container && e.containerMounted) {
        text = platform::formatWide(detectorText(txt::MountedAs).c_str(), GetDriveStateText(e.state).c_str(),
                                    e.containerMountPoint.c_str());
    } else {
        text = GetDriveStateText(e.state);
    }
    if (text.size() > kMaxStatusText)
        text.resize(kMaxStatusText);
    return text;
}

std::vector<DriveListRow> driveListRows(const std::vector<DriveEntry>& entries)
{
    std::vector<DriveListRow> rows;
    // Going by letter sorts the rows whatever order the entries have. Entries that share a letter
    // all appear, in their own order, and a letter outside A to Z is not listed.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        for (const DriveEntry& e : entries) {
            if (e.letter != letter || !e.present || !e.candidate)
                continue;
            rows.push_back({letter, GetDriveIcon(e), e.shortName(), e.label, e.capacityText, GetDriveStatusText(e)});
        }
    }
    return rows;
}

std::vector<DriveMenuItem> driveMenu(const DriveEntry& e, std::uint32_t policyWord)
{
    std::vector<DriveMenuItem> items;
    if (e.deviceType == devicetype::CdRom)
        return items;
    const bool idle = !e.busy && !e.unavailable;
    // The set-up item is present for every non-optical drive and is merely disabled when it does
    // not apply.
    const bool canSetUp = idle && (e.state == 0 || e.state == 1 || e.state == 3 || e.state == 4);
    items.push_back({txt::MenuSetup, cmd::SetupOrResume, canSetUp});
    if (e.state != state::Encrypted)
        return items;
    switch (e.kind) {
    case DriveKind::FullDiskConverting:
        items.push_back({e.decrypting ? txt::MenuPauseDecryption : txt::MenuPauseEncryption, cmd::Pause, idle});
        break;
    case DriveKind::FullDiskPaused:
        // Resuming sends the same command as the set-up item, so the command number alone does not
        // tell the two apart.
        items.push_back(
            {e.decrypting ? txt::MenuResumeDecryption : txt::MenuResumeEncryption, cmd::SetupOrResume, idle});
        break;
    case DriveKind::FileMode:
        items.push_back({txt::MenuRemoveEncryption, cmd::RemoveEncryption, idle});
        break;
    case DriveKind::FullDiskEncrypted:
        // The policy bit swaps the decrypt item for the removal item rather than dropping it.
        if ((policyWord & policy::NoFullDiskDecrypt) != 0)
            items.push_back({txt::MenuRemoveEncryption, cmd::RemoveEncryption, idle});
        else
            items.push_back({txt::MenuDecrypt, cmd::Decrypt, idle});
        break;
    default:
        break;
    }
    return items;
}

} // namespace zxp::rdd
