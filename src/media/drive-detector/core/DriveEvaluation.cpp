/*
 * Turns a classified drive into messages, offers and follow-up work. EvaluateDrive switches on the
 * entry's state; the branch it picks reads the token, the policy and the remembered answers
 * through the seams and writes the outcome back into the entry as a new state, a login mark or a
 * password mark. A set-up offer runs from notEncrypted through offerEncryption to afterChoice,
 * which ends in file mode or in fullDisk. A password unlock sets its mark and then asks for
 * another evaluation.
 */
#include "media/drive-detector/core/DriveEvaluation.h"

#include "media/drive-detector/core/DriveState.h"

namespace zxp::rdd {

namespace {

std::uint32_t button(std::uint32_t answer)
{
    return answer & 0xFFFF;
}

bool ticked(std::uint32_t answer)
{
    return (answer & kDontShowAgain) != 0;
}

MessageValues values(EvaluationSeams& s)
{
    MessageValues v;
    v.policyWord = s.policyWord();
    return v;
}

// A notice the user may silence for this drive.
void silenceableNotice(EvaluationSeams& s, std::u16string_view setting, Message message)
{
    if (s.askSetting(setting) == 0)
        return;
    if (ticked(s.show(message, values(s))))
        s.setAskSetting(setting, 0);
}

void loginOffer(DriveEntry& e, EvaluationSeams& s)
{
    const TokenFacts t = s.token();
    e.loginRequested = false;
    if (t.exists && !t.loggedIn && button(s.show(Message::LoginToAccessAsk, values(s))) == btn::Yes) {
        e.loginRequested = true;
        if (!s.login())
            e.loginRequested = false;
    }
}

void fullDisk(DriveEntry& e, EvaluationSeams& s)
{
    // Set before the checks, so an unsuited bus, write protection, a declined disk-error warning
    // and a failed set-up all leave this state. EvaluateDrive has no case for it, so evaluating
    // the entry again in this state shows nothing.
    e.state = state::OpticalNotEncrypted;
    if (!s.busTakesFullDisk()) {
        s.show(Message::BusNotSupported, values(s));
        return;
    }
    if (s.writeProtected()) {
        s.show(Message::WriteProtected, values(s));
        return;
    }
    const std::uint32_t dirty = s.dirtyFlag();
    if (dirty != 0 && button(s.show(Message::DiskErrorWarning, values(s))) != btn::Yes)
        return;
    if (s.setUpFullDisk(dirty))
        e.state = state::Encrypted;
}

void afterChoice(DriveEntry& e, EvaluationSeams& s, std::uint32_t choice)
{
    // A cancelled chooser matches neither branch and leaves the state as it was. File mode checks
    // write protection only; the bus and dirty-volume checks belong to fullDisk.
    if (choice == kChooseFile) {
        if (s.writeProtected()) {
            s.show(Message::WriteProtected, values(s));
            e.state = state::OpticalNotEncrypted;
            return;
        }
        e.state = s.setUpFileMode() ? state::Encrypted : state::OpticalNotEncrypted;
    } else if (choice == kChooseFullDisk) {
        fullDisk(e, s);
    }
}

void offerEncryption(DriveEntry& e, EvaluationSeams& s)
{
    const std::uint32_t mode = s.policyMode();
    // A request from the user counts as Yes, and the short circuit then keeps the message from
    // being shown.
    const auto yes = [&](Message m) { return e.requestedByUser || button(s.show(m, values(s))) == btn::Yes; };
    switch (mode) {
    case 0: {
        bool agreed = e.requestedByUser;
        if (!agreed && s.askSetting(ask::EncryptDisk) != 0) {
            const std::uint32_t answer = s.show(Message::DriveConnected, values(s));
            if (ticked(answer))
                s.setAskSetting(ask::EncryptDisk, 0);
            // The box disables Yes, so a ticked answer is always No.
            agreed = button(answer) == btn::Yes && !ticked(answer);
        }
        if (agreed)
            afterChoice(e, s, s.chooseKind());
        return;
    }
    case 5:
        if (yes(Message::RequiredEither))
            afterChoice(e, s, s.chooseKind());
        return;
    case 3:
        if (yes(Message::RequiredFullDisk))
            afterChoice(e, s, kChooseFullDisk);
        return;
    case 4:
        // Asked even when the user chose to set the drive up: it says what set-up means.
        if (button(s.show(Message::RequiredFileMode, values(s))) == btn::Yes)
            afterChoice(e, s, kChooseFile);
        return;
    default:
        return;
    }
}

void notEncrypted(DriveEntry& e, EvaluationSeams& s)
{
    const TokenFacts t = s.token();
    if (!t.exists)
        return;
    if (t.loggedIn) {
        offerEncryption(e, s);
        return;
    }
    bool offerLogin = false;
    if (e.requestedByUser) {
        // A user's request on a token that is not set up goes to the enterprise client when there
        // is one, and to the login otherwise.
        if (t.setUp || !s.isEnterpriseClient())
            offerLogin = true;
        else
            s.bringEnterpriseClientForward();
    } else if (t.setUp) {
        const std::uint32_t mode = s.policyMode();
        // Only mode 0 honours the stored refusal. Answering Never under mode 3, 4 or 5 stores 0
        // too, yet the next evaluation under that mode asks again.
        if ((mode == 0 && s.askSetting(ask::NeverEncryptDisk) != 0) || mode == 3 || mode == 4 || mode == 5) {
            const std::uint32_t answer = button(s.show(Message::LoginToEncryptAsk, values(s)));
            if (answer == btn::Yes)
                offerLogin = true;
            else if (answer == btn::Never)
                s.setAskSetting(ask::NeverEncryptDisk, 0);
        }
    }
    // Cleared first so that an earlier mark does not outlive a declined or failed login. The main
    // button is posted only for a set-up the user asked for.
    e.loginRequested = false;
    if (offerLogin && s.login()) {
        e.loginRequested = true;
        if (e.requestedByUser)
            s.postMainButton();
    }
}

void passwordRequired(DriveEntry& e, EvaluationSeams& s)
{
    const TokenFacts t = s.token();
    if (!e.requestedByUser && t.exists && t.setUp && !t.loggedIn) {
        // Without the policy bit the password is not offered here: the state moves to
        // LoginRequired, which EvaluateDrive also answers with loginOffer.
        if ((s.policyWord() & kPolicyRoamUnlock) == 0) {
            e.state = state::LoginRequired;
            loginOffer(e, s);
            return;
        }
        if (s.askSetting(ask::LoginRoam) != 0) {
            const std::uint32_t answer = s.show(Message::ProtectedByPasswordAndKey, values(s));
            if (ticked(answer))
                s.setAskSetting(ask::LoginRoam, 0);
            if (button(answer) == btn::Yes && !ticked(answer)) {
                // Choosing the login ends this evaluation even if the login fails. Declining the
                // question, or having silenced it, leads on to the password dialog below.
                e.loginRequested = s.login();
                return;
            }
        }
    }
    if (s.unlockWithPassword()) {
        // The mark has to be in place before the new evaluation, because passwordStandsIn in the
        // key lookup reads it to turn a missing key into success.
        e.unlockedByPassword = true;
        s.evaluateAgain();
    }
}

void encrypted(DriveEntry& e, EvaluationSeams& s)
{
    bool available = false;
    bool roamCheck = false;
    // A kind without a case, such as FullDiskConverting, leaves both flags false, so the drive is
    // not announced as available. A container that fails to mount ends the same way.
    switch (e.kind) {
    case DriveKind::FullDiskPaused:
        s.resumeOrDecrypt(e.decrypting ? Message::ResumeConversion : Message::EncryptionPaused);
        return;
    case DriveKind::FileMode:
        if (!s.encryptionFolderReady()) {
            s.show(Message::SecureDirProblem, values(s));
            e.state = state::SecureDirProblem;
            return;
        }
        available = roamCheck = true;
        break;
    case DriveKind::FullDiskEncrypted:
        available = true;
        break;
    case DriveKind::Container:
        available = roamCheck = s.mountContainer();
        break;
    default:
        break;
    }
    const std::uint32_t needed = keystate::HasRoamPassword | keystate::KeyAvailable;
    // Both bits must be set: the drive carries a reader password and its key was found. A drive
    // opened by its password alone lacks KeyAvailable and is passed over.
    if (roamCheck && (e.keyState & needed) == needed && s.readerOutOfDate())
        s.configureRoam();
    if (available)
        s.driveAvailable();
}

} // namespace

void EvaluateDrive(DriveEntry& e, EvaluationSeams& s)
{
    if (!e.present)
        return;
    switch (e.state) {
    case state::Encrypted:
        if (e.kind == DriveKind::FullDiskConverting)
            s.startConversionTimer();
        encrypted(e, s);
        break;
    case state::NotEncrypted:
        notEncrypted(e, s);
        break;
    // No stored setting guards this message, nor those for KeyNotAvailable and NoFileSystem, so
    // they appear at each evaluation in that state.
    case state::InfoCorrupt:
        s.show(Message::KeyInfoCorrupt, values(s));
        break;
    case state::Unreadable:
        silenceableNotice(s, ask::UnableToRead, Message::UnableToRead);
        break;
    case state::Blocked:
    case state::ReadOnly:
    case state::ReadOnlyEncrypted:
        // Told once per change of state, not at every evaluation.
        if (e.changed) {
            if (e.state == state::Blocked)
                silenceableNotice(s, ask::BlockDisk, Message::Blocked);
            else
                silenceableNotice(s, ask::ReadOnlyDisk, Message::ReadOnly);
            e.changed = false;
        }
        break;
    case state::KeyNotAvailable:
        s.show(Message::KeyNotAvailable, values(s));
        break;
    case state::NoFileSystem:
        s.show(Message::NoFileSystem, values(s));
        break;
    case state::FileSystemNotSupported:
        silenceableNotice(s, ask::FsNotSupported, Message::FileSystemNotSupported);
        break;
    case state::LoginRequired:
        loginOffer(e, s);
        break;
    case state::MultiplePartitions:
        if (e.changed) {
            if (!s.diskAlreadyTold())
                s.show(Message::VolumesOnOneDisk, values(s));
            e.changed = false;
        }
        break;
    case state::PasswordRequired:
        passwordRequired(e, s);
        break;
    case state::DeviceNotSupported:
        silenceableNotice(s, ask::DevNotSupported, Message::DriveNotSupported);
        break;
    case state::FullDiskUnsupported:
        silenceableNotice(s, ask::DevNotSupportedGpt, Message::DriveNotSupported);
        break;
    default:
        break;
    }
}

std::uint32_t DirtyVolumeFlag(std::u16string_view fileSystem, std::span<const std::uint8_t, 512> bootSector)
{
    std::uint32_t offset = 0, flag = 0;
    if (!GetFatDirtyFlagInfo(fileSystem, offset, flag) || offset >= bootSector.size())
        return 0;
    // Either of the two low bits counts as dirty. On FAT32 a byte of 0x01 at offset 65 returns
    // 0x20000; NTFS has no dirty-flag entry and has already returned 0.
    return (bootSector[offset] & 0x03) != 0 ? flag : 0;
}

} // namespace zxp::rdd
