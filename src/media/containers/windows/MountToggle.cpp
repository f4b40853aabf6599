/*
 * Flips one container between mounted and unmounted through the callbacks in MountCalls and
 * records the outcome in the list entry. A mounted entry goes to unmount; otherwise toggleMount
 * settles the drive preference and the password digest first, then calls the mount callback once,
 * or a second time for a read-only try. The entry is written only after a callback has answered
 * success, so a false return leaves its fields as they were.
 */
#include "media/containers/windows/MountToggle.h"

#include "media/containers/VdManTexts.h"
#include "ui/UiConstants.h"

#include <algorithm>
#include <cstring>

namespace zxp::vdman {

namespace {

constexpr std::uint32_t kFilesOpen = 0xC024000C;
constexpr std::uint32_t kMountedReadOnly = 0x40240013;
constexpr std::uint32_t kInUseElsewhere = 0xC0240014;
constexpr std::uint32_t kFileReadOnly = 0xC0240015;
constexpr std::uint32_t kWrongPassword = 0xC00A0003;
constexpr std::uint32_t kCancelled = 0x401C000A;
constexpr std::uint32_t kProtectedByPassword = 2;
constexpr std::size_t kDigestSize = 20;

bool unmount(ListEntry& entry, const MountCalls& calls)
{
    std::uint32_t status = calls.dismount(entry, 0);
    if (status == kFilesOpen) {
        if (calls.message(txt::UnmountBusy, ui::MB_YESNO | ui::MB_ICONWARNING | ui::MB_DEFBUTTON2) != ui::IDYES)
            return false;
        status = calls.dismount(entry, 1);
        // A forced try that still finds files open ends without an error report, and the entry
        // stays marked as mounted.
        if (status == kFilesOpen)
            return false;
    }
    if (status != 0) {
        calls.errorReport(status, txt::UnmountFailed);
        return false;
    }
    entry.info.mounted = 0;
    entry.readOnly = false;
    // The whole field is zeroed, so nothing of the old path remains behind a shorter one written
    // later.
    std::memset(entry.info.mountPoint, 0, sizeof entry.info.mountPoint);
    return true;
}

} // namespace

bool toggleMount(ListEntry& entry, const MountCalls& calls)
{
    if (entry.info.mounted != 0)
        return unmount(entry, calls);

    char16_t mountPoint[ZXPVDAPI_TEXT] = {};
    std::copy(std::begin(entry.info.preferredDrive), std::end(entry.info.preferredDrive), mountPoint);
    // Decided before the mount callback can write to mountPoint, so a second try keeps the same
    // choice. An empty preference gives first flags of 0x40 | 0x20 = 0x60, a preference such as K:
    // gives 0x40.
    const std::uint32_t anySlot = mountPoint[0] == u'\0' ? mountflag::AnySlot : 0;

    SecureBuffer digest(kDigestSize); // all zero for key containers
    if (entry.info.protection == kProtectedByPassword) {
        const std::uint32_t asked = calls.enterPassword(digest);
        if (asked != 0) {
            if (asked != kCancelled)
                calls.errorReport(asked, txt::PasswordFailed);
            return false;
        }
    }
    std::uint32_t status = calls.mount(mountflag::Interactive | anySlot, entry, mountPoint, digest.data());
    if (status == kInUseElsewhere) {
        if (calls.message(txt::InUseElsewhere, ui::MB_YESNO | ui::MB_ICONQUESTION) != ui::IDYES)
            return false;
        // The second try drops Interactive and asks for read-only: flags 0x01, or 0x21 with any
        // slot.
        status = calls.mount(mountflag::ReadOnly | anySlot, entry, mountPoint, digest.data());
    } else if (status == kFileReadOnly) {
        // One notice per container: the key names its path.
        calls.notice(txt::FileReadOnly, ui::MB_OK | ui::MB_ICONINFORMATION,
                     u"ZXP_VDMAN_RO_" + std::u16string(entry.info.path, std::find(std::begin(entry.info.path),
                                                                                  std::end(entry.info.path), u'\0')));
        status = calls.mount(mountflag::ReadOnly | anySlot, entry, mountPoint, digest.data());
    }
    if (status == 0 || status == kMountedReadOnly) {
        entry.info.mounted = 1;
        entry.openOnArrival = true;
        entry.readOnly = status == kMountedReadOnly;
        // The callback wrote this buffer, so the last element is forced to zero before the whole
        // array is copied into the entry.
        mountPoint[ZXPVDAPI_TEXT - 1] = u'\0';
        std::copy(std::begin(mountPoint), std::end(mountPoint), entry.info.mountPoint);
        return true;
    }
    if (status == kWrongPassword)
        calls.message(txt::WrongPassword, ui::MB_ICONERROR);
    else if (status != kCancelled)
        calls.errorReport(status, txt::MountFailed);
    return false;
}

} // namespace zxp::vdman
