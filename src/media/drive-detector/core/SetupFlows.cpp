/*
 * Runs the set-up, conversion, pausing, decryption and removal of a drive's encryption as ordered
 * calls on SetupSeams. The drive's block carries the flags: a flow changes them in the entry first
 * and then writes the block, and a step that fails later is answered by a second write.
 * SetUpDriveEncryption branches into a full-disk path, which only starts a conversion, and a
 * file-mode path, which finishes in one go. A running conversion is followed by the progress
 * timer, and its end comes back through ConversionEnded, which decides by the entry's kind and
 * `decrypting`.
 */
#include "media/drive-detector/core/SetupFlows.h"

#include "base/ByteOrder.h"
#include "base/codes/DetectorCodes.h"
#include "media/drive-detector/core/DetectorTexts.h"
#include "media/drive-detector/core/DiagnosticLog.h"
#include "media/drive-detector/core/MediaPolicy.h"
#include "platform/SecureBuffer.h"
#include "platform/text/WideFormat.h"

namespace zxp::rdd {

namespace ff = folderfilter;
namespace code = codes::detector;

namespace {

// The flags are the block's first four bytes, lowest byte first: 01 00 00 20 reads as 0x20000001.
std::uint32_t flags(const DriveEntry& e)
{
    return loadLe32(e.block.data());
}

// Changes the entry's copy only; the drive learns of the new flags with the next writeBlock.
void setFlags(DriveEntry& e, std::uint32_t value)
{
    storeLe32(e.block.data(), value);
}

std::uint32_t disk(const DriveEntry& e)
{
    return static_cast<std::uint32_t>(e.diskNumber);
}

std::uint32_t writeBlock(DriveEntry& e, SetupSeams& s)
{
    return s.drive->writeBlock(e.letter, disk(e), e.block);
}

// Bits above 15 of the answer are dropped so that it compares directly with the btn and pausebtn
// values: 0x0001040F becomes 0x040F, which is 1039, pausebtn::Resume.
std::uint32_t button(std::uint32_t answer)
{
    return answer & 0xFFFF;
}

std::uint32_t askUser(Message m, const DriveEntry& e, SetupSeams& s, const MessageValues& v = {})
{
    return button(s.deploy->showMessage(m, e, v));
}

void report(std::uint32_t text, std::uint32_t status, const DriveEntry& e, SetupSeams& s)
{
    s.report(flowHeading(text, e), status, e);
}

// The variant of the installation's drive blocks, carried in bits 8-15 of a file-mode block.
std::uint32_t blockVariant()
{
    // Takes the leading decimal digits of the text and stops at the first other character; a text
    // that starts with none gives 0.
    std::uint32_t value = 0;
    for (const char16_t c : detectorText(361)) {
        if (c < u'0' || c > u'9')
            break;
        value = value * 10 + (c - u'0');
    }
    // Keeps the value within one byte, so that shifted left by 8 it cannot reach the flags above
    // bit 15: a text of "300" gives 44.
    return value & 0xFF;
}

// Left-over counters and poll codes would otherwise show up in the new conversion and in the
// heading ConversionEnded builds from them.
void resetProgress(DriveEntry& e)
{
    e.progressDone = e.progressTotal = 0;
    e.pollStatus = e.pollDetail = 0;
    e.speedText.clear();
}

// Called only after the service has accepted the work. `decrypting` has to be right here, because
// ConversionEnded and PauseConversion later tell the direction from it alone.
void converting(DriveEntry& e, bool decrypting, SetupSeams& s)
{
    resetProgress(e);
    e.kind = DriveKind::FullDiskConverting;
    e.decrypting = decrypting;
    s.startProgressTimer();
}

// Goes on in the direction the entry already records. Only resumeDisk's answer decides: on failure
// the entry's kind stays as it was and the timer is not started.
bool resume(DriveEntry& e, SetupSeams& s)
{
    (void)s.drive->reauthRemovable(disk(e));
    if (const std::uint32_t r = s.resumeDisk(disk(e)); r != 0) {
        report(flowtext::ResumeFailed, r, e, s);
        return false;
    }
    converting(e, e.decrypting, s);
    return true;
}

} // namespace

std::u16string flowHeading(std::uint32_t text, const DriveEntry& e)
{
    return fillText(detectorText(text), {std::u16string(1, static_cast<char16_t>(e.letter)), e.label});
}

// True means a file-mode drive is ready, but for full disk only that the conversion has started.
// Once a block was built, driveChanged runs even after a failure or a cancelled password, and the
// drive is shown in either case.
bool SetUpDriveEncryption(DriveEntry& e, bool fullDisk, std::uint32_t dirtyFlag, SetupSeams& s)
{
    std::uint8_t slot = 0;
    if (s.chooseKey(slot) != 0)
        return false;
    // Full disk is confirmed before the block is built, so any answer but Yes leaves entry and
    // drive as they were.
    if (fullDisk && askUser(Message::EncryptionWillStart, e, s) != btn::Yes)
        return false;
    bool done = false;
    DriveBlock block{};
    if (const std::uint32_t r = s.buildBlock(fullDisk, slot, block); r != 0) {
        report(flowtext::BlockNotBuilt, r, e, s);
    } else {
        e.block = block;
        // The entry now holds its own copy, which the flows go on changing and writing, so the
        // local one is wiped at once.
        secureWipe(block.data(), block.size());
        if (fullDisk) {
            done = SetupFullDiskEncryption(e, dirtyFlag, s);
        } else {
            std::array<std::uint8_t, 20> digest{};
            std::uint8_t limit = 0;
            bool withReader = false;
            bool go = true;
            if (s.readerAllowed() && askUser(Message::OfferPortableReader, e, s) == btn::Yes) {
                // Only 1 carries on with a reader; 2 and -1 both end the set-up. Declining the
                // offer itself is different: `go` stays true and the drive is set up without a
                // reader.
                const int chosen = s.choosePassword(e, s.policyAttemptLimit(), digest, limit);
                withReader = chosen == 1;
                // Cancel gives up the whole set-up before anything reaches the drive.
                go = withReader;
            }
            if (go)
                done = SetupFileEncryption(e, withReader ? &digest : nullptr, limit, s);
            // SetupFileEncryption got a pointer to this digest and has returned by now, so the
            // wipe comes after its last use and covers the cancelled path too.
            secureWipe(digest.data(), digest.size());
        }
        s.driveChanged(e);
    }
    s.showDrive(e.letter);
    return done;
}

// The block goes to the drive before the service is asked to encrypt, so a refusal has to be
// undone by writing it again with BLOCK_REMOVE. The results of dismounting and reauthentication do
// not stop the flow; the block write and the start of the encryption do.
bool SetupFullDiskEncryption(DriveEntry& e, std::uint32_t dirtyFlag, SetupSeams& s)
{
    setFlags(e, flags(e) | dirtyFlag | kFullDiskSetUpFlags);
    DiagPrintf(u"ZXPRDD_SetupFullDiskEncryption:Calling ZXKFS_WriteRemovableDriveBlock (Flags %08X)", flags(e));
    bool done = false;
    if (const std::uint32_t r = writeBlock(e, s); r != 0) {
        report(flowtext::BlockNotWritten, r, e, s);
    } else {
        DiagPrint(u"ZXPRDD_SetupFullDiskEncryption: ZXKFS_WriteRemovableDriveBlock Success");
        (void)s.dismountVolume(e);
        DiagPrint(u"ZXPRDD_SetupFullDiskEncryption: ReauthRemovable Before Starting Encryption");
        (void)s.drive->reauthRemovable(disk(e));
        DiagPrint(u"ZXPRDD_SetupFullDiskEncryption: Calling ZXPService_StartFullDiskEncrypt");
        if (const std::uint32_t started = s.encryptDisk(disk(e)); started != 0) {
            DiagPrint(u"ZXPRDD_SetupFullDiskEncryption: Failed ZXPService_StartFullDiskEncrypt, Removing Drive Block");
            setFlags(e, flags(e) | ff::BLOCK_REMOVE);
            (void)writeBlock(e, s);
            report(flowtext::EncryptionNotStarted, started, e, s);
        } else {
            DiagPrint(u"ZXPRDD_SetupFullDiskEncryption: ZXPService_StartFullDiskEncrypt Success");
            converting(e, false, s);
            // Set while the conversion still runs: PauseConversion acts only on an entry with this
            // state and kind FullDiskConverting.
            e.state = state::Encrypted;
            done = true;
        }
    }
    DiagPrintf(u"ZXPRDD_SetupFullDiskEncryption: Returning %s", done ? u"True" : u"False");
    return done;
}

// Checks that need no change to the drive come first, then the block, the optional reader and last
// the encryption folder. Up to the block write a failure simply returns; after it, failures go
// through `done` so that the block is taken back at the end.
bool SetupFileEncryption(DriveEntry& e, const std::array<std::uint8_t, 20>* digest, std::uint8_t attemptLimit,
                         SetupSeams& s)
{
    DiagPrint(u"ZXPRDD_SetupFileEncryption: Started");
    // The number of entries the space check has to allow for: 2, or 3 when the root is not
    // writable.
    unsigned entries = 2;
    if (!e.rootWritable) {
        DiagPrint(u"ZXPRDD_SetupFileEncryption: RootWriteAccess not set");
        entries = 3;
    }
    DiagPrint(u"ZXPRDD_SetupFileEncryption: File Encryption Selected");
    const std::filesystem::path root = s.root(e.letter);
    if (root.empty()) {
        s.deploy->showError(roamtext::FolderNotFound, code::VolumeNotOpen, e);
        return false;
    }
    if (!SufficientDiskSpaceForFileMode(e, root, *s.deploy, digest != nullptr, entries)) {
        DiagPrint(u"ZXPRDD_SetupFileEncryption: Failed to find sufficient disk space");
        return false;
    }
    // A variant of 2 adds 0x200. It is ORed in, so bits 8-15 of the built block must be clear for
    // the variant to read back unchanged.
    setFlags(e, flags(e) | (blockVariant() << 8) | ff::BLOCK_FILE_MODE);
    if (const std::uint32_t r = writeBlock(e, s); r != 0) {
        report(flowtext::BlockNotWritten, r, e, s);
        DiagPrint(u"ZXPRDD_SetupFileEncryption: Failed to create file encryption block");
        return false;
    }
    bool done = true;
    if (digest != nullptr) {
        DiagPrint(u"ZXPRDD_SetupFileEncryption: Enabling ZxpRoam");
        done = SetupZentroxRoam(e, root, PasswordDigest20(digest->data(), 20), attemptLimit, roamtext::Enabling,
                                *s.deploy);
    }
    // A reader that could not be set up skips the folder and falls through to the removal of the
    // block.
    if (done) {
        DiagPrint(u"ZXPRDD_SetupFileEncryption: Create Folder");
        if (const std::uint32_t r = ZXPRDD_CreateDriveEncryptionFolder(root); r != 0) {
            DiagPrint(u"ZXPRDD_SetupFileEncryption: Failed to create encryption folder");
            report(flowtext::FolderNotCreated, r, e, s);
            done = false;
        } else {
            DiagPrint(u"ZXPRDD_SetupFileEncryption: Create Folder - Success");
            e.kind = DriveKind::FileMode;
            e.state = state::Encrypted;
            // The drive is usable at once: its decrypted view goes over the root before the
            // notice says so.
            s.openView(e);
            (void)askUser(Message::EncryptionSetUp, e, s);
            s.availableBalloon(e);
        }
    }
    // Reached with `done` false when the reader or the folder failed, both after the block was
    // written; without this second write the drive would still carry a file-mode block.
    if (!done) {
        DiagPrint(u"ZXPRDD_SetupFileEncryption: Removing drive block");
        setFlags(e, flags(e) | ff::BLOCK_REMOVE);
        (void)writeBlock(e, s);
    }
    DiagPrintf(u"ZXPRDD_SetupFileEncryption: Returning %s", done ? u"True" : u"False");
    DiagPrint(u"");
    return done;
}

// The drive is shown only when the conversion really got going; each refusal has had its own
// message or report by then.
void ResumeOrDecrypt(DriveEntry& e, bool decrypt, SetupSeams& s)
{
    if (!s.diskTakesFullDisk(e)) {
        (void)askUser(Message::DriveNotSupported, e, s);
        return;
    }
    if (s.writeProtected(e)) {
        (void)askUser(Message::WriteProtected, e, s);
        return;
    }
    if (decrypt) {
        // A decryption that did not start leaves the drive paused, as the error report says.
        if (!StartDecryption(e, s))
            return;
    } else if (!resume(e, s)) {
        return;
    }
    s.showDrive(e.letter);
}

// The access override is raised before the block is written and lowered on every path after that.
// Once the service accepts, the volume is dismounted, the entry goes over to converting and the
// timer follows it.
bool StartDecryption(DriveEntry& e, SetupSeams& s)
{
    // ResumeOrDecrypt has checked this already, but PauseConversion and DecryptDrive come here
    // without doing so.
    if (s.writeProtected(e)) {
        (void)askUser(Message::WriteProtected, e, s);
        return false;
    }
    bool started = false;
    setFlags(e, flags(e) | BLOCK_CONVERTING);
    (void)s.drive->setDiskAccessOverride(disk(e), true);
    if (const std::uint32_t r = writeBlock(e, s); r != 0) {
        // The mark is taken back and the block written once more while the override still holds;
        // after the next call it no longer does.
        setFlags(e, flags(e) & ~BLOCK_CONVERTING);
        (void)writeBlock(e, s);
        (void)s.drive->setDiskAccessOverride(disk(e), false);
        report(flowtext::DecryptBlockNotWritten, r, e, s);
        return false;
    }
    (void)s.drive->reauthRemovable(disk(e));
    const std::uint32_t r = s.decryptDisk(disk(e));
    (void)s.drive->setDiskAccessOverride(disk(e), false);
    // The override is already down here, whichever way the service answered, so neither branch has
    // to do it.
    if (r != 0) {
        report(flowtext::DecryptionNotStarted, r, e, s);
    } else {
        (void)s.dismountVolume(e);
        converting(e, true, s);
        s.clearBalloon(e.letter);
        started = true;
    }
    s.driveChanged(e);
    return started;
}

// Full disk reached its end when the kind is FullDiskEncrypted, and `decrypting` then says which
// end; Interrupted means the conversion broke off. Other kinds only have their row shown again.
void ConversionEnded(DriveEntry& e, SetupSeams& s)
{
    if (e.kind == DriveKind::FullDiskEncrypted) {
        // Kept in a local because reclassify may rewrite the entry, and the message and balloon
        // below still depend on the direction.
        const bool decrypted = e.decrypting;
        if (decrypted) {
            e.kind = DriveKind::None;
            e.state = state::OpticalNotEncrypted;
            // A finished decryption has no more use for the block and marks it for removal; a
            // finished encryption keeps it and only loses the converting mark.
            setFlags(e, flags(e) | ff::BLOCK_REMOVE);
        } else {
            setFlags(e, flags(e) & ~BLOCK_CONVERTING);
        }
        if (const std::uint32_t r = writeBlock(e, s); r != 0) {
            report(flowtext::ConversionBlockNotWritten, r, e, s);
        } else {
            if (decrypted)
                (void)s.drive->reauthRemovable(disk(e));
            s.reclassify(e);
            s.driveChanged(e);
            MessageValues v;
            v.decrypting = decrypted;
            (void)askUser(Message::ConversionComplete, e, s, v);
            if (!decrypted)
                s.availableBalloon(e);
        }
    } else if (e.kind == DriveKind::Interrupted) {
        // An interrupted conversion becomes a paused one, a kind that DecryptDrive and
        // RemoveEncryption accept.
        e.kind = DriveKind::FullDiskPaused;
        const std::u16string heading = platform::formatWide(
            u"Encryption Interrupted\n\nPosition \t\t: %lld\nTotal\t\t: %lld\nStatus \t\t: %lld\nDetail \t\t: %lld",
            static_cast<long long>(e.progressDone), static_cast<long long>(e.progressTotal),
            static_cast<long long>(e.pollStatus), static_cast<long long>(e.pollDetail));
        s.report(heading, code::ProgressUnreadable, e);
    }
    s.rowChanged(e.letter);
}

void PauseConversion(DriveEntry& e, SetupSeams& s)
{
    if (e.state != state::Encrypted || e.kind != DriveKind::FullDiskConverting)
        return;
    e.kind = DriveKind::FullDiskPaused;
    if (const std::uint32_t r = s.pauseDisk(disk(e)); r != 0)
        report(flowtext::PauseFailed, r, e, s);
    const std::uint32_t answer = askUser(e.decrypting ? Message::DecryptionPaused : Message::EncryptionPaused, e, s);
    // Decrypt counts only while encrypting; during a decryption that answer, like any other except
    // Resume, leaves the drive paused.
    if (answer == pausebtn::Decrypt && !e.decrypting) {
        (void)StartDecryption(e, s);
        return;
    }
    if (answer == pausebtn::Resume)
        (void)resume(e, s);
}

// Each condition is met before the next is looked at: a disk the service takes, a logged-in token,
// the drive's key, and the user's Yes to the warning. Nothing is written to the drive until
// StartDecryption.
void DecryptDrive(DriveEntry& e, SetupSeams& s)
{
    if (e.kind == DriveKind::FileMode)
        return;
    if (!s.diskTakesFullDisk(e)) {
        (void)askUser(Message::DriveNotSupported, e, s);
        return;
    }
    const TokenFacts t = s.token();
    // Login is offered only for a token that is present but not logged in. Without a token, or
    // after a No or a failed login, the flow ends with the LoginToDecrypt message.
    bool loggedIn = t.exists && t.loggedIn;
    if ((e.kind == DriveKind::FullDiskEncrypted || e.kind == DriveKind::FullDiskPaused) && t.exists && !t.loggedIn &&
        askUser(Message::LoginToDecryptAsk, e, s) == btn::Yes)
        loggedIn = s.login();
    if (!loggedIn) {
        (void)askUser(Message::LoginToDecrypt, e, s);
        return;
    }
    if (s.drive->lookUpDriveKey(e) != 0) {
        (void)askUser(Message::KeyNotAvailable, e, s);
        e.state = state::KeyNotAvailable;
        return;
    }
    if (askUser(Message::DecryptWarning, e, s) == btn::Yes)
        (void)StartDecryption(e, s);
}

// The two modes end differently: full disk gives up its block and leaves the data unreadable,
// while file mode takes its stored tree back out and keeps the files.
void RemoveEncryption(DriveEntry& e, SetupSeams& s)
{
    if (e.kind == DriveKind::FullDiskEncrypted || e.kind == DriveKind::FullDiskPaused) {
        // Erases the drive: No is the default answer.
        if (askUser(Message::RemoveFullDisk, e, s) != btn::Yes || !DiscardFullDiskBlock(e, *s.drive))
            return;
        e.state = state::OpticalNotEncrypted;
        s.driveChanged(e);
        // What is left is ciphertext without a key: the volume is usable again only once formatted.
        if (s.confirmFormat(e)) {
            // The entry's label is passed on, so the formatted volume is asked to keep its name. A
            // failed format is reported, and the drive is classified again all the same.
            if (const std::uint32_t r = s.formatVolume(e, e.label); r != 0)
                report(flowtext::FormatFailed, r, e, s);
        }
        s.reclassify(e);
        s.rowChanged(e.letter);
        return;
    }
    if (e.kind != DriveKind::FileMode)
        return;
    if (askUser(Message::RemoveFileEncryption, e, s) != btn::Yes)
        return;
    s.clearBalloon(e.letter);
    // The stored tree lies under the decrypted view: the view goes first, and it cannot while a
    // file in it is open.
    std::uint32_t r = s.closeView(e);
    // A plain drive keeps no portable reader: its password, its files and their autorun list go
    // first (a reader that cannot be removed has said so, and the encryption goes all the same).
    if (r == 0 && (e.keyState & keystate::HasRoamPassword) != 0 && s.deploy != nullptr)
        (void)RemoveRoam(e, s.root(e.letter), *s.deploy);
    // `r` carries the first failure along: the tree is touched only when the view closed, and the
    // outcome below is chosen from this one value.
    if (r == 0)
        r = RemoveFileEncryption(e, s.root(e.letter), *s.drive, s.removal);
    // With a file still open the drive stays encrypted, so its decrypted view is put back and the
    // user is asked to deal with the files.
    if (r == code::FileInUse)
        s.openView(e);
    if (r == 0) {
        s.driveChanged(e);
        e.state = state::OpticalNotEncrypted;
        e.kind = DriveKind::None;
        (void)askUser(Message::EncryptionRemoved, e, s);
    } else if (r == code::FileInUse) {
        (void)askUser(Message::FilesOpen, e, s);
    } else {
        s.driveChanged(e);
        e.state = state::EncryptFailed;
        report(flowtext::RemoveFailed, r, e, s);
    }
    s.rowChanged(e.letter);
}

} // namespace zxp::rdd
