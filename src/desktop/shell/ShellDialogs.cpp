#include "desktop/shell/ShellDialogs.h"

#include "desktop/shell/SendTo.h"
#include "desktop/shell/ShellCalls.h"
#include "desktop/shell/ShellTexts.h"
#include "ui/QtText.h"
#include "ui/resources/GraphicsAssets.h"

#include <QApplication>
#include <QStyle>

namespace zxp::shell {

namespace {

using ui::Control;
using ui::ControlKind;
namespace ControlFlag = ui::ControlFlag;

constexpr Control kConflictControls[] = {
    {.id = ui::IDC_STATIC,
     .kind = ControlKind::Static,
     .text = u"The output file already exists. Please select one of the options below to resolve this conflict.",
     .flags = ControlFlag::WordWrap},
    {.id = ui::IDC_STATIC, .kind = ControlKind::GroupBox, .text = u"Select an option"},
    {.id = NameConflictDialog::Overwrite,
     .kind = ControlKind::Radio,
     .text = u"Attempt to overwrite the destination file:",
     .flags = ControlFlag::Group},
    {.id = NameConflictDialog::ExistingEdit, .kind = ControlKind::Edit, .flags = ControlFlag::ReadOnly},
    {.id = NameConflictDialog::NewName,
     .kind = ControlKind::Radio,
     .text = u"Keep the existing file and create a new destination file name:"},
    {.id = NameConflictDialog::NewNameEdit, .kind = ControlKind::Edit, .flags = ControlFlag::ReadOnly},
    {.id = NameConflictDialog::Skip,
     .kind = ControlKind::Radio,
     .text = u"Skip this file, and make no changes in the destination folder"},
    {.id = NameConflictDialog::ForAll, .kind = ControlKind::CheckBox, .text = u"Do this for all files"},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"OK"},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel"},
};
constexpr ui::DialogTemplate kConflictTemplate{
    .id = 202, .caption = u"Zentrox+", .controls = kConflictControls, .module = nullptr};

// The question's two lines and the check box share one left edge beside the icon, as a message
// box sets them; Yes and No sit at the bottom right.
constexpr Control kDeleteControls[] = {
    {.id = DeleteOriginalsDialog::Icon, .kind = ControlKind::Picture, .rect = {10, 10, 21, 20}},
    {.id = DeleteOriginalsDialog::FirstLine, .kind = ControlKind::Static, .rect = {40, 10, 190, 9}},
    {.id = DeleteOriginalsDialog::SecondLine, .kind = ControlKind::Static, .rect = {40, 22, 190, 9}},
    {.id = DeleteOriginalsDialog::DontAskAgain,
     .kind = ControlKind::CheckBox,
     .text = u"Do not ask me again",
     .rect = {40, 40, 150, 10}},
    {.id = ui::IDOK, .kind = ControlKind::Button, .text = u"&Yes", .rect = {126, 60, 50, 14}},
    {.id = ui::IDCANCEL, .kind = ControlKind::DefaultButton, .text = u"&No", .rect = {180, 60, 50, 14}},
};
constexpr ui::DialogTemplate kDeleteTemplate{
    .id = 204, .caption = u"Delete File?", .size = {240, 82}, .controls = kDeleteControls, .module = nullptr};

// Each choice: its radio button, its note below and its icon at the left.
constexpr Control kSendControls[] = {
    {.id = SendOptionDialog::Prompt, .kind = ControlKind::Static, .rect = {10, 8, 296, 10}},
    {.id = SendOptionDialog::ArchiveIcon, .kind = ControlKind::Picture, .rect = {12, 26, 21, 20}},
    {.id = SendOptionDialog::AsArchive,
     .kind = ControlKind::Radio,
     .rect = {42, 24, 264, 10},
     .flags = ControlFlag::Group},
    {.id = SendOptionDialog::ArchiveNote,
     .kind = ControlKind::Static,
     .rect = {54, 36, 252, 26},
     .flags = ControlFlag::WordWrap},
    {.id = SendOptionDialog::FilesIcon, .kind = ControlKind::Picture, .rect = {12, 72, 21, 20}},
    {.id = SendOptionDialog::AsFiles, .kind = ControlKind::Radio, .rect = {42, 70, 264, 10}},
    {.id = SendOptionDialog::FilesNote,
     .kind = ControlKind::Static,
     .rect = {54, 82, 252, 26},
     .flags = ControlFlag::WordWrap},
    {.id = SendOptionDialog::Always, .kind = ControlKind::CheckBox, .rect = {10, 118, 200, 10}},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .rect = {202, 136, 50, 14}},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .rect = {256, 136, 50, 14}},
};
constexpr ui::DialogTemplate kSendTemplate{
    .id = 203, .caption = u"Zentrox+", .size = {316, 157}, .controls = kSendControls, .module = nullptr};

QString pathText(const fs::path& p)
{
    return QString::fromUtf8(p.c_str());
}

} // namespace

NameConflictDialog::NameConflictDialog(QWidget* owner, QString title, QString existing, QString newName,
                                       std::uint32_t allChoice)
    : Dialog(kConflictTemplate, owner), m_title(std::move(title)), m_existing(std::move(existing)),
      m_newName(std::move(newName)), m_allChoice(allChoice)
{}

bool NameConflictDialog::OnInitDialog()
{
    setItemText(ExistingEdit, m_existing);
    setItemText(NewNameEdit, m_newName);
    setCaption(m_title);
    checkRadioButton(Overwrite, Skip, Overwrite);
    return true;
}

void NameConflictDialog::OnOK()
{
    if (isChecked(Overwrite))
        m_choice = conflict::Overwrite;
    else if (isChecked(NewName))
        m_choice = conflict::NewName;
    else
        m_choice = conflict::Skip;
    if (isChecked(ForAll))
        m_allChoice = m_choice;
    Dialog::OnOK();
}

void NameConflictDialog::OnCancel()
{
    m_choice = conflict::Skip;
    m_allChoice = conflict::Skip;
    Dialog::OnCancel();
}

DeleteOriginalsDialog::DeleteOriginalsDialog(QWidget* owner, std::size_t files)
    : Dialog(kDeleteTemplate, owner), m_files(files)
{}

bool DeleteOriginalsDialog::OnInitDialog()
{
    const QWidget* icon = item(Icon);
    setIcon(Icon, QApplication::style()->standardIcon(QStyle::SP_MessageBoxQuestion),
            icon != nullptr ? QSize(icon->height(), icon->height()) : QSize(32, 32));
    const bool one = m_files == 1;
    setItemText(FirstLine, ui::qs(text(one ? txt::FileDecrypted : txt::FilesDecrypted)));
    setItemText(SecondLine, ui::qs(text(one ? txt::DeleteEncryptedVersion : txt::DeleteEncryptedVersions)));
    return true;
}

void DeleteOriginalsDialog::OnOK()
{
    m_dontAsk = isChecked(DontAskAgain);
    Dialog::OnOK();
}

void DeleteOriginalsDialog::OnCancel()
{
    m_dontAsk = isChecked(DontAskAgain);
    Dialog::OnCancel();
}

int ShowNameConflictDialog(WindowHandle owner, const std::u16string& title, const fs::path& /*source*/,
                           const fs::path& existing, const fs::path& newName, std::uint32_t& choice,
                           std::uint32_t& allChoice)
{
    NameConflictDialog dlg(ui::widgetFromHandle(owner), ui::qs(title), pathText(existing), pathText(newName),
                           allChoice);
    if (dlg.DoModal() < 0) {
        // A dialog that could not run decides nothing: the file is left alone.
        choice = conflict::Skip;
        return 0;
    }
    choice = dlg.choice();
    allChoice = dlg.allChoice();
    return 0;
}

void OfferDeleteOriginals(const std::vector<fs::path>& decryptedSources, WindowHandle owner)
{
    if (decryptedSources.empty())
        return;
    std::uint32_t decision = shellCalls().GetOutlookDeleteWarningAction(2);
    if (decision == 2) {
        DeleteOriginalsDialog dlg(ui::widgetFromHandle(owner), decryptedSources.size());
        decision = dlg.DoModal() == ui::IDOK ? 0 : 1;
        if (dlg.dontAskAgain())
            (void)shellCalls().SetOutlookDeleteWarningAction(decision);
    }
    if (decision != 0)
        return;
    for (const fs::path& p : decryptedSources) {
        std::error_code ec;
        (void)fs::remove(p, ec);
    }
}

SendOptionDialog::SendOptionDialog(QWidget* owner) : Dialog(kSendTemplate, owner) {}

bool SendOptionDialog::OnInitDialog()
{
    setCaption(ui::qs(text(txt::Product)));
    const std::pair<int, std::uint32_t> texts[] = {
        {Prompt, txt::ChooseSendOption}, {AsArchive, txt::SendAsArchive},   {ArchiveNote, txt::SendAsArchiveNote},
        {AsFiles, txt::SendAsFiles},     {FilesNote, txt::SendAsFilesNote}, {Always, txt::AlwaysDoThis},
        {ui::IDOK, txt::OkButton},       {ui::IDCANCEL, txt::CancelButton},
    };
    for (const auto& [id, textId] : texts)
        setItemText(id, ui::qs(text(textId)));
    auto& assets = ui::res::GraphicsAssets::instance();
    setIcon(ArchiveIcon, assets.icon(196), QSize(32, 32));
    setIcon(FilesIcon, assets.icon(108), QSize(32, 32));
    checkRadioButton(AsArchive, AsFiles, AsArchive);
    return true;
}

void SendOptionDialog::OnOK()
{
    m_mode = isChecked(AsFiles) ? sendmode::Files : sendmode::Archive;
    m_always = isChecked(Always);
    Dialog::OnOK();
}

} // namespace zxp::shell
