/*
 * Works out what the window shows for the selected drive and which command its main button sends.
 * panelState() first splits on whether the drive is in an encrypted state and idle, then on its
 * kind; file-mode and container drives go through roamSection(), whose result decides whether the
 * key fields are filled. mainButtonCommand() makes its own choice from the same state, kind and
 * policy word, so captions and commands must be changed together.
 */
#include "media/drive-detector/core/DetailsPanel.h"

#include <cmath>

#include "base/ByteOrder.h"
#include "media/drive-detector/core/DetectorTexts.h"
#include "media/drive-detector/core/DriveList.h"
#include "media/drive-detector/core/DriveState.h"
#include "media/drive-detector/core/MediaPolicy.h"
#include "platform/text/WideFormat.h"

namespace zxp::rdd {

namespace ff = folderfilter;

namespace {

bool encryptedState(std::uint32_t s)
{
    return s == 2 || s == 12 || s == 15 || s == 18 || s == 20 || s == 21 || s == 22;
}

bool isCdRom(const DriveEntry& e)
{
    return e.isOptical() || e.deviceType == devicetype::CdRom;
}

// The common ending for cases that offer nothing to configure. It leaves roamText alone, so a text
// set before the call stays.
void finish(PanelState& p)
{
    p.configureEnabled = false;
    p.icon = kIconNothingToDo;
}

// The block's key: its name as stored (narrow characters) and its identifiers.
void key(PanelState& p, const DriveEntry& e)
{
    const std::uint8_t* name = e.block.data() + ff::blockoff::keyName;
    std::u16string text;
    // Bounded by the start of the next field as well as by a null, so a name that fills its field
    // without a terminator is not read past its end.
    for (std::size_t i = 0; i < ff::blockoff::tokenName - ff::blockoff::keyName && name[i] != 0; ++i)
        text.push_back(static_cast<char16_t>(name[i]));
    p.keyName = text;
    // Always twelve hex digits: identifiers 0x1234 and 5 give "000012340005".
    p.keySerial = platform::formatWide(u"%08X%04X", loadLe32(e.block.data() + ff::blockoff::keyId),
                                       static_cast<unsigned>(loadLe16(e.block.data() + ff::blockoff::subId)));
}

// The portable reader's section of file-mode and container drives; true when the key follows.
bool roamSection(PanelState& p, const DriveEntry& e, std::uint32_t word)
{
    // Only the two reader-specific states show the group here; the rest leave it hidden with no
    // text.
    if (e.state != state::Encrypted && e.state != state::PasswordRequired) {
        p.roamGroup = e.state == state::RoamDisabled || e.state == state::RoamDataInvalid;
        if (e.state == state::RoamDisabled)
            p.roamText = detectorText(280);
        else if (e.state == state::RoamDataInvalid)
            p.roamText = detectorText(286);
        finish(p);
        return false;
    }
    p.roamGroup = true;
    const bool lookedUp = (e.keyState & keystate::LookedUp) != 0;
    const bool hasKey = (e.keyState & keystate::KeyAvailable) != 0;
    const bool password = (e.keyState & keystate::HasRoamPassword) != 0;
    if (!lookedUp) {
        p.roamText = (word & policy::NoPortableReader) != 0 ? u"" : detectorText(278);
        finish(p);
        return false;
    }
    // With the key at hand the password can be set up, so the button is enabled except on optical
    // media. If policy forbids the portable reader, the text stays empty and the key fields are
    // left out too.
    if (hasKey) {
        if ((word & policy::NoPortableReader) != 0) {
            finish(p);
            return false;
        }
        if (password) {
            p.roamText = detectorText((e.keyState & keystate::RoamPasswordDisabled) != 0 ? 280 : 276);
            p.icon = kIconAttention;
        } else if (isCdRom(e)) {
            p.roamText = detectorText(275);
            p.icon = kIconNothingToDo;
        } else {
            p.roamText = detectorText(277);
            p.icon = kIconAttention;
        }
        p.configureEnabled = !isCdRom(e);
        return true;
    }
    if (!password) {
        p.roamText = detectorText(275);
        finish(p);
        return false;
    }
    if (e.unlockedByPassword) {
        p.roamText = detectorText(273);
        finish(p);
        return false;
    }
    // Without the key, but with a password on the drive, the configure button takes another
    // caption in place of its default 104.
    p.configureText = 272;
    // Counts 0 to 2 still allow a try; from 3 on the button is disabled and text 279 is shown
    // instead.
    if (e.passwordAttempts < 3) {
        p.roamText = detectorText(274);
        p.configureEnabled = true;
        p.icon = kIconAttention;
        return true;
    }
    p.roamText = detectorText(279);
    finish(p);
    return false;
}

} // namespace

PanelState panelState(const DriveEntry* e, std::uint32_t word)
{
    PanelState p;
    // The null test must come first, as the rest reads the entry. A busy drive takes the other
    // branch whatever its state.
    if (e != nullptr && encryptedState(e->state) && !e->busy) {
        p.encryptionLabels = true;
        p.mainEnabled = e->state != 18 && e->state != 12 && !isCdRom(*e);
        bool withKey = true;
        if (e->kind == DriveKind::FullDiskConverting) {
            p.mainText = 261;
            p.progressShown = true;
            p.progressPercent =
                static_cast<int>(std::lround(conversionPercent(e->progressDone, e->progressTotal, e->decrypting)));
            p.encryption = detectorText(e->decrypting ? 263 : 262);
            p.speed = e->speedText;
            p.roamText = detectorText(278);
            p.roamTextEnabled = true;
            finish(p);
            // The key fields stay empty while a conversion runs.
            withKey = false;
        } else if (e->kind == DriveKind::FullDiskPaused || e->kind == DriveKind::FullDiskEncrypted) {
            p.roamText = detectorText(278);
            p.roamTextEnabled = true;
            p.icon = kIconNothingToDo;
            const bool paused = e->kind == DriveKind::FullDiskPaused;
            p.encryption = detectorText(paused ? 266 : 268);
            // Removal replaces decryption when the key is missing, or when policy forbids
            // decrypting a fully encrypted drive. The policy does not affect a paused drive, which
            // keeps caption 267.
            const bool remove =
                e->state == state::KeyNotAvailable || (!paused && (word & policy::NoFullDiskDecrypt) != 0);
            p.mainText = remove ? 265 : paused ? 267 : 269;
        } else if (e->kind == DriveKind::Container || e->kind == DriveKind::FileMode) {
            if (e->kind == DriveKind::Container) {
                p.encryption = u"Virtual Disk";
                // No caption is set either, so the button keeps its previous text, greyed out;
                // mainButtonCommand() likewise has no command for a container in states 2 and 18.
                p.mainEnabled = false;
            } else {
                p.encryption = detectorText(264);
                p.mainText = 265;
            }
            withKey = roamSection(p, *e, word);
        } else {
            p.encryption = detectorText(270);
            p.mainEnabled = true;
        }
        if (withKey)
            key(p, *e);
    } else {
        // A busy drive keeps the caption it had, and the button is disabled below.
        if (e == nullptr || !e->busy)
            p.mainText = 271;
        // States 0, 1, 3 and 4 are the same ones that mainButtonCommand() answers with
        // SetupOrResume.
        p.mainEnabled = e != nullptr && !e->busy && (e->state <= 1 || e->state == 3 || e->state == 4) && !isCdRom(*e);
    }
    if (e != nullptr) {
        p.driveFields = true;
        p.drive = e->shortName();
        p.capacity = e->capacityText;
        p.vendor = e->vendor;
    }
    return p;
}

std::optional<std::uint32_t> mainButtonCommand(const DriveEntry& e, std::uint32_t word)
{
    // The kind matters only in states 2 and 18. State 12 counts as encrypted for the panel but has
    // no command, which fits its disabled button.
    switch (e.state) {
    case 2:
    case 18:
        switch (e.kind) {
        case DriveKind::FileMode:
            return cmd::RemoveEncryption;
        case DriveKind::FullDiskConverting:
            return cmd::Pause;
        case DriveKind::FullDiskEncrypted:
            return (word & policy::NoFullDiskDecrypt) != 0 ? cmd::RemoveEncryption : cmd::Decrypt;
        case DriveKind::FullDiskPaused:
            return cmd::SetupOrResume;
        default:
            return std::nullopt;
        }
    // In these states the only command is removal, whatever the drive's kind or the policy.
    case 15:
    case 20:
    case 21:
    case 22:
        return cmd::RemoveEncryption;
    case 0:
    case 1:
    case 3:
    case 4:
        return cmd::SetupOrResume;
    default:
        return std::nullopt;
    }
}

} // namespace zxp::rdd
