/*
 * Shows the shredder's About box and its options dialog. The options dialog loads the stored
 * settings into m_settings when it opens, fills the method list and uses showMethod() to keep the
 * description and the link in step with the selection. OK puts the chosen method into m_settings
 * and writes the whole structure back; no other handler here writes to the store.
 */
#include "desktop/shredder/host/ShredDialogs.h"

#include "desktop/shredder/ShredTexts.h"
#include "platform/process/Process.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/UiConstants.h"
#include "ui/resources/GraphicsAssets.h"

#include <QLabel>

namespace zxp::shredder {

namespace {

using ui::Control;
using ui::ControlKind;
namespace Flag = ui::ControlFlag;

constexpr Control kAboutControls[] = {
    {.id = 1040, .kind = ControlKind::Picture, .rect = {6, 6, 21, 20}},
    {.id = 1032,
     .kind = ControlKind::Static,
     .text = u"Zentrox+ Shredder",
     .rect = {36, 8, 195, 9},
     .flags = Flag::Bold},
    {.id = 1006, .kind = ControlKind::Static, .rect = {36, 19, 195, 9}},
    {.id = 1041, .kind = ControlKind::Separator, .rect = {6, 32, 283, 2}},
    {.id = 1005, .kind = ControlKind::Static, .rect = {11, 40, 273, 43}, .flags = Flag::WordWrap},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {240, 9, 50, 14}},
};
constexpr ui::DialogTemplate kAboutTemplate{.id = kAboutDialogId,
                                            .caption = u"About Zentrox+ Shredder",
                                            .size = {295, 98},
                                            .controls = kAboutControls,
                                            .module = nullptr};

constexpr Control kOptionsControls[] = {
    {.id = 1009, .kind = ControlKind::GroupBox, .text = u"Method", .rect = {6, 3, 267, 87}},
    {.id = 1011, .kind = ControlKind::Static, .text = u"Pattern:", .rect = {15, 18, 42, 8}},
    {.id = kOptionsMethod, .kind = ControlKind::ComboBox, .rect = {60, 15, 174, 75}},
    {.id = kOptionsDescription, .kind = ControlKind::Static, .rect = {15, 36, 249, 38}, .flags = Flag::WordWrap},
    {.id = kOptionsLink, .kind = ControlKind::Static, .rect = {15, 78, 249, 9}},
    {.id = 1010, .kind = ControlKind::GroupBox, .text = u"Other", .rect = {6, 90, 267, 36}},
    {.id = kOptionsPageFile,
     .kind = ControlKind::CheckBox,
     .text = u"Clear swap on system shutdown",
     .rect = {15, 103, 253, 16},
     .flags = Flag::Disabled},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {169, 133, 50, 14}},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {223, 133, 50, 14}},
};
constexpr ui::DialogTemplate kOptionsTemplate{
    .id = kOptionsDialogId, .caption = u"Shredder Options", .size = {279, 151}, .controls = kOptionsControls};

// The settings number the methods from 1 to 4, while the list rows run from 0 to 3. The ids of the
// names, descriptions and links are each computed by adding the row to the first id, so each group
// must stay consecutive and in the same order.
constexpr int kMethods = 4;

QString q(std::uint32_t id)
{
    return ui::qs(shredText(id));
}

// The link sentence as rich text: the paper link is the only anchor the texts carry.
QString linkRichText(const QString& text)
{
    // Everything is escaped first and then only this exact anchor and its closing tag are
    // restored, so any other markup or an ampersand in a text appears as plain characters. An
    // anchor with another target or spelling would stay visible as text and not work as a link.
    QString escaped = text.toHtmlEscaped();
    escaped.replace(QStringLiteral("&lt;a href=&quot;epilogue&quot;&gt;"), QStringLiteral("<a href=\"epilogue\">"));
    escaped.replace(QStringLiteral("&lt;/a&gt;"), QStringLiteral("</a>"));
    return escaped;
}

} // namespace

ShredAboutDialog::ShredAboutDialog(QWidget* owner) : ui::Dialog(kAboutTemplate, owner) {}

bool ShredAboutDialog::OnInitDialog()
{
    setItemText(1005, q(shredtxt::AboutNotice));
    setItemText(1006, q(shredtxt::AboutOwnership));
    const QImage icon =
        ui::res::GraphicsAssets::instance().iconImage(1, QSize(32, 32), ui::res::AssetLibrary::ShellIcons);
    // Without the icon the dialog still opens and the picture field stays empty.
    if (!icon.isNull())
        setBitmap(1040, icon);
    return true;
}

ShredOptionsDialog::ShredOptionsDialog(QWidget* owner) : ui::Dialog(kOptionsTemplate, owner) {}

bool ShredOptionsDialog::OnInitDialog()
{
    // The dialog still opens, on the defaults, so that OK can try to store a choice anew.
    if (ReadShredSettings(m_settings) != 0)
        (void)ui::PromptService::messageBox(nullptr, q(shredtxt::SettingsReadFailed), q(shredtxt::ErrorCaption),
                                            ui::MB_OK);
    for (int i = 0; i < kMethods; ++i)
        (void)addString(kOptionsMethod, q(shredtxt::MethodName1 + static_cast<std::uint32_t>(i)));
    // A stored method outside 1..4 selects nothing; OK then keeps it unless another is chosen.
    const int index = static_cast<int>(m_settings.method) - 1;
    // A stored 3 gives index 2 and selects the third row, while a stored 0 gives -1 and is left
    // out here.
    if (index >= 0 && index < kMethods) {
        setCurSel(kOptionsMethod, index);
        showMethod(index);
    }
    if (auto* link = control<QLabel>(kOptionsLink)) {
        link->setTextFormat(Qt::RichText);
        // These flags let the link be followed by mouse or keyboard without making the text
        // selectable.
        link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        // The target named in the anchor is ignored: whatever the text says, the constant address
        // is opened. The label is also the context of the connection, which therefore ends with
        // it.
        QObject::connect(link, &QLabel::linkActivated, link, [this](const QString&) {
            m_opened = kGutmannEpilogueAddress;
            (void)platform::openAddress(std::string_view(kGutmannEpilogueAddress));
        });
    }
    // The system has no page file to clear: the setting is kept for export, shown but not offered.
    setCheckState(kOptionsPageFile, m_settings.clearPageFile == 1 ? ui::BST_CHECKED : ui::BST_UNCHECKED);
    // The box is never read back, so OK stores the clearPageFile value just as it was loaded.
    enableItem(kOptionsPageFile, false);
    item(kOptionsPageFile)->setToolTip(q(shredtxt::PageFileTip));
    setItemText(ui::IDOK, q(shredtxt::Ok));
    setItemText(ui::IDCANCEL, q(shredtxt::Cancel));
    return true;
}

void ShredOptionsDialog::showMethod(int index)
{
    // Takes the list row, not the stored method number: row 2 shows the third description and the
    // third link text.
    const auto i = static_cast<std::uint32_t>(index);
    setItemText(kOptionsDescription, q(shredtxt::MethodDescription1 + i));
    if (auto* link = control<QLabel>(kOptionsLink))
        link->setText(linkRichText(q(shredtxt::MethodLink1 + i)));
}

void ShredOptionsDialog::OnCommand(int id, ui::Notification code)
{
    if (id == kOptionsMethod && code == ui::Notification::SelectionChanged) {
        const int sel = curSel(kOptionsMethod);
        // With no row selected the index is negative and would point before the first text id, so
        // the old texts stay.
        if (sel >= 0)
            showMethod(sel);
        return;
    }
    ui::Dialog::OnCommand(id, code);
}

void ShredOptionsDialog::OnOK()
{
    const int sel = curSel(kOptionsMethod);
    // Back from row to stored number: row 0 becomes method 1 and row 3 becomes method 4.
    if (sel >= 0)
        m_settings.method = static_cast<std::uint32_t>(sel + 1);
    // A failed write is reported, yet the dialog closes all the same and the new choice is not
    // kept.
    if (WriteShredSettings(m_settings) != 0) {
        (void)ui::PromptService::messageBox(this, QStringLiteral("Failed to open settings key (write)"),
                                            q(shredtxt::ErrorCaption), ui::MB_OK);
    }
    EndDialog(ui::IDOK);
}

} // namespace zxp::shredder
