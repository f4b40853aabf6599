// zxpvdmangallery: renders the virtual disk manager's windows to PNG files, so that a person can
// look at them.
//     zxpvdmangallery [--out FOLDER] [--list] [NAME...]
#include "media/containers/windows/CreateWizard.h"
#include "media/containers/windows/MainDialog.h"
#include "media/containers/windows/OptionsDialog.h"
#include "ui/Screenshot.h"

#include <QApplication>

#include <cstring>
#include <map>

using namespace zxp::vdman;
using zxp::ui::GalleryEntry;

namespace {

// The dialogs edit entries they do not own: these live as long as the program.
ListEntry g_keyEntry;
ListEntry g_passwordEntry;

// Hands the created dialog to the caller, who owns it. The dialog keeps a reference to the entry,
// so the entry has to outlive the returned widget.
std::unique_ptr<QWidget> options(ListEntry& entry, DriveMask inUse)
{
    auto d = std::make_unique<OptionsDialog>(entry, inUse);
    d->Create();
    return d;
}

// Writes neither a terminator nor a length check. The field must already be zeroed and have room
// for the text and one zero after it.
void put(char16_t* field, std::u16string_view text)
{
    std::copy(text.begin(), text.end(), field);
}

// A user's containers as the library would list them: mounted, password, a key not held, a
// missing file.
std::map<std::u16string, VirtualDiskInfo> sampleContainers()
{
    std::map<std::u16string, VirtualDiskInfo> all;
    // Adds one container under its path. The shift turns megabytes into bytes, so 409 becomes
    // 428,867,584.
    const auto add = [&](std::u16string path, std::uint32_t protection, std::uint64_t megabytes, bool mounted) {
        VirtualDiskInfo& info = all[path];
        put(info.path, path);
        info.protection = protection;
        info.volumeBytes = megabytes << 20;
        info.keyId = 0x4D2;
        // The 64 MB key container alone gets sub id 9, the value for which the keyName callback
        // below answers a failure. That makes it the row whose key is not held.
        info.keySubId = protection == 1 && megabytes == 64 ? 9 : 3;
        info.mounted = mounted ? 1 : 0;
        if (mounted)
            put(info.mountPoint, u"/run/user/1000/zentrox/vd/E");
    };
    add(u"/home/alex/Documents/Projects.zxpvdisk", 1, 2048, true);
    add(u"/home/alex/Documents/Tax returns.zxpvdisk", 2, 409, false);
    add(u"/home/alex/Archive/Old team.zxpvdisk", 1, 64, false);
    add(u"/home/alex/Desktop/Transfer.mnt", 2, 100, false);
    return all;
}

ManagerCalls galleryCalls()
{
    // Static, so the lambdas can use it without a capture and it is still there after this
    // function has returned its calls.
    static const auto containers = sampleContainers();
    ManagerCalls m;
    m.enumerate = [](std::vector<VirtualDiskEnumRecord>& records) {
        for (const auto& [path, info] : containers) {
            VirtualDiskEnumRecord r{};
            put(r.path, path);
            r.valid = 1;
            r.mounted = info.mounted;
            records.push_back(r);
        }
        return 0u;
    };
    m.mountInformation = [](const VirtualDiskEnumRecord&, VirtualDiskMountSettings&) { return 0u; };
    // Reads the container argument as a zero-terminated UTF-16 path. The lookup throws for a path
    // that is not in the map, which enumerate avoids by listing the map's own keys.
    m.information = [](const void* container, VirtualDiskInfo& info) {
        info = containers.at(std::u16string(static_cast<const char16_t*>(container)));
        return 0u;
    };
    m.diskStateFlag = [](const VirtualDiskEnumRecord&) { return std::uint8_t{0}; };
    // Makes Transfer.mnt the missing file, as it is the sample that lies in a Desktop folder.
    m.facts.exists = [](const std::string& path) { return path.find("Desktop") == std::string::npos; };
    m.facts.sparse = [](const std::string& path) { return path.find("Tax") != std::string::npos; };
    m.facts.driveType = [](const std::string&) { return kDriveFixed; };
    // The name is filled in even when the status is the failure for sub id 9.
    m.facts.keyName = [](std::uint32_t, std::uint16_t keySubId, std::u16string& name, std::uint32_t&) {
        name = u"Team key";
        return keySubId == 9 ? 0xC01C0002u : 0u;
    };
    return m;
}

// Events are processed between Create and selectRow, so work queued while the dialog was created
// has had its turn before row 0 is selected.
std::unique_ptr<QWidget> mainDialog(bool select)
{
    auto d = std::make_unique<MainDialog>(ManagerStart{}, galleryCalls());
    d->Create();
    QApplication::processEvents();
    if (select)
        d->selectRow(0);
    return d;
}

// The wizard on a machine where every check passes, its pages filled as a user would leave them.
WizardCalls wizardCalls()
{
    WizardCalls c;
    // A path counts as existing when it ends in a slash, so folders are there and the file to
    // create is not. The path must not be empty, because back() needs a character.
    c.exists = [](const std::string& path) { return path.back() == '/'; };
    c.isDirectory = [](const std::string&) { return true; };
    c.compressed = [](const std::string&) { return false; };
    c.fatVolume = [](const std::string&) { return false; };
    c.freeBytes = [](const std::string&) { return std::optional<std::uint64_t>(120ull << 30); };
    c.openExisting = [](const std::string&) { return std::optional<std::uint64_t>(0); };
    c.folderWritable = [](const std::string&) { return true; };
    c.reserve = [](const std::string&) { return true; };
    c.removeReservation = [](const std::string&) {};
    c.sparseVolume = [](const std::string&) { return true; };
    c.lastPath = [] { return std::u16string(u"/home/alex/Documents/"); };
    // Bit 4 is E, counted from A = 0.
    c.lettersInUse = [] { return DriveMask{1u << 4}; };
    c.errorText = [](std::uint32_t) { return std::u16string(u"There is not enough space on the disk."); };
    return c;
}

// Jumps straight to one page instead of pressing Next through the earlier ones. The parameters
// those pages would have collected are therefore filled in by hand, before Create and before the
// page is activated.
std::unique_ptr<QWidget> wizardPage(int index, bool passwordMode = false)
{
    auto sheet = std::make_unique<CreateSheet>(0, wizardCalls());
    CreateParams& p = sheet->params();
    p.path = u"/home/alex/Documents/Team files.zxpvdisk";
    p.type = 1;
    p.size = 409ull << 20;
    p.freeSpace = 120ull << 30;
    p.keyName = u"Team key";
    p.keyId = 0x4D2;
    p.keySubId = 3;
    p.passwordMode = passwordMode;
    p.preferredDrive = u"K:\\";
    p.autoUnmount = true;
    p.failure = 0xC0240017;
    sheet->Create();
    sheet->SetActivePage(index);
    // Page 2 is the key page. Its radio is set and the click is then reported by hand, so that the
    // page's own handler runs as it would for a user.
    if (passwordMode && index == 2) {
        sheet->keyPage.checkRadioButton(wizid::UseKey, wizid::UsePassword, wizid::UsePassword);
        sheet->keyPage.OnCommand(wizid::UsePassword, zxp::ui::Notification::Clicked);
    }
    QApplication::processEvents();
    return sheet;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    g_keyEntry.info.protection = 1;
    g_keyEntry.info.keyId = 0x4D2;
    g_keyEntry.info.keySubId = 3;
    // Six bytes are the three UTF-16 units of "K:\" without the terminator. The entry is a global
    // and starts zeroed, so the string still ends properly.
    std::memcpy(g_keyEntry.info.preferredDrive, u"K:\\", 6);
    g_keyEntry.settings.automount = 1;
    g_keyEntry.settings.autoUnmount = 1;
    g_passwordEntry.info.protection = 2;
    g_passwordEntry.info.mounted = 1;
    // These are factories, not widgets: a window is built when its entry is called, which has to
    // be after the QApplication above exists. In the key options entry the mask marks E: and H: as
    // used, bits 4 and 7.
    const std::vector<GalleryEntry> entries = {
        {"vdman-main", [] { return mainDialog(false); }},
        {"vdman-main-selected", [] { return mainDialog(true); }},
        {"vdman-create-file", [] { return wizardPage(0); }},
        {"vdman-create-size", [] { return wizardPage(1); }},
        {"vdman-create-key", [] { return wizardPage(2); }},
        {"vdman-create-password", [] { return wizardPage(2, true); }},
        {"vdman-create-options", [] { return wizardPage(3); }},
        {"vdman-create-summary", [] { return wizardPage(4); }},
        {"vdman-create-complete", [] { return wizardPage(6); }},
        {"vdman-create-cancelled", [] { return wizardPage(7); }},
        {"vdman-options-key", [] { return options(g_keyEntry, (1u << 4) | (1u << 7)); }},
        {"vdman-options-password-mounted", [] { return options(g_passwordEntry, 0); }},
    };
    return zxp::ui::runGallery(entries, QApplication::arguments());
}
