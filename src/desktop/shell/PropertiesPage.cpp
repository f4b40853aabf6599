/*
 * Reads the headers of the selected encrypted files, or the data of one encrypted folder, into an
 * EncryptionPageRecord and shows it on a one-page property sheet. runProperties first learns the
 * token serial, then builds the record through folderRecord or fileSelectionRecord, and opens the
 * sheet only when a record came back. The page turns that record into texts and visibility in
 * OnInitDialog. Its one input, the hide check box, leaves through the callback from
 * folderHideOption when OnApply runs. The ZxpFldr functions are weak symbols that may be null, so
 * each is tested before it is called.
 */
#include "desktop/shell/PropertiesPage.h"

#include "clients/zxpapi/zxpapi.h"
#include "desktop/shell/Host.h"
#include "desktop/shell/ShellCalls.h"
#include "desktop/shell/ShellHelpers.h"
#include "desktop/shell/ShellTexts.h"
#include "file-api/ZXPMAFApi.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/GraphicsAssets.h"

#include <QCheckBox>

#include <array>
#include <iostream>

#pragma weak ZxpFldr_PathIsFolder
#pragma weak ZxpFldr_GetFolderInfo
#pragma weak ZxpFldr_SetFolderHideOption

namespace zxp::shell {

namespace fs = std::filesystem;
using namespace ui::ControlFlag;
using ui::ControlKind;

namespace {

using P = EncryptionPropertyPage;

// The size row and the hide box share the place at y = 138, so only one of them may be visible.
// The box starts hidden here and OnInitDialog decides between the two.
constexpr ui::Control kPageControls[] = {
    {.id = P::Icon, .kind = ControlKind::Picture, .rect = {7, 7, 21, 20}},
    {.id = P::FirstCount, .kind = ControlKind::Static, .rect = {36, 8, 184, 9}},
    {.id = P::SecondCount, .kind = ControlKind::Static, .rect = {36, 19, 184, 9}},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Separator, .rect = {7, 34, 213, 1}},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Encryption type:", .rect = {7, 42, 70, 9}},
    {.id = P::Type, .kind = ControlKind::Static, .rect = {80, 42, 140, 9}},
    {.id = P::KeyGroup, .kind = ControlKind::GroupBox, .text = u"Encryption Key Details", .rect = {7, 56, 213, 52}},
    {.id = P::KeyNameLabel, .kind = ControlKind::Static, .text = u"Key name:", .rect = {14, 68, 62, 9}},
    {.id = P::KeyName, .kind = ControlKind::Static, .rect = {80, 68, 134, 9}},
    {.id = P::KeySerialLabel, .kind = ControlKind::Static, .text = u"Serial number:", .rect = {14, 80, 62, 9}},
    {.id = P::KeySerial, .kind = ControlKind::Static, .rect = {80, 80, 134, 9}},
    {.id = P::AlgorithmLabel, .kind = ControlKind::Static, .text = u"Algorithm:", .rect = {14, 92, 62, 9}},
    {.id = P::Algorithm, .kind = ControlKind::Static, .rect = {80, 92, 134, 9}},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Encrypted on:", .rect = {7, 116, 70, 9}},
    {.id = P::EncryptedOn, .kind = ControlKind::Static, .rect = {80, 116, 140, 18}, .flags = WordWrap},
    {.id = P::SizeLabel,
     .kind = ControlKind::Static,
     .text = u"Size before encryption:",
     .rect = {7, 138, 70, 18},
     .flags = WordWrap},
    {.id = P::Size, .kind = ControlKind::Static, .rect = {80, 138, 140, 9}},
    {.id = P::HideBox,
     .kind = ControlKind::CheckBox,
     .text = u"Hide folder when not logged in",
     .rect = {7, 138, 213, 10},
     .flags = Hidden},
    {.id = P::Warning,
     .kind = ControlKind::Static,
     .text = u"WARNING: You DO NOT have the appropriate encryption key necessary to gain access to this encrypted "
             u"resource.",
     .rect = {7, 154, 213, 27},
     .flags = Hidden | WordWrap},
};
// The page and the sheet are both titled with the product's name.
constexpr ui::DialogTemplate kPage{.id = 201, .caption = u"Zentrox+", .size = {227, 190}, .controls = kPageControls};
constexpr ui::DialogTemplate kSheet{.id = 0, .caption = u"Zentrox+"};

} // namespace

EncryptionPropertyPage::EncryptionPropertyPage(EncryptionPageRecord record, SetHideOption setHide)
    : PropertyPage(kPage), m_record(std::move(record)), m_setHide(std::move(setHide))
{}

bool EncryptionPropertyPage::OnInitDialog()
{
    const QIcon icon = ui::res::GraphicsAssets::instance().icon(108);
    // Without the icon the picture control is left as the template made it, and the page still
    // opens.
    if (!icon.isNull())
        setIcon(Icon, icon);
    const EncryptionPageView v = encryptionPageView(m_record);
    setItemText(FirstCount, ui::qs(v.firstCount));
    setItemText(SecondCount, ui::qs(v.secondCount));
    showItem(SecondCount, !v.secondCount.empty());
    setItemText(Type, ui::qs(v.type));
    // Without key details the labels and the frame stay visible but greyed, while the values next
    // to them are hidden.
    for (int label : {KeyNameLabel, KeySerialLabel, AlgorithmLabel, KeyGroup})
        enableItem(label, v.keyDetails);
    for (int value : {KeyName, KeySerial, Algorithm})
        showItem(value, v.keyDetails);
    setItemText(KeyName, ui::qs(v.keyName));
    setItemText(KeySerial, ui::qs(v.keySerial));
    setItemText(Algorithm, ui::qs(v.algorithm));
    setItemText(EncryptedOn, ui::qs(v.encryptedOn));
    setItemText(Size, ui::qs(v.size));
    // Both halves of the size row go when the hide box takes their place.
    showItem(SizeLabel, !v.hideBox);
    showItem(Size, !v.hideBox);
    showItem(HideBox, v.hideBox);
    // The box is set up only when the view shows it; the null test covers a control that is not a
    // QCheckBox.
    if (auto* box = control<QCheckBox>(HideBox); box != nullptr && v.hideBox) {
        box->setTristate(v.hideTristate);
        setCheckState(HideBox, v.hideState);
        enableItem(HideBox, v.hideEnabled);
    }
    showItem(Warning, v.warning);
    return true;
}

// A click on the hide box only marks the page as changed; its state is not read until OnApply. The
// base class gets every command, including this one.
void EncryptionPropertyPage::OnCommand(int id, ui::Notification code)
{
    if (id == HideBox && code == ui::Notification::Clicked)
        SetModified(true);
    PropertyPage::OnCommand(id, code);
}

// Takes the box's state into the record and passes it to the callback. A page for files, or one
// whose box is not shown, has nothing to write and succeeds at once.
bool EncryptionPropertyPage::OnApply()
{
    if (!m_record.folderPage || !isItemShown(HideBox))
        return true;
    const int state = checkState(HideBox);
    const std::optional<int> option = hideOptionToApply(state);
    // Checked gives Hidden, unchecked gives Shown, and the third state gives Undecided, so the
    // record keeps the difference between "show" and "no decision".
    m_record.hideFlags = static_cast<std::uint32_t>(state == ui::BST_CHECKED     ? hide::Hidden
                                                    : state == ui::BST_UNCHECKED ? hide::Shown
                                                                                 : hide::Undecided);
    // Nothing is written when the state maps to no option. The callback is tested too, because the
    // constructor's default is an empty function and calling that would throw.
    if (option && m_setHide)
        (void)m_setHide(m_record.folder, *option);
    return true;
}

EncryptionPropertySheet::EncryptionPropertySheet(EncryptionPageRecord record,
                                                 EncryptionPropertyPage::SetHideOption setHide)
    : PropertySheet(kSheet, Mode::Tabbed),
      m_page(std::make_unique<EncryptionPropertyPage>(std::move(record), std::move(setHide)))
{
    // The base class gets a bare pointer; m_page keeps the ownership, so the page has to live as
    // long as the sheet uses it.
    AddPage(m_page.get());
}

EncryptionPropertySheet::~EncryptionPropertySheet()
{
    // The page goes before the sheet's widget does.
    m_page.reset();
}

// Splits the selection by signature: of three files with one unencrypted, two become headers and
// others ends at 1. A path that cannot be widened counts among the others as well.
std::optional<EncryptionPageRecord> fileSelectionRecord(const std::vector<fs::path>& files,
                                                        const KeyNameLookup& keyName)
{
    std::vector<HeaderRead> headers;
    std::uint32_t others = 0;
    // Held until the return, so it spans the header reads and any key name lookup that
    // summarizeFiles makes.
    TokenLibraryUse library;
    for (const fs::path& file : files) {
        const auto wide = widePath(file);
        if (!wide || !hasEncryptedFileSignature(file)) {
            ++others;
            continue;
        }
        HeaderRead h;
        std::array<char16_t, 64> algorithm{};
        std::uint32_t password = 0;
        // The status is stored, not tested: a file whose header cannot be read still goes to
        // summarizeFiles. The buffer size is given in characters (64), not bytes.
        h.status =
            shellCalls().GetFileInfo(wide->c_str(), &h.keyId, &h.keySubId, algorithm.data(),
                                     static_cast<std::uint32_t>(algorithm.size()), &password, &h.time, &h.plainSize);
        // The length is bounded by the buffer, so a name that fills all 64 characters without a
        // terminator is not read past its end.
        h.algorithm.assign(algorithm.data(), platform::boundedLength(algorithm.data(), algorithm.size()));
        h.password = password != 0;
        headers.push_back(std::move(h));
    }
    if (headers.empty())
        return std::nullopt;
    return summarizeFiles(headers, others, keyName);
}

std::optional<EncryptionPageRecord> folderRecord(const fs::path& folder, bool loggedIn, const KeyNameLookup& keyName)
{
    const auto wide = widePath(folder);
    // The null tests must stand before the call in this chain. PathIsFolder answers 0 for a folder
    // to go on with; any other value means no page.
    if (!wide || ZxpFldr_PathIsFolder == nullptr || ZxpFldr_GetFolderInfo == nullptr ||
        ZxpFldr_PathIsFolder(wide->c_str()) != 0)
        return std::nullopt;
    FolderRead read;
    std::array<char16_t, 64> algorithm{};
    std::uint32_t apiAlgorithm = 0;
    int hidden = 0;
    if (ZxpFldr_GetFolderInfo(wide->c_str(), nullptr, 0, nullptr, 0, algorithm.data(),
                              static_cast<std::uint32_t>(algorithm.size()), &apiAlgorithm, &read.time, &read.keyId,
                              &read.keySubId, &hidden) != 0)
        return std::nullopt;
    read.algorithm.assign(algorithm.data(), platform::boundedLength(algorithm.data(), algorithm.size()));
    read.hidden = hidden != 0;
    return summarizeFolder(folder, read, loggedIn, keyName);
}

EncryptionPropertyPage::SetHideOption folderHideOption()
{
    return [](const fs::path& folder, int option) -> std::uint32_t {
        const auto wide = widePath(folder);
        // The contract of SetHideOption is 0 or a status, so a path that cannot be widened or an
        // absent folder layer is reported as a nonzero value.
        if (!wide || ZxpFldr_SetFolderHideOption == nullptr)
            return 0xE000007E;
        // Taken inside the lambda because it runs when the page is applied, after the guards used
        // for building the record have ended.
        TokenLibraryUse library;
        return ZxpFldr_SetFolderHideOption(wide->c_str(), option);
    };
}

// The lookup keeps its own copy of the serial. It takes no TokenLibraryUse itself:
// fileSelectionRecord and the folder branch of runProperties hold one while it can run.
KeyNameLookup tokenKeyNames(std::uint32_t serial)
{
    return [serial](std::uint32_t keyId, std::uint16_t keySubId) -> std::optional<std::u16string> {
        std::array<char16_t, 64> name{};
        if (Zxp_GetEncryptionKeyInformationW(serial, keyId, keySubId, nullptr, name.data(),
                                             static_cast<std::uint32_t>(name.size()), nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr) != 0)
            return std::nullopt;
        return std::u16string(name.data(), platform::boundedLength(name.data(), name.size()));
    };
}

int runProperties(const std::vector<fs::path>& paths)
{
    std::uint32_t serial = 0;
    BOOL loggedIn = 0;
    {
        // The block ends this use before the record is built; both branches below take their own.
        TokenLibraryUse library;
        if (shellCalls().GetLoggedInToken(&serial, &loggedIn) != 0 || loggedIn == 0)
            serial = 0; // key names then read "<unknown>"
    }
    // Serial 0 stands for "nobody logged in" from here on: it gives an empty lookup and makes
    // folderRecord's loggedIn false.
    const KeyNameLookup names = serial != 0 ? tokenKeyNames(serial) : KeyNameLookup{};
    std::error_code ec;
    std::optional<EncryptionPageRecord> record;
    // Only a folder selected alone gets the folder page. With a folder and two files selected, the
    // loop below drops the folder and the page describes the files. The error code keeps
    // is_directory from throwing; a path it cannot examine is treated as a file.
    if (paths.size() == 1 && fs::is_directory(paths.front(), ec)) {
        TokenLibraryUse library;
        record = folderRecord(paths.front(), serial != 0, names);
    } else {
        std::vector<fs::path> files;
        for (const fs::path& p : paths) {
            if (!fs::is_directory(p, ec))
                files.push_back(p);
        }
        record = fileSelectionRecord(files, names);
    }
    if (!record) {
        (void)ui::PromptService::messageBox(nullptr, ui::qs(text(txt::NoEncryptedSelected)), ui::qs(text(txt::Product)),
                                            ui::MB_OK | ui::MB_ICONINFORMATION);
        return kExitFailed;
    }
    EncryptionPropertySheet sheet(*record, folderHideOption());
    (void)sheet.DoModal();
    // Closing the sheet counts as success however the user closed it.
    return kExitOk;
}

} // namespace zxp::shell
