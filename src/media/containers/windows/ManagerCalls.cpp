// The main dialog's calls bound to the virtual-disk library, the token library and the front end.
#include "media/containers/windows/ManagerCalls.h"

#include "clients/diskrecord/DriveSlotTable.h"
#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/dialogs/DialogExports.h"
#include "media/containers/ManagerSettings.h"
#include "media/containers/VdManTexts.h"
#include "media/containers/windows/CreateWizard.h"
#include "platform/Environment.h"
#include "platform/process/Process.h"
#include "ui/WindowHandle.h"

namespace zxp::vdman {

namespace {

// Slots count from A = 0, so D is 3 and Z is 25. The same numbering gives the bit positions in a
// DriveMask.
constexpr std::uint32_t kFirstLetter = 3; // D
constexpr std::uint32_t kLastLetter = 25; // Z

// Copies each delivered record into the vector that the enumerate call was given as its context.
// Whoever passes this callback must therefore pass a std::vector<VirtualDiskEnumRecord>*, because
// the cast is unchecked.
std::uint32_t collect(VirtualDiskEnumRecord* record)
{
    static_cast<std::vector<VirtualDiskEnumRecord>*>(record->context)->push_back(*record);
    return 0;
}

// Gives the std::function a fixed heap address, since the token library's callback carries only a
// plain context pointer.
struct TokenSubscription
{
    std::function<void(std::uint32_t, std::uint32_t)> onEvent;
};

// Runs on whatever thread the token library calls from, so onEvent must not touch widgets
// directly; the dialog queues the event to itself as a message instead.
void onTokenEvent(std::uint32_t serial, std::uint32_t event, void* context)
{
    static_cast<TokenSubscription*>(context)->onEvent(serial, event);
}

// The letter of a mount folder <session runtime>/vd/<letter>, or -1.
int letterOfMountPoint(const char16_t* field)
{
    // The field must be null-terminated, as the view measures its length. Only the ending is
    // checked: a slash and then one character, so an empty field or a bare "/" gives -1.
    std::u16string_view text(field);
    if (text.size() < 2 || text[text.size() - 2] != u'/')
        return -1;
    // A path ending in "/E" gives 4, the bit for E in a DriveMask; a lowercase "/e" gives -1.
    const char16_t letter = text.back();
    return letter >= u'D' && letter <= u'Z' ? letter - u'A' : -1;
}

} // namespace

// Builds one bit per occupied slot, so slot 4 (E) sets 0x10. Slots outside D to Z are skipped,
// which also keeps the shift within the mask's width. A table that fails to load yields 0, the
// same answer as a table with no letters taken.
DriveMask machineDriveSlots()
{
    DriveMask mask = 0;
    diskmodel::DriveSlotMap table;
    if (diskmodel::loadDriveSlots(platform::placePath(platform::Place::MachineState) / "drive-slots", table))
        for (const auto& [slot, name] : table)
            if (slot >= kFirstLetter && slot <= kLastLetter)
                mask |= 1u << slot;
    return mask;
}

// The lambdas built here capture nothing, so they stay valid after this function returns. The
// serial is bound only into the row facts; calls that need a key-file take its serial as an
// argument each time.
ManagerCalls realManagerCalls(std::uint32_t serial)
{
    ManagerCalls calls;
    calls.enumerate = [](std::vector<VirtualDiskEnumRecord>& records) {
        // Containers that cannot be read now are listed too, so that they can be removed.
        return ZXPVDAPI_EnumerateVirtualDisks(ZXPVDAPI_ENUM_UNAVAILABLE, &collect, &records);
    };
    calls.mountInformation = [](const VirtualDiskEnumRecord& record, VirtualDiskMountSettings& settings) {
        return ZXPVDAPI_GetMountInformation(&record, &settings);
    };
    calls.information = [](const void* container, VirtualDiskInfo& info) {
        return ZXPVDAPI_GetVirtualDiskInformation(container, 0, &info);
    };
    calls.diskStateFlag = [](const VirtualDiskEnumRecord& record) { return ZXPVDAPI_GetDiskStateFlag(&record); };
    calls.addToDatabase = [](const VirtualDiskMountSettings& settings) { return ZXPVDAPI_AddToDatabase(&settings); };
    calls.setPreferredDrive = [](const VirtualDiskInfo& container, const char16_t* preferred) {
        return ZXPVDAPI_SetPreferredDrive(&container, preferred);
    };

    calls.mount.enterPassword = [](SecureBuffer& digest) {
        const std::u16string prompt = managerText(txt::PasswordPrompt);
        return ZxpFEApi_EnterPassword(nullptr, prompt.c_str(), digest.data());
    };
    calls.mount.mount = [](std::uint32_t flags, const ListEntry& entry, char16_t* mountPoint,
                           const std::uint8_t* digest) {
        return ZXPVDAPI_MountVirtualDisk(flags, &entry.info, mountPoint, digest);
    };
    calls.mount.dismount = [](const ListEntry& entry, std::uint32_t force) {
        return ZXPVDAPI_DismountVirtualDisk(&entry.info, force);
    };
    calls.files = realContainerFileCalls();
    calls.facts = realRowFacts(serial);

    // Only the status matters: 0 means the key was found. The slot is there because the lookup
    // requires somewhere to write it, and it is then dropped.
    calls.keyHeld = [](std::uint32_t token, std::uint32_t keyId, std::uint16_t keySubId) {
        std::uint8_t slot = 0;
        return Zxp_FindEncryptionKey(token, keyId, keySubId, &slot) == 0;
    };
    calls.policyFlag = [](std::uint32_t token, std::uint32_t mask) {
        return ZxpFEApi_Policy_TestFlagsAbsolute(token, mask) != FALSE;
    };
    calls.errorReport = [](QWidget* owner, std::uint32_t status, std::uint32_t textId) {
        const std::u16string text = managerText(textId);
        (void)ZxpFEApi_ZxpErr_DisplayErrorMsg(ui::toHandle(owner), status, text.c_str());
    };
    calls.tokenEvents = [](std::function<void(std::uint32_t, std::uint32_t)> onEvent) -> std::shared_ptr<void> {
        // Allocated before registering because its address is the callback's context and an event
        // may arrive as soon as registration succeeds. If registration fails, it is freed here and
        // the caller gets null.
        auto* subscription = new TokenSubscription{std::move(onEvent)};
        if (Zxp_AddTokenEventCallback(&onTokenEvent, subscription) != 0) {
            delete subscription;
            return nullptr;
        }
        // Removal waits for a running callback, so the subscription is never used once freed.
        return std::shared_ptr<void>(subscription, [](void* p) {
            // Unregistering must come before the delete and needs the same function and context
            // pair that was registered.
            Zxp_RemoveTokenEventCallback(&onTokenEvent, p);
            delete static_cast<TokenSubscription*>(p);
        });
    };
    calls.openFolder = [](const std::string& folder) { (void)platform::openDocument(folder); };
    // The returned folder is worked out from the path itself, not from what was stored, so a
    // failed save still gives the manager a folder to keep in memory.
    calls.saveLastPath = [](std::u16string_view path) {
        std::u16string kept;
        (void)saveLastPath(path, kept);
        return lastPathFolder(path).value_or(std::u16string());
    };
    // Joins two sources by OR, so a letter found in both counts once. With D in the machine table
    // and E mounted by this session, the result is 0x08 | 0x10 = 0x18.
    calls.lettersInUse = [] {
        DriveMask mask = machineDriveSlots();
        // This session's own mounts, also when the service that keeps the table is not running.
        std::vector<VirtualDiskEnumRecord> records;
        (void)ZXPVDAPI_EnumerateVirtualDisks(0, &collect, &records);
        // The enumeration's status is ignored, so records collected before a failure still mark
        // their letters. Unmounted records and mount points that don't end in a drive letter add
        // nothing.
        for (const VirtualDiskEnumRecord& record : records)
            if (const int letter = record.mounted != 0 ? letterOfMountPoint(record.mountPoint) : -1; letter >= 0)
                mask |= 1u << letter;
        return mask;
    };
    calls.runWizard = [](QWidget* owner, std::uint32_t token, std::u16string& lastFolder, CreatedContainer& created,
                         const std::function<void(QWidget*)>& running) {
        return runCreateWizard(owner, token, lastFolder, created, running);
    };
    // The status is dropped here and in the release, so the caller can't tell whether the block
    // was obtained; it has to pair the two calls itself.
    calls.acquireLogoutBlock = [] { (void)ZxpFEApi_Block_AcquireFrontEndLogout(); };
    calls.releaseLogoutBlock = [] { (void)ZxpFEApi_Block_ReleaseFrontEndLogout(); };
    return calls;
}

} // namespace zxp::vdman
