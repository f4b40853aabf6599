/*
 * Carries out the queued work on drives: a handler takes a copy of the drive's entry from the
 * table, sends it through one of the core's flows, stores it again and has its row redrawn. The
 * flows reach dialogs, driver, file system and token through function objects that are bound here,
 * some once at construction and some anew for each drive. Handlers run on the worker's thread, so
 * what belongs to the window is handed over to its thread, either waiting for an answer or queued
 * without waiting. install() has to be called before any of this work is taken up.
 */
#include "media/drive-detector/program/DriveWork.h"

#include <QMetaObject>

#include <algorithm>
#include <cerrno>
#include <set>

#include <unistd.h>

#include "base/ByteOrder.h"
#include "base/codes/DetectorCodes.h"
#include "clients/folderfilter/DrivePasswords.h"
#include "clients/folderfilter/OverlayClient.h"
#include "clients/folderfilter/OverlayProtocol.h"
#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/ZxpFEApi.h"
#include "media/drive-detector/core/DetectorSettings.h"
#include "media/drive-detector/core/DetectorTexts.h"
#include "media/drive-detector/core/DiagnosticLog.h"
#include "media/drive-detector/core/DriveBlockBuilder.h"
#include "media/drive-detector/core/DriveEvaluation.h"
#include "media/drive-detector/core/MediaPolicy.h"
#include "media/drive-detector/core/RemovableService.h"
#include "media/drive-detector/core/RoamConfigure.h"
#include "media/drive-detector/core/RoamPasswords.h"
#include "media/drive-detector/core/ServiceSession.h"
#include "media/drive-detector/core/SetupFlows.h"
#include "media/drive-detector/windows/MainWindow.h"
#include "media/drive-detector/windows/PasswordDialogs.h"
#include "platform/ipc/MessageBus.h"
#include "platform/volume/VolumeMap.h"
#include "ui/QtText.h"
#include "ui/resources/Satellite.h"

namespace zxp::rdd {

namespace code = codes::detector;
namespace ff = folderfilter;

namespace {

// Id of the string used as the window title when looking for a running client.
constexpr std::uint32_t kEnterpriseClientTitle = 21;
// The drive password dialog's caption ("Enter Password") and prompt (the drive's letter in it).
constexpr std::uint32_t kEnterPasswordCaption = 329;
constexpr std::uint32_t kEnterPasswordPrompt = 328;

// If the query itself fails, the default facts are returned. If it succeeds, `exists` is set even
// when nobody is logged in, so `exists` and `loggedIn` have to be read separately.
TokenFacts tokenFacts()
{
    TokenFacts t;
    std::uint32_t serial = 0;
    bool found = false;
    if (!FindLoggedInToken(serial, found))
        return t;
    t.exists = true;
    t.loggedIn = found;
    t.setUp = Zxp_IsTokenSetup(serial) == 0;
    return t;
}

// 0 stands for "nobody logged in" and also for a failed query, so callers cannot tell the two
// apart.
std::uint32_t loggedInSerial()
{
    std::uint32_t serial = 0;
    bool found = false;
    return FindLoggedInToken(serial, found) && found ? serial : 0;
}

// The boot sector of the disk's volume: sector 0 itself on a medium without a partition table,
// else the first sector of the first partition the table lists.
bool volumeBootSector(int fd, std::array<std::uint8_t, 512>& sector)
{
    // A short read counts as a failure, since the checks below look at the last two bytes of the
    // sector.
    if (::pread(fd, sector.data(), sector.size(), 0) != static_cast<ssize_t>(sector.size()))
        return false;
    // Both values are x86 jump instructions, with which a boot sector starts. They are tested
    // first because a boot sector also ends in 55 AA, so the signature alone cannot tell it from a
    // partition table.
    const bool bootSector = sector[0] == 0xEB || sector[0] == 0xE9;
    if (bootSector || sector[510] != 0x55 || sector[511] != 0xAA)
        return true;
    // The table starts at byte 446, and the first sector of a partition stands 8 bytes into its
    // entry. Kept in 64 bits so that the multiplication by 512 below cannot overflow: sector 2048
    // gives byte offset 1,048,576, but a large 32-bit sector number would not fit.
    const std::uint64_t first = loadLe32(sector.data() + 446 + 8);
    // An unused first entry: going on would read sector 0 again and pass the partition table off
    // as a boot sector.
    if (first == 0)
        return false;
    return ::pread(fd, sector.data(), sector.size(), static_cast<off_t>(first * 512)) ==
           static_cast<ssize_t>(sector.size());
}

} // namespace

// Holds the seams and the little state the flows share. The closures keep `this`, and `setup`
// points at `drive` and `deploy`, so an Impl must stay where it was built; DriveWork keeps it
// behind a pointer for that. The window, the events and the drive source are only referenced and
// have to outlive it.
struct DriveWork::Impl
{
    DriveEvents& events;
    MainWindow& window;
    DriveInfoSource& drives;
    VolumeActions volumes;
    // A copy made at construction, so seams changed later in `events` do not arrive here.
    DriveSeams drive;
    DeploymentSeams deploy;
    SetupSeams setup;
    ConfigureSeams configure;
    // The one modeless progress window (the worker runs one item at a time).
    QPointer<ProgressWindow> progress;
    // Entries removed so far in the current removal. It restarts when a removal opens its window,
    // because setPosition takes an absolute position and not a step.
    int removed = 0;
    // Disks whose several volumes the user was told of (worker only).
    std::set<std::int64_t> toldDisks;

    Impl(DriveEvents& e, MainWindow& w, DriveInfoSource& d, VolumeActions v)
        : events(e), window(w), drives(d), volumes(std::move(v)), drive(e.seams().drive)
    {
        bindDeployment();
        bindSetup();
        bindConfigure();
    }

    MessageHost host() { return window.messageHost(); }

    // Empty when nothing is known of the letter, for instance because the drive has been pulled.
    // Callers have to expect that.
    std::filesystem::path rootOf(char letter)
    {
        const auto facts = drives.facts(letter);
        return facts ? facts->root : std::filesystem::path();
    }

    // Runs on the window's thread without waiting (rows, balloons, the window's own messages).
    void onWindow(std::function<void()> call)
    {
        // Queued even if the caller is already on the window's thread. The call runs after the
        // caller has moved on, so it must capture by value, or only things that live as long as
        // this object. Qt drops it if the window is destroyed first.
        QMetaObject::invokeMethod(&window, std::move(call), Qt::QueuedConnection);
    }

    void rowChanged(char letter)
    {
        if (events.calls().rowChanged)
            events.calls().rowChanged(letter);
    }

    std::uint32_t show(Message m, const DriveEntry& e, const MessageValues& v)
    {
        MessageValues values = v;
        // Whatever policy word the caller filled in is replaced by the one in force now, so a
        // message cannot show an outdated policy.
        values.policyWord = RemovableMediaPolicyWord();
        return static_cast<std::uint32_t>(showDriveMessage(host(), messageParams(m, e, values), e.letter));
    }

    // Waits until the window's thread has made the window, so callers can test `progress` directly
    // afterwards to learn whether it is there. That waiting is also why capturing the parameters
    // by reference works.
    void openProgress(char letter, std::u16string text, int range)
    {
        (void)runOnWindowThread([&] {
            auto* w = new ProgressWindow(letter, std::move(text), range, &window);
            // Closing destroys the window, after which the QPointers to it read null; nothing here
            // deletes it.
            w->setAttribute(Qt::WA_DeleteOnClose);
            (void)w->Create(true);
            progress = w;
        });
    }
    void stepProgress(int position)
    {
        // The queued call gets its own copy of the pointer, since closeProgress() may have cleared
        // the member by the time it runs. It is tested there because the window may be gone as
        // well.
        QPointer<ProgressWindow> w = progress;
        onWindow([w, position] {
            if (w)
                w->setPosition(position);
        });
    }
    void closeProgress()
    {
        QPointer<ProgressWindow> w = progress;
        // Cleared at once and not when the window really closes, so the next openProgress() starts
        // from null and a failure to open shows. The queued call closes the window through its own
        // copy.
        progress = nullptr;
        onWindow([w] {
            if (w)
                w->close();
        });
    }

    void bindDeployment()
    {
        // Starts from the defaults and replaces only what needs the window: messages and progress.
        deploy = defaultDeploymentSeams();
        deploy.showError = [this](std::uint32_t text, std::uint32_t status, const DriveEntry& e) {
            (void)showErrorMessage(host(), flowHeading(text, e), status, e.letter);
        };
        deploy.showMessage = [this](Message m, const DriveEntry& e, const MessageValues& v) { return show(m, e, v); };
        deploy.openProgress = [this](std::uint32_t text) {
            // This window belongs to no drive letter, hence 0. The range of 1000 matches the
            // per-mille values of setProgress, so 250 stands at a quarter.
            openProgress(0, detectorText(text), 1000);
            return progress != nullptr;
        };
        deploy.setProgress = [this](unsigned perMille) { stepProgress(static_cast<int>(perMille)); };
        deploy.closeProgress = [this] { closeProgress(); };
    }

    void bindSetup()
    {
        SetupSeams& s = setup;
        // Pointers to members, not copies, so the set-up flows work with the same driver and
        // deployment seams as the rest of this object.
        s.drive = &drive;
        s.deploy = &deploy;
        s.root = [this](char letter) { return rootOf(letter); };
        s.chooseKey = [this](std::uint8_t& slot) {
            // Both start values mean failure, so a dialog that never ran on the window's thread
            // ends as NotLoggedIn and not as slot 0.
            std::int32_t chosen = -1;
            std::uint32_t r = code::NotLoggedIn;
            const std::uint32_t serial = loggedInSerial();
            (void)runOnWindowThread(
                [&] { r = ZxpFEApi_ChooseEncryptionKey(ui::toHandle(&window), serial, &chosen, nullptr, nullptr); });
            // Written on failure too, where -1 becomes 255, so the caller must look at the result
            // before using the slot.
            slot = static_cast<std::uint8_t>(chosen);
            // An error of the dialog goes through unchanged. A success without a slot, 0 together
            // with -1, becomes KeyInfoUnreadable, so 0 is returned only with a usable slot.
            return r == 0 && chosen >= 0 ? 0u : (r != 0 ? r : code::KeyInfoUnreadable);
        };
        s.buildBlock = [](bool fullDisk, std::uint8_t slot, DriveBlock& block) {
            const std::uint32_t serial = loggedInSerial();
            return fullDisk ? BuildFullDiskBlock(serial, slot, block) : BuildFileModeBlock(serial, slot, block);
        };
        s.readerAllowed = [] { return !TestRemovableMediaPolicy(policy::NoPortableReader); };
        s.policyAttemptLimit = [] { return RoamAttemptLimit(); };
        s.choosePassword = [this](const DriveEntry& e, std::uint8_t policyMaximum, std::array<std::uint8_t, 20>& digest,
                                  std::uint8_t& limit) {
            // No limit has been chosen yet at set-up, so the policy's maximum is also the starting
            // value; configureRoam() passes the limit it was given instead.
            ChoosePasswordParams p = chooserParams(policyMaximum, policyMaximum);
            p.caption = detectorText(flowtext::RoamCaption);
            p.heading = flowHeading(231, e);
            return chooseRoamPassword(host(), e.letter, p, digest, limit);
        };
        s.report = [this](const std::u16string& heading, std::uint32_t status, const DriveEntry& e) {
            (void)showErrorMessage(host(), heading, status, e.letter);
        };
        s.encryptDisk = EncryptRemovableDisk;
        s.decryptDisk = DecryptRemovableDisk;
        s.pauseDisk = PauseEncryption;
        s.resumeDisk = ResumeEncryption;
        s.diskTakesFullDisk = [this](const DriveEntry& e) {
            // Only the driver host converts, so only a disk it serves (by the volume map's numbers)
            // can take full-disk encryption, and then unless the host says it cannot.
            const auto disk = static_cast<std::uint32_t>(e.diskNumber);
            // The sign is tested before the converted number is used: a disk number of -1 would
            // turn into 4,294,967,295. The driver is asked last, and only about a disk it serves.
            return e.diskNumber >= 0 && platform::hostServesDisk(disk) &&
                   drive.queryRemovableDisk(disk).result != kDiskNotTakeable;
        };
        s.writeProtected = [this](const DriveEntry& e) {
            const auto root = rootOf(e.letter);
            // Only the code WriteProtected counts. A drive without a root, or one that fails the
            // test for another reason, is reported as not write-protected.
            return !root.empty() && TestWritable(root) == code::WriteProtected;
        };
        s.dismountVolume = [this](const DriveEntry& e) {
            const auto root = rootOf(e.letter);
            std::string error;
            // Without a root there is nothing to dismount, which counts as done.
            if (root.empty() || volumes.dismount(root, error))
                return 0u;
            // The reason goes to the diagnostic log only; the flow just gets VolumeNotOpen.
            DiagPrintf(u"DismountVolume: %s", QString::fromStdString(error).toStdU16String().c_str());
            return code::VolumeNotOpen;
        };
        s.openView = [](const DriveEntry& e) { (void)ff::openTokenDriveView(static_cast<std::uint8_t>(e.letter)); };
        s.closeView = [this](const DriveEntry& e) {
            const auto root = rootOf(e.letter);
            const int r = ff::overlay::overlayRequest(ff::overlay::OVERLAY_CLOSE_DRIVE, root.string(), {}, false);
            // Only EBUSY holds the flow up. Other results, errors among them, let it go on.
            return r == EBUSY ? code::FileInUse : 0u;
        };
        s.driveChanged = [this](const DriveEntry& e) { rowChanged(e.letter); };
        s.startProgressTimer = [this] {
            onWindow([this] {
                if (events.calls().progressTimer)
                    events.calls().progressTimer(true);
            });
        };
        s.showDrive = [this](char letter) {
            onWindow([this, letter] {
                window.postMessage(RDD_MSG_SHOW);
                window.selectDrive(letter);
                window.postMessage(RDD_MSG_REFRESH_DETAILS);
            });
        };
        s.availableBalloon = [this](const DriveEntry& e) {
            // The entry is captured by value, because the flow goes on changing its own one, which
            // may be gone when the balloon is shown.
            onWindow([this, e] { window.balloons().driveAvailable(e); });
        };
        s.clearBalloon = [this](char letter) {
            if (events.calls().clearBalloon)
                events.calls().clearBalloon(letter);
        };
        s.token = tokenFacts;
        s.login = [this] { return login(); };
        s.reclassify = [this](DriveEntry& e) {
            // If the volume's facts are no longer to be had, the identity already in the entry is
            // kept; the classification runs in both cases.
            if (const auto facts = drives.facts(e.letter))
                (void)IdentifyVolume(e, *facts);
            (void)ClassifyDrive(e, drive, drives, RemovableMediaPolicyWord());
        };
        s.removal.open = [this](std::uint64_t steps, char letter) {
            // Has to happen before the first step, or the bar would go on from where the previous
            // removal stopped.
            removed = 0;
            // The window's range is an int, so a larger count is capped: 5,000,000,000 becomes
            // 2,147,483,647.
            openProgress(letter, {}, static_cast<int>(std::min<std::uint64_t>(steps, 0x7FFFFFFF)));
            return progress != nullptr;
        };
        s.removal.step = [this] { stepProgress(++removed); };
        s.removal.close = [this] { closeProgress(); };
        s.confirmFormat = [this](const DriveEntry& e) {
            // Takes the parameters of the RemoveFullDisk message and replaces heading and
            // question. Only Yes lets the format go ahead, so any other answer counts as a no.
            MessageParams p = messageParams(Message::RemoveFullDisk, e);
            p.heading = flowHeading(flowtext::FormatHeading, e);
            p.body = detectorText(flowtext::FormatQuestion);
            return static_cast<std::uint32_t>(showDriveMessage(host(), p, e.letter)) == btn::Yes;
        };
        s.formatVolume = [this](const DriveEntry& e, const std::u16string& label) {
            std::string error;
            if (volumes.format(rootOf(e.letter), label, error))
                return 0u;
            DiagPrintf(u"FormatVolume: %s", QString::fromStdString(error).toStdU16String().c_str());
            return code::VolumeNotOpen;
        };
        s.rowChanged = [this](char letter) { rowChanged(letter); };
    }

    // Prepares the password dialog for set-up and for later changes. `limit` is the value the
    // dialog starts with, `policyMaximum` the bound the policy sets.
    ChoosePasswordParams chooserParams(std::uint8_t policyMaximum, std::uint8_t limit)
    {
        ChoosePasswordParams p;
        p.policyMaximum = policyMaximum;
        p.limit = limit;
        std::uint32_t flags = 0, strength = 0;
        // A failed query and a policy without flags are treated alike: `p.policy` stays at its
        // defaults and the dialog gets no scoring functions.
        if (ZxpFEApi_GetTargetPassphraseScore(loggedInSerial(), &flags, &strength) == 0 && flags != 0) {
            p.policy.flags = flags;
            p.policy.strength = strength;
            // The dialog calls these functions after this method has returned, so they carry
            // copies of `flags` and `strength`; references to the locals would dangle.
            p.policy.score = [flags, strength](const std::u16string& password, std::uint32_t& met) {
                return ZxpFEApi_CalculatePassphraseScore(password.c_str(), flags, strength, &met);
            };
            p.policy.scoreText = [flags, strength] {
                // Zeroed first, so a call that writes nothing yields an empty text and not
                // leftovers of the stack.
                char16_t text[256]{};
                ZxpFEApi_GetPassphraseScoreText(flags, strength, text, 255);
                return std::u16string(text);
            };
            p.policy.hint = [flags, strength](std::uint32_t met) {
                char16_t text[400]{};
                ZxpFEApi_GetPassphrasePolicyHintText(met, flags, strength, text, 400);
                return std::u16string(text);
            };
        }
        return p;
    }

    bool login()
    {
        // Starts as a failure, so a login dialog that could not be run on the window's thread does
        // not count as a login.
        std::uint32_t r = 1;
        (void)runOnWindowThread([&] { r = ZxpFEApi_Login(ui::toHandle(&window), 0, nullptr); });
        return r == 0;
    }

    void bindConfigure()
    {
        // Only the part that is the same for all drives is bound here. The dialog and the
        // classification need a certain drive and are filled in by configureRoam().
        configure.loggedIn = [] { return loggedInSerial() != 0; };
        configure.policyAttemptLimit = [] { return RoamAttemptLimit(); };
        configure.passwordState = [](char letter, bool sub, std::uint8_t& limit, std::uint8_t& left) {
            return QueryRoamPasswordState(letter, sub, limit, left);
        };
        // A placeholder that does nothing; configureRoam() replaces it in its own copy.
        configure.classify = [] {};
    }

    // ---- the arrival decision ----

    EvaluationSeams evaluationSeams(DriveEntry& e)
    {
        // Many of the closures below hold a reference to `e`, so the result must not be kept
        // beyond the entry. evaluate() makes and uses both within one call.
        EvaluationSeams s;
        // Worked out once and copied into both functions, so the answer is stored under the name
        // it was asked for, even if the evaluation changes the entry in between.
        const std::u16string name = AskDriveName(e.label, e.vendor, e.product, e.serial);
        s.askSetting = [name](std::u16string_view value) { return GetAskSetting(value, name); };
        s.setAskSetting = [name](std::u16string_view value, std::uint32_t setting) {
            (void)SetAskSetting(value, setting, name);
        };
        s.show = [this, &e](Message m, const MessageValues& v) { return show(m, e, v); };
        s.policyMode = [] { return policyMode(RemovableMediaPolicyWord()); };
        s.policyWord = [] { return RemovableMediaPolicyWord(); };
        s.token = tokenFacts;
        s.isEnterpriseClient = [] { return ZxpFEApi_IsEnterpriseClient() != FALSE; };
        s.bringEnterpriseClientForward = [] {
            const auto title = detectorResources().findString(kEnterpriseClientTitle);
            // Only the client's own start can bring it forward on this desktop; a running one is
            // told to show itself the way a second start of it would.
            if (title && !title->empty())
                if (const win::HWND client = win::FindWindowW(nullptr, title->c_str())) {
                    (void)win::PostMessageW(client, RDD_MSG_SHOW, 0, 0);
                    return;
                }
            // Reached when the title cannot be loaded or no window bears it; a running client was
            // already sent its message above.
            ZxpFEApi_RunEnterpriseClient();
        };
        s.login = [this] { return login(); };
        s.postMainButton = [this] {
            // Queued, so the click does not hold up the worker, and the window acts on it in its
            // own time.
            onWindow([this] { window.OnCommand(mainid::MainButton, ui::Notification::Clicked); });
        };
        s.chooseKind = [this, &e] {
            return static_cast<std::uint32_t>(chooseEncryptionType(host(), e, RemovableMediaPolicyWord()));
        };
        s.writeProtected = [this, &e] { return setup.writeProtected(e); };
        // Said before any key is chosen or anything reaches the drive.
        s.busTakesFullDisk = [this, &e] {
            // The drive's type and bus are checked first, so the driver is not asked about a disk
            // that is ruled out anyway.
            return IsFullDiskAllowed(e.driveType, e.busType) && setup.diskTakesFullDisk(e);
        };
        s.dirtyFlag = [this, &e] { return dirtyFlagOf(e); };
        s.setUpFileMode = [this, &e] { return SetUpDriveEncryption(e, false, 0, setup); };
        s.setUpFullDisk = [this, &e](std::uint32_t dirty) { return SetUpDriveEncryption(e, true, dirty, setup); };
        s.unlockWithPassword = [this, &e] { return unlockWithPassword(e); };
        // Looked at afresh once the password has opened it: the folder check, the container's
        // mount and the balloon follow as for a drive whose key is at hand.
        s.evaluateAgain = [this, &e] { (void)events.queue(e.letter, WorkType::Evaluate); };
        s.encryptionFolderReady = [this, &e] {
            // A missing folder is made again; only one that cannot be made keeps the drive closed.
            const std::filesystem::path root = rootOf(e.letter);
            return CheckEncryptionFolder(root) == 0 || ZXPRDD_CreateDriveEncryptionFolder(root) == 0;
        };
        s.mountContainer = [this, &e] {
            // Unlocked by password, the container was mounted with it already.
            if (e.containerMounted)
                return true;
            // A mount function that is not set counts as a failed mount. The mount is noted in the
            // entry only after it has succeeded.
            if (!drive.mountContainer || drive.mountContainer(e) != 0)
                return false;
            NoteContainerMounted(e);
            return true;
        };
        s.readerOutOfDate = [this, &e] { return IsRoamOutOfDate(e, rootOf(e.letter), deploy); };
        s.configureRoam = [this, &e] { configureRoam(e); };
        s.driveAvailable = [this, &e] { setup.availableBalloon(e); };
        s.startConversionTimer = [this] { setup.startProgressTimer(); };
        s.diskAlreadyTold = [this, &e] {
            // Told once per disk while any of its volumes is here.
            const std::vector<DriveEntry> present = events.table().snapshots();
            // Disks without any present volume are forgotten first, so a disk that was pulled and
            // plugged in again is reported again.
            std::erase_if(toldDisks, [&present](std::int64_t disk) {
                return std::none_of(present.begin(), present.end(),
                                    [disk](const DriveEntry& d) { return d.present && d.diskNumber == disk; });
            });
            // insert() says whether the number is new, and the answer is turned round. With E and
            // F on disk 3, E gets false and the user is told; F then gets true and stays quiet.
            return !toldDisks.insert(e.diskNumber).second;
        };
        s.resumeOrDecrypt = [this, &e](Message paused) {
            // The button is in the low 16 bits of the answer, so the upper half is masked off
            // before the comparison.
            const std::uint32_t answer = show(paused, e, {}) & 0xFFFF;
            // The two kinds of message have different buttons: ResumeConversion is answered with
            // Yes, the other with its own Resume button. An answer that fits neither branch leaves
            // the drive paused.
            if (paused == Message::ResumeConversion ? answer == btn::Yes : answer == pausebtn::Resume)
                ResumeOrDecrypt(e, false, setup);
            else if (answer == pausebtn::Decrypt)
                ResumeOrDecrypt(e, true, setup);
        };
        return s;
    }

    // Reads the volume's boot sector through raw access and has the flag worked out from it. 0 is
    // also returned when access is refused or the sector cannot be read, so it does not prove a
    // clean volume.
    std::uint32_t dirtyFlagOf(const DriveEntry& e)
    {
        const auto disk = static_cast<std::uint32_t>(e.diskNumber);
        if (drive.setDiskAccessOverride(disk, true) != 0)
            return 0;
        std::array<std::uint8_t, 512> sector{};
        bool read = false;
        // The descriptor lives only as long as this `if`, so the disk is closed again before raw
        // access is withdrawn below.
        if (const platform::UniqueFd fd = OpenOverriddenDisk(disk); fd.valid())
            read = volumeBootSector(fd.get(), sector);
        (void)drive.setDiskAccessOverride(disk, false);
        return read ? DirtyVolumeFlag(e.fileSystem, sector) : 0;
    }

    // Asks for the drive password with raw access switched on for as long as the dialog is open.
    // Once it has been granted there must be no early return, because the access is withdrawn only
    // at the end.
    bool unlockWithPassword(DriveEntry& e)
    {
        const auto disk = static_cast<std::uint32_t>(e.diskNumber);
        if (drive.setDiskAccessOverride(disk, true) != 0)
            return false;
        const auto facts = drives.facts(e.letter);
        if (facts)
            (void)IdentifyVolume(e, *facts);
        const std::filesystem::path root = facts ? facts->root : std::filesystem::path();
        const bool sub = ReaderInSubfolder(root);
        AskPasswordCalls calls;
        calls.hash = drive.passwordDigest;
        calls.container = e.kind == DriveKind::Container;
        // These closures refer to `e` and to locals of this method. That holds because
        // askDrivePassword() finishes with the dialog before this method returns.
        calls.query = [this, &e, sub](std::uint8_t& limit, std::uint8_t& left) {
            return drive.roamPasswordState(e.letter, sub, limit, left);
        };
        if (calls.container) {
            // A container opens by mounting it with the password; the filter has no part in it.
            calls.check = [this, &e](const SecureBuffer& digest) {
                // Exactly 20 bytes are taken from the buffer, so the digest has to be at least
                // that long.
                const std::uint32_t r = drive.mountContainerWithPassword(e, PasswordDigest20(digest.data(), 20));
                // Noted only for a password that unlocked. The evaluation then finds the container
                // mounted and does not mount it a second time.
                if (passwordCheckOutcome(true, r) == PasswordCheck::Unlocked)
                    NoteContainerMounted(e);
                return r;
            };
        } else {
            calls.check = [this, &e, sub](const SecureBuffer& digest) {
                return drive.unlockWithRoamPassword(e.letter, sub, PasswordDigest20(digest.data(), 20));
            };
        }
        // The state found by the dialog goes straight into the entry, so it reaches the table when
        // onDrive() stores it.
        calls.driveState = [&e](std::uint32_t st) { e.state = st; };
        // Kept in a variable and not returned directly, since raw access still has to be
        // withdrawn. Closing the dialog in any way but OK counts as not unlocked.
        const bool unlocked =
            askDrivePassword(host(), e.letter, detectorText(kEnterPasswordCaption),
                             fillText(detectorText(kEnterPasswordPrompt), {std::u16string(1, e.letter)}), calls,
                             e.passwordAttempts) == ui::IDOK;
        (void)drive.setDiskAccessOverride(disk, false);
        return unlocked;
    }

    void configureRoam(DriveEntry& e)
    {
        const std::filesystem::path root = rootOf(e.letter);
        // A copy, because the two functions set below refer to this call's `e`; put into the
        // shared `configure`, they would dangle after the return.
        ConfigureSeams c = configure;
        c.dialog = [this, &e](std::uint8_t policyMaximum, std::array<std::uint8_t, 20>& digest, std::uint8_t& limit) {
            // `limit` goes both ways: its value on entry is what the dialog starts with, and the
            // dialog writes the user's choice back into it.
            ChoosePasswordParams p = chooserParams(policyMaximum, limit);
            p.configure = true;
            p.heading = flowHeading(231, e);
            // Read when the dialog opens and not when this method starts, so a classification that
            // ran in between is taken into account.
            p.hasPassword = (e.keyState & keystate::HasRoamPassword) != 0;
            p.passwordDisabled = (e.keyState & keystate::RoamPasswordDisabled) != 0;
            return chooseRoamPassword(host(), e.letter, p, digest, limit);
        };
        c.classify = [this, &e] { setup.reclassify(e); };
        (void)ConfigureRoam(e, root, c, deploy);
    }

    // ---- the handlers ----

    template <typename Flow> void onDrive(char letter, Flow flow)
    {
        // The flow works on a copy, since it may wait long for the user or the disk. Its changes
        // can be seen in the table only after replace(), which puts the whole entry back at once.
        DriveEntry e = events.table().snapshot(letter);
        // The drive may have gone while the item waited in the queue; it is then dropped without a
        // message.
        if (!e.present)
            return;
        flow(e);
        // Cleared after the flow, because evaluate() still reads it there. Left set, it would make
        // a later automatic evaluation look like a request of the user.
        e.requestedByUser = false;
        // Has to come before rowChanged(), or the row would be drawn from the old entry.
        events.table().replace(e);
        rowChanged(letter);
    }

    void evaluate(char letter)
    {
        onDrive(letter, [this](DriveEntry& e) {
            // A set-up the user asked for on a plain drive starts from what the window decided; an
            // encrypted drive (a paused one to resume, say) is looked at as it is.
            if (!e.requestedByUser || e.kind != DriveKind::None)
                (void)ClassifyDrive(e, drive, drives, RemovableMediaPolicyWord());
            // Built after the classification, so the name for the stored answers comes from the
            // entry as it now stands.
            EvaluationSeams s = evaluationSeams(e);
            EvaluateDrive(e, s);
        });
    }
};

// Only binds the seams; no handler is registered until install() is called.
DriveWork::DriveWork(DriveEvents& events, MainWindow& window, DriveInfoSource& drives, VolumeActions volumes)
    : m(std::make_unique<Impl>(events, window, drives, std::move(volumes)))
{}

// Defined here because Impl is complete only in this file, and unique_ptr needs the whole type to
// delete it.
DriveWork::~DriveWork() = default;

// The handlers keep a plain pointer to the Impl, so this object has to outlive the last item the
// worker runs with them.
void DriveWork::install()
{
    Impl* w = m.get();
    DriveEvents& events = w->events;
    // Goes to evaluate() directly, which calls onDrive() itself; the handlers below wrap their
    // flow in onDrive() here.
    events.setHandler(WorkType::Evaluate, [w](const WorkItem& item) { w->evaluate(item.letter); });
    events.setHandler(WorkType::ConversionEnded, [w](const WorkItem& item) {
        w->onDrive(item.letter, [w](DriveEntry& e) { ConversionEnded(e, w->setup); });
    });
    events.setHandler(WorkType::RemoveEncryption, [w](const WorkItem& item) {
        w->onDrive(item.letter, [w](DriveEntry& e) { RemoveEncryption(e, w->setup); });
    });
    events.setHandler(WorkType::Pause, [w](const WorkItem& item) {
        w->onDrive(item.letter, [w](DriveEntry& e) { PauseConversion(e, w->setup); });
    });
    events.setHandler(WorkType::Decrypt, [w](const WorkItem& item) {
        w->onDrive(item.letter, [w](DriveEntry& e) { DecryptDrive(e, w->setup); });
    });
    events.setHandler(WorkType::ConfigureRoam, [w](const WorkItem& item) {
        w->onDrive(item.letter, [w](DriveEntry& e) { w->configureRoam(e); });
    });
}

} // namespace zxp::rdd
