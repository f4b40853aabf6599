// The hidden window's side of the "Virtual Disks" popup: the containers listed at each opening,
// and mounting and unmounting one from its item.
#include "desktop/tray/HiddenDialog.h"
#include "desktop/tray/TrayTexts.h"
#include "desktop/tray/VirtualDisks.h"
#include "platform/SecureBuffer.h"
#include "platform/ipc/MessageBus.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

#include <algorithm>
#include <array>

namespace zxp::tray {

namespace {

// The password prompt and the mount call both get only a pointer to the digest, so this length
// must match what they write and read.
constexpr std::size_t kDigestSize = 20;

// Message boxes take a QString, while reportContext and enterPassword take the UTF-16 string from
// trayString() directly.
QString text(std::uint32_t id)
{
    return ui::qs(trayString(id));
}

} // namespace

// Fills the menu's items and m_vdEntries from one listing, so the command numbers in the menu
// match the entries that OnVirtualDiskCommand searches. On false the entries are already cleared,
// and a command from an earlier opening finds nothing to act on.
bool HiddenDialog::enumerateVirtualDisks(MenuInputs& in)
{
    m_vdEntries.clear();
    // Looked for at each opening, so a library installed later is found without a restart.
    if (!m_vdLibrary)
        m_vdLibrary = VirtualDiskLibrary::load(m_calls.virtualDiskLibraryPath());
    if (!m_vdLibrary)
        return false;
    std::vector<VdDiskRecord> records;
    if (m_vdLibrary->enumerate(records) != 0)
        return false;
    // This flag does more than announce the manager item: listVirtualDisks also leaves out
    // unmounted containers when it is false.
    const bool managerItem = in.loggedIn && (in.policy & kPolicyNoVdManager) == 0;
    std::vector<VirtualDiskFacts> disks;
    for (const VdDiskRecord& record : records) {
        VirtualDiskFacts facts;
        // The search is bounded by the end of the field, so a path that fills all 260 units
        // without a terminator is still read correctly.
        facts.path = std::u16string(record.path, std::find(record.path, std::end(record.path), u'\0'));
        facts.mountPoint =
            std::u16string(record.mountPoint, std::find(record.mountPoint, std::end(record.mountPoint), u'\0'));
        facts.mounted = record.mounted == 1;
        facts.listed = record.listed != 0;
        // Skipped before the calls below, which would be wasted on them. When logged out, only
        // mounted containers remain, so that they can still be unmounted.
        if (!facts.listed || (!in.loggedIn && !facts.mounted))
            continue;
        VdInformation info;
        facts.haveInformation = m_vdLibrary->information(facts.path.c_str(), info) == 0;
        facts.protection = info.protection;
        // Only an unmounted, key-protected container needs its key looked up; for others
        // keyPresent keeps its default of true.
        if (facts.haveInformation && !facts.mounted && facts.protection == kVdProtectedByKey)
            facts.keyPresent = m_calls.findEncryptionKey(m_serial, info.keyId, info.keySubId) == 0;
        if (facts.mounted) {
            facts.readOnly = m_vdLibrary->mountedReadOnly(record);
            facts.optical = onOpticalMedium(facts.path);
        }
        disks.push_back(std::move(facts));
    }
    VirtualDiskListing listing = listVirtualDisks(disks, in.loggedIn, managerItem);
    in.virtualDisks = std::move(listing.items);
    m_vdEntries = std::move(listing.entries);
    return true;
}

// Acts on a copy of the entry, because an iterator into m_vdEntries would dangle if the list were
// rebuilt while a dialog is open. An id that is not in the list is ignored.
void HiddenDialog::OnVirtualDiskCommand(int id)
{
    const auto found = std::find_if(m_vdEntries.begin(), m_vdEntries.end(),
                                    [id](const VirtualDiskEntry& entry) { return entry.command == id; });
    if (found == m_vdEntries.end() || !m_vdLibrary)
        return;
    // The list is rebuilt at the next opening; the command acts on this snapshot.
    const VirtualDiskEntry entry = *found;
    const QString caption = text(txt::Product);

    if (entry.mounted) {
        // The first attempt is never forced; only the answer FilesOpen leads to the question and,
        // on Yes, to a forced second attempt whose status replaces this one.
        std::uint32_t status = m_vdLibrary->dismount(entry.path.c_str(), false);
        if (status == vd::FilesOpen) {
            // The second button is the default, so pressing Enter does not force the unmount.
            const int answer = ui::PromptService::messageBox(this, text(vdtext::InUse), caption,
                                                             ui::MB_YESNO | ui::MB_ICONWARNING | ui::MB_DEFBUTTON2);
            if (answer != ui::IDYES) {
                RefreshVdManager();
                return;
            }
            status = m_vdLibrary->dismount(entry.path.c_str(), true);
        }
        if (status != 0) {
            m_calls.reportContext(handle(), status, trayString(vdtext::Unmounting));
            return;
        }
        RefreshVdManager();
        return;
    }

    VdInformation info;
    // The entry holds only command, path and mounted state, so protection and mount point are read
    // afresh here.
    std::uint32_t status = m_vdLibrary->information(entry.path.c_str(), info);
    if (status != 0) {
        m_calls.reportContext(handle(), status, trayString(vdtext::Querying));
        return;
    }
    const std::u16string mountPoint(info.mountPoint, std::find(info.mountPoint, std::end(info.mountPoint), u'\0'));
    const std::uint32_t flags = mountPoint.empty() ? vd::NoMountPoint : 0;
    // Zeroed whatever the protection: the library always reads all of it.
    SecureBuffer digest(kDigestSize);
    if (info.protection == kVdProtectedByPassword &&
        m_calls.enterPassword(handle(), trayString(vdtext::PasswordNeeded), digest.data()) == vd::Cancelled)
        return;
    // The library writes the mount point back: it gets a whole field, never the string's own buffer.
    std::array<char16_t, kVdTextUnits> point{};
    // At most 260 of the 261 units are copied, and the array starts zeroed, so the text stays
    // terminated.
    std::copy_n(mountPoint.begin(), std::min(mountPoint.size(), point.size() - 1), point.begin());
    // Interactive goes with this attempt only. The read-only retries below replace it with
    // ReadOnly and reuse the digest, so the password is not asked for twice.
    status = m_vdLibrary->mount(flags | vd::Interactive, entry.path.c_str(), point.data(), digest.data());
    if (status == vd::InUseElsewhere) {
        const int answer = ui::PromptService::messageBox(this, text(vdtext::InUseElsewhere), caption,
                                                         ui::MB_YESNO | ui::MB_ICONQUESTION);
        if (answer != ui::IDYES)
            return;
        status = m_vdLibrary->mount(flags | vd::ReadOnly, entry.path.c_str(), point.data(), digest.data());
    } else if (status == vd::FileReadOnly) {
        (void)ui::PromptService::messageBoxCheck(this, text(vdtext::FileReadOnly), caption,
                                                 ui::MB_OK | ui::MB_ICONINFORMATION, u"ZXP_VDMAN_RO_" + entry.path);
        // Unlike the case above, the message offers no choice: its result is dropped and the retry
        // follows.
        status = m_vdLibrary->mount(flags | vd::ReadOnly, entry.path.c_str(), point.data(), digest.data());
    }
    if (status == vd::Cancelled)
        return;
    // MountedReadOnly is a non-zero status that still means success, so testing for 0 alone would
    // report it as an error.
    if (status == 0 || status == vd::MountedReadOnly) {
        // Where it went: the chosen mount point, else the one the library picked.
        std::u16string where = mountPoint;
        VdInformation after;
        if (where.empty() && m_vdLibrary->information(entry.path.c_str(), after) == 0)
            where = std::u16string(after.mountPoint, std::find(after.mountPoint, std::end(after.mountPoint), u'\0'));
        // If no mount point is known or it does not convert, only the opening is skipped; the
        // mount stands and the manager is still refreshed.
        if (const auto utf8 = platform::toUtf8(where); utf8 && !utf8->empty())
            openWhenMounted(*utf8);
        RefreshVdManager();
        return;
    }
    if (status == vd::WrongPassword) {
        ui::PromptService::messageBox(this, text(vdtext::WrongPassword), caption, ui::MB_OK | ui::MB_ICONERROR);
        return;
    }
    m_calls.reportContext(handle(), status, trayString(vdtext::Mounting));
}

void HiddenDialog::RefreshVdManager()
{
    // The manager's window on the session's message bus: only programs of this user reach it.
    const std::u16string title = m_calls.vdManagerTitle();
    // Without a window of that title there is nothing to refresh. The message is posted, not sent,
    // so the tray does not wait for the manager to handle it.
    if (win::HWND manager = win::FindWindowW(nullptr, title.c_str()))
        (void)win::PostMessageW(manager, vd::RefreshMessage, 0, 0);
}

} // namespace zxp::tray
