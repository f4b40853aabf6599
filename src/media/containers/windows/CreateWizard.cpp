// The creation wizard's sheet, its pages' common part, and the file and size pages.
#include "media/containers/windows/CreateWizard.h"

#include "media/containers/ManagerSettings.h"
#include "media/containers/PathSplit.h"
#include "media/containers/VdManTexts.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/Format.h"
#include "ui/resources/GraphicsAssets.h"

#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <tuple>

namespace zxp::vdman {

namespace {

using ui::Control;
using ui::ControlKind;
using ui::ControlFlag::Disabled;
using ui::ControlFlag::Group;
using ui::ControlFlag::Number;
using ui::ControlFlag::WordWrap;

constexpr ui::DluRect kPicture{0, 0, 80, 150};

// The explanation belongs to the Enhanced choice and starts disabled; FilePage enables it while
// that type is selected.
constexpr Control kFileControls[] = {
    {.id = wizid::Bitmap, .kind = ControlKind::Picture, .rect = kPicture},
    {.id = 1100, .kind = ControlKind::Static, .text = u"Choose the type of Virtual Disk:", .rect = {90, 10, 200, 8}},
    {.id = wizid::Compatible,
     .kind = ControlKind::Radio,
     .text = u"&Compatible with older versions of Zentrox+",
     .rect = {96, 22, 200, 10},
     .flags = Group},
    {.id = wizid::Enhanced, .kind = ControlKind::Radio, .text = u"&Enhanced", .rect = {96, 35, 200, 10}},
    {.id = wizid::Explanation,
     .kind = ControlKind::Static,
     .text = u"Enhanced Virtual Disks take up only the space their files need where the file system allows it.",
     .rect = {106, 47, 190, 18},
     .flags = WordWrap | Disabled},
    {.id = 1101, .kind = ControlKind::Static, .text = u"&File:", .rect = {90, 74, 200, 8}},
    {.id = wizid::Path, .kind = ControlKind::Edit, .rect = {90, 85, 150, 13}},
    {.id = wizid::Browse, .kind = ControlKind::Button, .text = u"B&rowse...", .rect = {244, 84, 50, 14}},
    {.id = 1102, .kind = ControlKind::Static, .text = u"Click Next to continue.", .rect = {90, 135, 200, 8}},
};

// Twelve digits are far below what 64 bits hold, even after the shift from megabytes to bytes.
constexpr Control kSizeControls[] = {
    {.id = wizid::Bitmap, .kind = ControlKind::Picture, .rect = kPicture},
    {.id = 1110, .kind = ControlKind::Static, .text = u"&Size of the Virtual Disk (MB):", .rect = {90, 10, 200, 8}},
    {.id = wizid::Size, .kind = ControlKind::Edit, .rect = {90, 22, 70, 13}, .flags = Number, .limit = 12},
    {.id = wizid::SizeSpin, .kind = ControlKind::Placeholder, .rect = {160, 22, 10, 13}},
    {.id = 1111, .kind = ControlKind::Static, .text = u"Free space:", .rect = {90, 44, 60, 8}},
    {.id = wizid::FreeSpace, .kind = ControlKind::Static, .rect = {152, 44, 140, 8}},
    {.id = wizid::FatNotice, .kind = ControlKind::Static, .rect = {90, 60, 200, 20}, .flags = WordWrap},
    {.id = 1112, .kind = ControlKind::Static, .text = u"Click Next to continue.", .rect = {90, 135, 200, 8}},
};

constexpr ui::DialogTemplate kSheet{.id = 0, .caption = u"Zentrox+ Virtual Disk Wizard"};
const ui::DialogTemplate kFilePage{
    .id = 130, .caption = u"Start Page", .size = {300, 150}, .controls = kFileControls, .module = &managerResources()};
const ui::DialogTemplate kSizePage{
    .id = 144, .caption = u"Volume Page", .size = {300, 150}, .controls = kSizeControls, .module = &managerResources()};

std::string utf8(const std::u16string& text)
{
    return platform::toUtf8Lossy(text);
}

// Strips spaces and tabs at both ends only. A name made of nothing else comes back empty, which
// FilePage::OnWizardNext uses to refuse it.
std::u16string trimmed(std::u16string text)
{
    const auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
    while (!text.empty() && blank(text.back()))
        text.pop_back();
    while (!text.empty() && blank(text.front()))
        text.erase(text.begin());
    return text;
}

// Type 1 is the enhanced kind, any other value the compatible one. The extension comes without its
// dot, so callers add it.
std::u16string extensionOf(int type)
{
    return type == 1 ? u"zxpvdisk" : u"mnt";
}

int box(QWidget* owner, std::uint32_t textId, std::uint32_t style)
{
    return ui::PromptService::messageBox(owner, ui::qs(managerText(textId)), ui::qs(managerText(txt::AppName)), style);
}

} // namespace

// ---- the pages' common part ---------------------------------------------------------------------

WizardPage::WizardPage(const ui::DialogTemplate& t, CreateSheet& sheet)
    : ui::PropertyPage(t), m_sheet(sheet), m_params(sheet.params()), m_calls(sheet.calls())
{}

// Page classes that override this have to call it as well, or their picture stays empty.
bool WizardPage::OnInitDialog()
{
    setCoverBitmap(wizid::Bitmap, m_sheet.picture(), Qt::AlignTop);
    return true;
}

// The buttons are requested by a posted message, not set at once, so requests take effect in the
// order they were made. KeyPage also uses this to switch Next on and off while the user types.
void WizardPage::activated(std::uint32_t buttons)
{
    m_sheet.postMessage(ui::PSM_SETWIZBUTTONS, 0, static_cast<ui::LPARAM>(buttons));
    m_sheet.setCaption(ui::qs(managerText(txt::WizardTitle)));
}

// ---- file page ----------------------------------------------------------------------------------

FilePage::FilePage(CreateSheet& sheet) : WizardPage(kFilePage, sheet) {}

std::u16string FilePage::proposedPath() const
{
    const std::u16string folder = m_calls.lastPath ? m_calls.lastPath() : std::u16string();
    const std::u16string name = managerText(txt::DefaultName);
    const std::u16string extension = extensionOf(m_params.type);
    std::u16string path = folder + name + u"." + extension;
    for (std::uint64_t n = 1; m_calls.exists(utf8(path)); ++n)
        path = ui::res::formatText(u"%s%s (%I64u).%s", {folder, name, n, extension});
    return path;
}

bool FilePage::OnInitDialog()
{
    WizardPage::OnInitDialog();
    // Remembered so that a later change of type can tell an untouched suggestion from a path the
    // user typed.
    m_defaultPath = proposedPath();
    setItemText(wizid::Path, ui::qs(m_defaultPath));
    checkRadioButton(wizid::Compatible, wizid::Enhanced, m_params.type == 1 ? wizid::Enhanced : wizid::Compatible);
    enableItem(wizid::Explanation, m_params.type == 1);
    return true;
}

void FilePage::OnCommand(int id, ui::Notification code)
{
    if (code == ui::Notification::Clicked && (id == wizid::Compatible || id == wizid::Enhanced)) {
        const int type = isChecked(wizid::Enhanced) ? 1 : 0;
        // A click on the type that is already selected leaves the path alone.
        if (type != m_params.type) {
            m_params.type = type;
            enableItem(wizid::Explanation, type == 1);
            const std::u16string typed = itemText(wizid::Path).toStdU16String();
            const auto parts = splitPath(typed);
            // A path of the user's own keeps its folder and name and only changes its extension,
            // so D:\a\disk.mnt becomes D:\a\disk.zxpvdisk. An untouched suggestion, or a path that
            // does not split, is replaced by a new suggestion, since another number may be free
            // under the other extension.
            if (!sameIgnoringCase(typed, m_defaultPath) && parts) {
                setItemText(wizid::Path, ui::qs(parts->folder() + trimmed(parts->fileName) + u"." + extensionOf(type)));
            } else {
                m_defaultPath = proposedPath();
                setItemText(wizid::Path, ui::qs(m_defaultPath));
            }
        }
    } else if (code == ui::Notification::Clicked && id == wizid::Browse) {
        ui::FileDialogRequest request;
        request.owner = hostWidget();
        request.title = ui::qs(managerText(txt::BrowseTitle));
        request.fileName = itemText(wizid::Path);
        request.defaultExtension = ui::qs(extensionOf(m_params.type));
        request.filters = {{ui::qs(managerText(txt::FileFilter) + u" (*." + extensionOf(m_params.type) + u")"),
                            ui::qs(u"*." + extensionOf(m_params.type))}};
        request.flags = ui::OFN_PATHMUSTEXIST | ui::OFN_HIDEREADONLY;
        // No value means that the dialog was cancelled, and the path stays as it was.
        if (const auto chosen = ui::PromptService::saveFile(request)) {
            setItemText(wizid::Path, *chosen);
            if (m_calls.saveLastPath)
                m_calls.saveLastPath(chosen->toStdU16String());
        }
    }
    ui::PropertyPage::OnCommand(id, code);
}

bool FilePage::OnSetActive()
{
    // Back here: the name held for a new container is given up until Next again.
    if (m_params.reserved && !m_params.targetExisted) {
        // If the reservation stayed, the next pass through checkTarget could take the wizard's own
        // placeholder for an existing file and ask whether to replace it.
        m_calls.removeReservation(utf8(m_params.path));
        m_params.reserved = false;
    }
    activated(ui::PSWIZB_NEXT);
    return true;
}

// Checks the folder first, then the file, and shows one message for the first failure. The shared
// parameters are written only at the end, so a refused path leaves the previous values in place.
bool FilePage::checkTarget(const std::u16string& path)
{
    QWidget* owner = hostWidget();
    const auto parts = splitPath(path);
    if (!parts)
        return false;
    // A bare file name has no folder part and is checked against the current directory.
    const std::string folder = utf8(parts->folder().empty() ? u"." : parts->folder());
    const std::string file = utf8(path);
    if (!m_calls.exists(folder)) {
        box(owner, txt::NoFolder, ui::MB_OK);
        return false;
    }
    if (!m_calls.isDirectory(folder)) {
        box(owner, txt::NotAFolder, ui::MB_OK);
        return false;
    }
    if (m_calls.compressed(folder)) {
        box(owner, txt::CompressedFolder, ui::MB_OK);
        return false;
    }
    const bool fat = m_calls.fatVolume(folder);
    const auto free = m_calls.freeBytes(folder);
    if (!free) {
        box(owner, txt::NoFreeSpace, ui::MB_ICONERROR);
        return false;
    }
    std::uint64_t available = *free;
    const bool existed = m_calls.exists(file);
    if (existed) {
        // The user is asked before the file is opened, so a No leaves it untouched.
        if (box(owner, txt::ReplaceQuestion, ui::MB_YESNO | ui::MB_ICONQUESTION) != ui::IDYES)
            return false;
        const auto size = m_calls.openExisting(file);
        if (!size) {
            box(owner, txt::ExistingLocked, ui::MB_OK);
            return false;
        }
        // The existing file will be replaced, so its space counts as available: 50 MB free and an
        // old file of 200 MB allow 250 MB.
        available += *size;
    }
    if (available < kMinimumFreeBytes) {
        box(owner, txt::NotEnoughSpace, ui::MB_ICONERROR);
        return false;
    }
    if (!m_calls.folderWritable(folder)) {
        box(owner, txt::FolderNotWritable, ui::MB_ICONERROR);
        return false;
    }
    // From here on the target is accepted. The size page takes its limits from these values, and
    // targetExisted decides whether the name has to be reserved.
    m_params.fatTarget = fat;
    m_params.targetExisted = existed;
    m_params.freeSpace = available;
    m_params.path = path;
    return true;
}

// Takes the path through its checks in order: form, name, length, target. The name is reserved
// last, so none of the refusals before that leaves a reservation behind.
ui::LRESULT FilePage::OnWizardNext()
{
    m_params.type = isChecked(wizid::Enhanced) ? 1 : 0;
    const std::u16string typed = itemText(wizid::Path).toStdU16String();
    const auto parts = splitPath(typed);
    // A part over 255 units does not split: refused rather than cut.
    if (typed.size() < 3 || !parts) {
        box(hostWidget(), txt::InvalidPath, ui::MB_ICONERROR);
        return -1;
    }
    // A name of blanks only would leave a file with nothing but an extension.
    if (trimmed(parts->fileName).empty()) {
        box(hostWidget(), txt::NoFileName, ui::MB_ICONERROR);
        return -1;
    }
    // Any extension typed is replaced by the type's own.
    const std::u16string path = parts->folder() + trimmed(parts->fileName) + u"." + extensionOf(m_params.type);
    // The completed path goes back into the box, so the user sees the real file name before any
    // question about it appears.
    setItemText(wizid::Path, ui::qs(path));
    // splitPath has limited the part in UTF-16 units, while this limit is in UTF-8 bytes. A name
    // of 100 characters can take 300 bytes, so it is measured again, with its extension.
    if (platform::toUtf8Lossy(trimmed(parts->fileName) + u"." + extensionOf(m_params.type)).size() > kPartRoom) {
        box(hostWidget(), txt::InvalidPath, ui::MB_ICONERROR);
        return -1;
    }
    if (!checkTarget(path))
        return -1;
    if (m_calls.saveLastPath)
        m_calls.saveLastPath(path);
    // An existing file already occupies its name. Only a new one has to be held while the user
    // goes through the remaining pages.
    if (!m_params.targetExisted) {
        if (!m_calls.reserve(utf8(path))) {
            box(hostWidget(), txt::ReserveFailed, ui::MB_OK);
            return -1;
        }
        m_params.reserved = true;
    }
    return 0;
}

// Gives up a name that is still reserved when the wizard closes. A file that was there before is
// left alone, and clearing the flag makes a second call do nothing.
void FilePage::OnDestroy()
{
    if (m_params.reserved && !m_params.targetExisted)
        m_calls.removeReservation(utf8(m_params.path));
    m_params.reserved = false;
}

// ---- size page ----------------------------------------------------------------------------------

SizePage::SizePage(CreateSheet& sheet) : WizardPage(kSizePage, sheet) {}

bool SizePage::OnInitDialog()
{
    WizardPage::OnInitDialog();
    // The spin control beside the size, its two arrows repeating while held.
    auto* spin = new QWidget;
    auto* arrows = new QVBoxLayout(spin);
    arrows->setContentsMargins(0, 0, 0, 0);
    arrows->setSpacing(0);
    for (const auto& [name, type, delta] : {std::tuple{"up", Qt::UpArrow, 1}, std::tuple{"down", Qt::DownArrow, -1}}) {
        auto* arrow = new QToolButton(spin);
        arrow->setObjectName(QString::fromLatin1(name));
        arrow->setArrowType(type);
        arrow->setAutoRepeat(true);
        // The arrows do not take the focus, so the user can go on typing in the size box after a
        // click.
        arrow->setFocusPolicy(Qt::NoFocus);
        arrow->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        // The step is copied into the handler because the list it comes from is gone after the
        // loop.
        QObject::connect(arrow, &QToolButton::clicked, hostWidget(), [this, d = delta] { step(d); });
        arrows->addWidget(arrow);
    }
    replaceControl(wizid::SizeSpin, spin);
    return true;
}

// Steps from the number in the box, or from the last accepted size if the box holds none. Down
// stops at 0, because an unsigned value would wrap around. The upper limit is left to OnCommand,
// which reacts to the changed text and puts the old size back.
void SizePage::step(int delta)
{
    bool ok = false;
    const std::uint64_t typed = itemText(wizid::Size).toULongLong(&ok);
    const std::uint64_t from = ok ? typed : m_megabytes;
    const std::uint64_t to = delta < 0 ? (from == 0 ? 0 : from - 1) : from + 1;
    setItemText(wizid::Size, QString::number(to));
}

bool SizePage::OnSetActive()
{
    if (m_params.freeSpace != m_seenFree) {
        // Values the user typed survive going back and forth to an unchanged target.
        m_seenFree = m_params.freeSpace;
        const std::uint64_t freeMegabytes = m_params.freeSpace >> 20;
        // On a FAT target the limit is the smaller of the free space and the fixed maximum, while
        // the page still displays the full free space.
        m_maximum = m_params.fatTarget ? std::min(freeMegabytes, kFatMaximumMegabytes) : freeMegabytes;
        setItemText(wizid::FreeSpace, ui::qs(ui::res::formatText(u"%I64u MB", {freeMegabytes})));
        // Suggests a tenth of the maximum but at least 10 MB: 5120 MB give 512, and 60 MB give 10
        // instead of 6.
        m_megabytes = std::max<std::uint64_t>(10, m_maximum / 10);
        // Marks the change as the page's own, so that OnCommand does not treat it as typing. The
        // flag has to surround each such setItemText call.
        m_adjusting = true;
        setItemText(wizid::Size, QString::number(m_megabytes));
        m_adjusting = false;
        if (m_params.fatTarget)
            setItemText(wizid::FatNotice, ui::qs(managerText(txt::FatMaximum)));
    }
    activated(ui::PSWIZB_BACK | ui::PSWIZB_NEXT);
    return true;
}

void SizePage::OnCommand(int id, ui::Notification code)
{
    if (id == wizid::Size && code == ui::Notification::Changed && !m_adjusting) {
        bool ok = false;
        const QString text = itemText(wizid::Size);
        // An empty box counts as 0 and is accepted, so the user can clear it before typing a new
        // number. OnWizardNext deals with a value that stays too small.
        const std::uint64_t value = text.isEmpty() ? 0 : text.toULongLong(&ok);
        // With a maximum of 500, typing 1 after 50 gives 501, and the box goes back to 50, the
        // last accepted size.
        if ((!text.isEmpty() && !ok) || value > m_maximum) {
            // A size above the maximum cannot be typed.
            m_adjusting = true;
            setItemText(wizid::Size, QString::number(m_megabytes));
            m_adjusting = false;
        } else {
            m_megabytes = value;
        }
    }
    ui::PropertyPage::OnCommand(id, code);
}

// A size under 10 MB is raised to 10 with a message, and the wizard goes on with it instead of
// staying on the page.
ui::LRESULT SizePage::OnWizardNext()
{
    if (m_megabytes < 10) {
        box(hostWidget(), txt::MinimumSize, ui::MB_ICONINFORMATION);
        m_megabytes = 10;
        m_adjusting = true;
        setItemText(wizid::Size, QStringLiteral("10"));
        m_adjusting = false;
    }
    // Megabytes become bytes here: 10 shifted left by 20 gives 10485760.
    m_params.size = m_megabytes << 20;
    std::uint8_t slot = 0;
    std::u16string name;
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    // The key goes into local variables first and reaches the shared parameters only if policy
    // really names one. In that case there is nothing to choose and the key page is skipped;
    // keyByPolicy lets the options page skip it on the way back too.
    if (m_calls.policyKey && m_calls.policyKey(m_params.serial, slot, name, keyId, keySubId)) {
        m_params.keySlot = slot;
        m_params.keyName = name;
        m_params.keyId = keyId;
        m_params.keySubId = keySubId;
        m_params.keyByPolicy = true;
        m_params.passwordMode = false;
        return m_sheet.optionsPage.resourceId();
    }
    // Cleared because an earlier pass through this page may have set it; Back on the options page
    // would then miss the key page.
    m_params.keyByPolicy = false;
    return 0;
}

// ---- the sheet ----------------------------------------------------------------------------------

CreateSheet::CreateSheet(std::uint32_t serial, WizardCalls calls, QWidget* owner)
    : ui::PropertySheet(kSheet, Mode::Wizard, owner), m_calls(std::move(calls)), filePage(*this), sizePage(*this),
      keyPage(*this), optionsPage(*this), summaryPage(*this), createPage(*this), completePage(*this),
      cancelledPage(*this)
{
    // The pages were constructed just before and refer to these same parameters, so they see the
    // serial although it is set after them.
    m_params.serial = serial;
    m_picture = ui::res::GraphicsAssets::instance().bitmap(170);
    // The order of this list is the order of the wizard: a page that returns 0 from OnWizardNext
    // leads to the one after it, while a returned resource id jumps.
    for (ui::PropertyPage* page : std::initializer_list<ui::PropertyPage*>{
             &filePage, &sizePage, &keyPage, &optionsPage, &summaryPage, &createPage, &completePage, &cancelledPage})
        AddPage(page);
}

CreateSheet::~CreateSheet() = default;

// Picks out what the caller needs once the sheet is gone. Forced unmount is reported only together
// with automatic unmount.
CreatedContainer CreateSheet::created() const
{
    CreatedContainer c;
    c.path = m_params.path;
    c.automount = m_params.automount;
    c.autoUnmount = m_params.autoUnmount;
    c.forceUnmount = m_params.autoUnmount && m_params.forceUnmount;
    c.mountNow = m_params.mountAfter;
    return c;
}

// Makes the wizard start in the caller's last folder and write a new one back to it. Both lambdas
// hold a reference to lastFolder, so that string has to outlive the calls.
void shareLastFolder(WizardCalls& calls, std::u16string& lastFolder)
{
    calls.lastPath = [&lastFolder] { return lastFolder; };
    // The previous saveLastPath is moved into the new one before it is replaced, so storing still
    // happens. It may be empty, hence the check inside.
    calls.saveLastPath = [&lastFolder, store = std::move(calls.saveLastPath)](std::u16string_view path) {
        if (store)
            store(path);
        // Kept in memory whether or not it could be stored, as Import keeps its own.
        if (std::optional<std::u16string> folder = lastPathFolder(path))
            lastFolder = std::move(*folder);
    };
}

// Runs the wizard modally and returns true only if it was finished. The created details are left
// untouched otherwise.
bool runCreateWizard(QWidget* owner, std::uint32_t serial, std::u16string& lastFolder, CreatedContainer& created,
                     const std::function<void(QWidget* window)>& running)
{
    WizardCalls calls = realWizardCalls();
    shareLastFolder(calls, lastFolder);
    CreateSheet sheet(serial, std::move(calls), owner);
    if (running)
        running(&sheet);
    const int result = sheet.DoModal();
    // The sheet lives on this function's stack. Passing null after the modal loop lets the caller
    // drop its pointer before the window is destroyed.
    if (running)
        running(nullptr);
    if (result != ui::ID_WIZFINISH)
        return false;
    created = sheet.created();
    return true;
}

} // namespace zxp::vdman
