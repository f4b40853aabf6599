/*
 * Builds three wizard pages, for the disk choice, the backup confirmation and the administrator
 * password, together with the compatibility checks that the shell command uses as well. The pages
 * steer the Next button by posting flags to the sheet; the disk and administrator pages test their
 * state again in OnWizardNext before they write into the sheet's WizardData. The refusal functions
 * return a CheckRefusal and show nothing, so a caller can print it or raise a box. Tree items on
 * the disk page refer to m_list.rows by index, so tree and list have to be rebuilt together.
 */
#include "disk/standalone/ui/EncryptWizard.h"

#include <QHeaderView>
#include <QIcon>
#include <QTreeWidget>

#include <algorithm>

#include "disk/dialogs/ErrorBalloon.h"
#include "disk/dialogs/PreBootKeyboardCheck.h"
#include "disk/dialogs/SevenBitEdit.h"
#include "disk/standalone/AdminPassword.h"
#include "disk/standalone/DiskTexts.h"
#include "disk/standalone/ui/Notices.h"
#include "disk/standalone/ui/SdeTexts.h"
#include "disk/standalone/ui/UserDialogs.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/GraphicsAssets.h"

namespace zxp::sde {

namespace {

using ui::Control;
using ui::ControlKind;
using ui::Notification;
namespace Flag = ui::ControlFlag;

// Start of the range for an application's own window messages; the disk page posts this value plus
// 1 to itself to fill its list.
constexpr std::uint32_t kWmApp = 0x8000;
// The preCheck verdict that becomes a RAID refusal without text, in place of the general message
// for a refused disk.
constexpr std::uint32_t kRaidVerdict = 0xC0010029;
// Item data that holds the index into m_list.rows, or -1 on a disk's header line.
constexpr int kRowRole = Qt::UserRole;
// Number of the text shown when the password could not be generated or spelt.
constexpr int kRandomFailed = 300;
constexpr ui::DluRect kSide{0, 0, 80, 170};

// Rectangles are in dialog units on a page of 320 by 170: the picture takes the left 80, and the
// content starts at 88 and is 226 wide, so it ends at 314. Controls with id -1 are fixed labels
// that no code addresses.
constexpr Control kDiskControls[] = {
    {.id = CDiskPickPage::kPicture, .kind = ControlKind::Picture, .rect = kSide},
    {.id = -1,
     .kind = ControlKind::Static,
     .text = u"The disks shown below are available for encryption.",
     .rect = {88, 6, 226, 9}},
    {.id = -1,
     .kind = ControlKind::Static,
     .text = u"You can choose to encrypt the whole disk, or individual drives.",
     .rect = {88, 16, 226, 9}},
    {.id = CDiskPickPage::kList, .kind = ControlKind::ListView, .rect = {88, 30, 226, 134}, .flags = Flag::CheckBoxes},
};
// The check box is the only control that acts here; the rest is text to read before ticking it.
constexpr Control kBackupControls[] = {
    {.id = CBackupPage::kPicture, .kind = ControlKind::Picture, .rect = kSide},
    {.id = CBackupPage::kHeadline,
     .kind = ControlKind::Static,
     .text = u"It is important that you read the following carefully.",
     .rect = {88, 6, 226, 9},
     .flags = Flag::Bold | Flag::Centre},
    {.id = -1,
     .kind = ControlKind::Static,
     .text = u"It is good practice to ensure you have a full backup of your system before commencing full disk "
             u"encryption.",
     .rect = {88, 22, 226, 18},
     .flags = Flag::WordWrap},
    {.id = -1,
     .kind = ControlKind::Static,
     .text = u"Prior to encryption, you should make a full sector-by-sector backup.",
     .rect = {88, 44, 226, 9}},
    {.id = -1,
     .kind = ControlKind::Static,
     .text = u"After encryption you can do a file level backup instead.",
     .rect = {88, 58, 226, 9}},
    {.id = -1,
     .kind = ControlKind::Static,
     .text = u"If you are also using Encrypted Folders, you must ensure you have a backup of your Key-File.",
     .rect = {88, 72, 226, 18},
     .flags = Flag::WordWrap},
    {.id = -1,
     .kind = ControlKind::Static,
     .text = u"To continue, check the box below to confirm you have understood your obligations regarding your "
             u"data.",
     .rect = {88, 96, 226, 18},
     .flags = Flag::WordWrap},
    {.id = CBackupPage::kConfirm,
     .kind = ControlKind::CheckBox,
     .text = u"Check to confirm and continue",
     .rect = {88, 124, 226, 10}},
};
// The password and its spelling have no text here because OnInitDialog fills them in. The confirm
// edit starts disabled and is enabled only by a successful save.
constexpr Control kAdminControls[] = {
    {.id = CAdminSetupPage::kPicture, .kind = ControlKind::Picture, .rect = kSide},
    {.id = -1,
     .kind = ControlKind::Static,
     .text = u"Configure Admin User",
     .rect = {88, 4, 226, 9},
     .flags = Flag::Bold},
    {.id = -1,
     .kind = ControlKind::Static,
     .text = u"You must make a note of the administrative password as this will be the only way to access the "
             u"workstation if you forget your user password. It is spelt phonetically below for your convenience.",
     .rect = {88, 16, 226, 26},
     .flags = Flag::WordWrap},
    {.id = -1, .kind = ControlKind::Static, .text = u"Admin Password", .rect = {88, 46, 60, 9}},
    {.id = CAdminSetupPage::kPassword, .kind = ControlKind::Static, .rect = {150, 46, 164, 9}, .flags = Flag::Bold},
    {.id = CAdminSetupPage::kSpelling, .kind = ControlKind::Static, .rect = {88, 58, 226, 26}, .flags = Flag::WordWrap},
    {.id = -1,
     .kind = ControlKind::Static,
     .text = u"You must save the password to a removable or network drive before you can confirm it, you can also "
             u"print it out to keep in a safe location.",
     .rect = {88, 88, 226, 18},
     .flags = Flag::WordWrap},
    {.id = CAdminSetupPage::kNote,
     .kind = ControlKind::Static,
     .text = u"The password file should be kept on non-encrypted media.",
     .rect = {88, 108, 226, 9}},
    {.id = CAdminSetupPage::kSave, .kind = ControlKind::Button, .text = u"Save to File", .rect = {88, 122, 60, 14}},
    {.id = CAdminSetupPage::kPrint, .kind = ControlKind::Button, .text = u"Print", .rect = {152, 122, 60, 14}},
    {.id = -1, .kind = ControlKind::Static, .text = u"Confirm Password", .rect = {88, 144, 60, 9}},
    {.id = CAdminSetupPage::kConfirm,
     .kind = ControlKind::PasswordEdit,
     .rect = {150, 142, 164, 12},
     .flags = Flag::Disabled},
};

constexpr ui::DialogTemplate kDiskTemplate{
    .id = 106, .caption = u"Zentrox+ Full Disk Encryption", .size = {320, 170}, .controls = kDiskControls};
constexpr ui::DialogTemplate kBackupTemplate{
    .id = 141, .caption = u"Zentrox+ Full Disk Encryption", .size = {320, 170}, .controls = kBackupControls};
constexpr ui::DialogTemplate kAdminTemplate{
    .id = 131, .caption = u"Zentrox+ Full Disk Encryption", .size = {320, 170}, .controls = kAdminControls};

// Turns each byte into one character, so the text has exactly the length of the buffer.
QString latin(const SecureBuffer& b)
{
    return QString::fromLatin1(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

void say(QWidget* owner, const QString& text, unsigned flags)
{
    ui::PromptService::messageBox(owner, text, productName(), flags);
}

// Index 0 gives "A:", index 2 gives "C:".
QString letterText(std::uint32_t index)
{
    return QString(QChar(static_cast<char16_t>(u'A' + index))) + QLatin1Char(':');
}

} // namespace

// ---- the shared page ----

CWizardPage::CWizardPage(const ui::DialogTemplate& t, CEncryptWizSheet& sheet, int picture)
    : ui::PropertyPage(t), m_wizard(sheet), m_picture(picture)
{}

// The pages call this from their own OnInitDialog; a page that did not would be left without its
// side picture.
bool CWizardPage::OnInitDialog()
{
    // The picture's own background colour (its top-left pixel) fills what the bitmap leaves.
    setCoverBitmap(m_picture, ui::res::GraphicsAssets::instance().bitmap(170), Qt::AlignTop | Qt::AlignLeft);
    return true;
}

void CWizardPage::requestButtons(std::uint32_t flags)
{
    // Posted, so the sheet takes it up after the running handler has returned. The flags are the
    // whole set of enabled buttons: 0 disables both Back and Next, and a caller that wants to keep
    // Back has to name it.
    m_wizard.postMessage(ui::PSM_SETWIZBUTTONS, 0, static_cast<ui::LPARAM>(flags));
}

// Three outcomes: a failed call gives text and code, no flags give nothing, and found flags give a
// message naming the product.
std::optional<CheckRefusal> generalCheckRefusal(WizardCalls& calls)
{
    std::uint32_t flags = 0;
    if (const std::uint32_t result = calls.generalCompatibility(flags); result != 0)
        return CheckRefusal{sdeText(160), result};
    if (flags == 0)
        return std::nullopt;
    const int product = incompatibleProductText(flags);
    // Text 141 has a place for the flags, shown in hexadecimal; the other product texts are
    // complete names.
    const QString name = product == 141 ? sdeText(141).arg(hexCode(flags)) : sdeText(product);
    // No code is passed, because the call itself worked and its finding is the reason; showRefusal
    // then uses a plain box.
    return CheckRefusal{sdeText(139) + QLatin1Char('\n') + name + QStringLiteral("\n\n") + sdeText(140)};
}

// The general check comes first and the first refusal ends the function, so preCheck is not called
// on a machine that already failed.
std::optional<CheckRefusal> diskCheckRefusal(WizardCalls& calls, const DiskSelection& selection)
{
    if (std::optional<CheckRefusal> refusal = generalCheckRefusal(calls))
        return refusal;
    std::uint32_t verdict = 0;
    // Two answers have to be told apart: the return value says whether the check could run, and
    // `verdict` says what it found.
    if (const std::uint32_t result = calls.preCheck(selection.disk, selection.mask, selection.wholeDisk(), verdict);
        result != 0)
        return CheckRefusal{sdeText(159), result};
    // The text stays empty and only the raid flag tells the reason, so callers have to test `raid`
    // before they show the text.
    if (verdict == kRaidVerdict)
        return CheckRefusal{{}, verdict, true};
    if (verdict != 0)
        return CheckRefusal{sdeText(156), verdict};
    return std::nullopt;
}

// A code means a failed call or a verdict with a number and goes to reportFailure; without one the
// text stands alone. A RAID refusal has no text and has to be handled before this is called.
void showRefusal(QWidget* owner, const CheckRefusal& refusal)
{
    if (refusal.code != 0)
        reportFailure(owner, refusal.text, refusal.code);
    else
        say(owner, refusal.text, ui::MB_OK | ui::MB_ICONERROR);
}

// Shows the refusal itself, so the caller needs only the answer.
bool generalCheckPasses(QWidget* owner, WizardCalls& calls)
{
    const std::optional<CheckRefusal> refusal = generalCheckRefusal(calls);
    if (refusal)
        showRefusal(owner, *refusal);
    return !refusal;
}

// ---- disks ----

CDiskPickPage::CDiskPickPage(CEncryptWizSheet& sheet) : CWizardPage(kDiskTemplate, sheet, kPicture)
{
    // Runs from the message that OnInitDialog posts, so the boxes raised by FillList and the touch
    // warning come after the initialisation has returned and not in the middle of it.
    onMessage(kWmApp + 1, [this](ui::WPARAM, ui::LPARAM) {
        FillList();
        if (wizard().calls().touchInput())
            say(this, sdeText(275), ui::MB_OK | ui::MB_ICONWARNING);
        return 0;
    });
}

bool CDiskPickPage::OnInitDialog()
{
    CWizardPage::OnInitDialog();
    auto* list = control<QTreeWidget>(kList);
    list->setHeaderLabels({sdeText(161), sdeText(162), sdeText(163)});
    // Rows are ticked, never highlighted.
    list->setSelectionMode(QAbstractItemView::NoSelection);
    // The name column takes the spare width; the other two are only as wide as their contents.
    list->header()->setStretchLastSection(false);
    list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    list->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    // itemChanged also fires when code changes an item, so m_filling keeps FillList and the
    // exclusion step from calling back into onItemChanged. Column 0 carries the ticks, and headers
    // drop out through their row of -1.
    QObject::connect(list, &QTreeWidget::itemChanged, list, [this](QTreeWidgetItem* item, int column) {
        if (column == 0 && !m_filling && item->data(0, kRowRole).toInt() >= 0)
            onItemChanged(item->data(0, kRowRole).toInt());
    });
    postMessage(kWmApp + 1);
    return true;
}

void CDiskPickPage::FillList()
{
    auto* list = control<QTreeWidget>(kList);
    // Creating items and setting their ticks below would otherwise raise a change for each row
    // while the tree is half built.
    m_filling = true;
    list->clear();
    // The rows are replaced right after the tree was cleared, so no item is left pointing into the
    // old list.
    m_list = buildPickList(wizard().options().disks);
    for (const PickRefusal& refusal : m_list.refusals) {
        const QString text =
            sdeText(refusal.dynamic ? 262 : 260).arg(refusal.disk).arg(QString::fromStdString(refusal.displayName));
        say(this, text, ui::MB_OK | ui::MB_ICONINFORMATION);
    }
    const QIcon diskIcon = QIcon::fromTheme(QStringLiteral("drive-harddisk"));
    // Groups the rows under their disks, in the order of the snapshots. The inner loop runs over
    // the whole list so that r stays the index into m_list.rows: if disk 0 owns rows 0 to 2 and
    // disk 1 owns row 3, the item under disk 1 stores 3, not 0.
    for (const DiskSnapshot& disk : wizard().options().disks) {
        const std::uint32_t number = disk.number;
        QTreeWidgetItem* header = nullptr;
        for (std::size_t r = 0; r < m_list.rows.size(); ++r) {
            const PickRow& row = m_list.rows[r];
            if (row.disk != number)
                continue;
            // The header is made at the first matching row, so a disk without rows does not appear
            // at all.
            if (header == nullptr) {
                header = new QTreeWidgetItem({QStringLiteral("%1 %2 (%3) - %4")
                                                  .arg(sdeText(155))
                                                  .arg(number)
                                                  .arg(row.style == 1 ? QStringLiteral("GPT") : QStringLiteral("MBR"),
                                                       QString::fromStdString(disk.displayName))});
                // Enabled but not checkable: a disk is chosen through its whole-disk row and not
                // through the header.
                header->setFlags(Qt::ItemIsEnabled);
                header->setData(0, kRowRole, -1);
                QFont bold = header->font(0);
                bold.setBold(true);
                header->setFont(0, bold);
                list->addTopLevelItem(header);
                // Has to follow addTopLevelItem, because spanning is a property of the view and
                // has no effect on an item outside a tree.
                header->setFirstColumnSpanned(true);
            }
            QString information;
            if (row.wholeDisk) {
                information = row.raid ? QStringLiteral("RAID") : QString();
            } else {
                std::u16string size;
                const SizeUnits units{sdeText(134).toStdU16String(), sdeText(135).toStdU16String(),
                                      sdeText(136).toStdU16String(), sdeText(137).toStdU16String(),
                                      sdeText(138).toStdU16String()};
                // When the size cannot be formatted, the column stays empty and the row can still
                // be chosen.
                if (formatByteSize(static_cast<std::uint64_t>(row.length), size, units))
                    information = ui::qs(size);
            }
            const QString label = row.wholeDisk       ? sdeText(153)
                                  : row.label.empty() ? QStringLiteral("No Name")
                                                      : QString::fromStdString(row.label);
            // A whole-disk row shows "-" because it has no drive letter.
            auto* item = new QTreeWidgetItem(
                header, {label, row.wholeDisk ? QStringLiteral("-") : letterText(row.letterIndex), information});
            item->setIcon(0, diskIcon);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
            item->setCheckState(0, Qt::Unchecked);
            item->setData(0, kRowRole, static_cast<int>(r));
        }
        if (header != nullptr)
            header->setExpanded(true);
    }
    m_filling = false;
    // A freshly filled list has no ticks, so Next is off until onItemChanged sees one.
    requestButtons(0);
}

// Returns one flag for each entry of m_list.rows, placed by the stored row index and not by the
// position in the tree, so the result can go straight to applyExclusion and selectionOf.
std::vector<bool> CDiskPickPage::ticked() const
{
    std::vector<bool> ticks(m_list.rows.size(), false);
    auto* list = control<QTreeWidget>(kList);
    for (int g = 0; g < list->topLevelItemCount(); ++g) {
        QTreeWidgetItem* header = list->topLevelItem(g);
        for (int c = 0; c < header->childCount(); ++c) {
            const int row = header->child(c)->data(0, kRowRole).toInt();
            // An index outside the current rows is skipped, and its flag stays false.
            if (row >= 0 && static_cast<std::size_t>(row) < ticks.size())
                ticks[static_cast<std::size_t>(row)] = header->child(c)->checkState(0) == Qt::Checked;
        }
    }
    return ticks;
}

// The change raises itemChanged like a user's click; onItemChanged therefore sets m_filling around
// its calls.
void CDiskPickPage::setTicked(std::size_t row, bool on)
{
    auto* list = control<QTreeWidget>(kList);
    for (int g = 0; g < list->topLevelItemCount(); ++g) {
        QTreeWidgetItem* header = list->topLevelItem(g);
        for (int c = 0; c < header->childCount(); ++c) {
            if (header->child(c)->data(0, kRowRole).toInt() == static_cast<int>(row))
                header->child(c)->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
        }
    }
}

void CDiskPickPage::onItemChanged(int row)
{
    std::vector<bool> ticks = ticked();
    // Only a new tick can rule out others. After an untick there is nothing to exclude, and just
    // the buttons are set again.
    if (static_cast<std::size_t>(row) < ticks.size() && ticks[static_cast<std::size_t>(row)]) {
        // Works on the copied flags, with the row just ticked as the one to keep; the loop below
        // carries the result back to the tree.
        applyExclusion(m_list.rows, ticks, static_cast<std::size_t>(row));
        m_filling = true;
        for (std::size_t i = 0; i < ticks.size(); ++i) {
            // Only cleared flags are written back, since the rows that remain ticked already show
            // it.
            if (!ticks[i])
                setTicked(i, false);
        }
        m_filling = false;
    }
    // Read again from the tree, because the exclusion may have cleared some ticks. Next needs at
    // least one.
    const std::vector<bool> now = ticked();
    requestButtons(std::find(now.begin(), now.end(), true) != now.end() ? ui::PSWIZB_NEXT : 0);
}

bool CDiskPickPage::OnSetActive()
{
    // The ticks survive a visit to later pages, so on return Next has to be set from them and not
    // simply switched off.
    const std::vector<bool> now = ticked();
    requestButtons(std::find(now.begin(), now.end(), true) != now.end() ? ui::PSWIZB_NEXT : 0);
    return true;
}

bool CDiskPickPage::checksPass(const DiskSelection& selection)
{
    const std::optional<CheckRefusal> refusal = diskCheckRefusal(wizard().calls(), selection);
    if (!refusal)
        return true;
    // Tested first, because a RAID refusal has no text for showRefusal; its own dialog opens
    // addresses through the wizard's calls.
    if (refusal->raid) {
        CRaidMsg raid([this](const QString& address) { wizard().calls().openAddress(address); }, this);
        raid.DoModal();
    } else {
        showRefusal(this, *refusal);
    }
    return false;
}

ui::LRESULT CDiskPickPage::OnWizardNext()
{
    // Ticks that make no selection, or a disk that fails the checks, return -1, which keeps the
    // wizard on this page. The checks run again at each Next, and the selection is stored only
    // after they passed.
    const std::optional<DiskSelection> selection = selectionOf(m_list.rows, ticked());
    if (!selection || !checksPass(*selection))
        return -1;
    wizard().data().selection = *selection;
    return 0;
}

// ---- backup duty ----

CBackupPage::CBackupPage(CEncryptWizSheet& sheet) : CWizardPage(kBackupTemplate, sheet, kPicture) {}

bool CBackupPage::OnInitDialog()
{
    return CWizardPage::OnInitDialog();
}

bool CBackupPage::OnSetActive()
{
    // Cleared each time the page comes up, so someone who goes back and returns has to confirm
    // again; Next is therefore off at first.
    setCheckState(kConfirm, ui::BST_UNCHECKED);
    requestButtons(ui::PSWIZB_BACK);
    return true;
}

void CBackupPage::OnCommand(int id, Notification code)
{
    if (id == kConfirm && code == Notification::Clicked) {
        // Back stays available either way; only Next follows the tick.
        requestButtons(isChecked(kConfirm) ? ui::PSWIZB_BACK | ui::PSWIZB_NEXT : ui::PSWIZB_BACK);
        return;
    }
    CWizardPage::OnCommand(id, code);
}

// ---- administrator ----

CAdminSetupPage::CAdminSetupPage(CEncryptWizSheet& sheet) : CWizardPage(kAdminTemplate, sheet, kPicture) {}

bool CAdminSetupPage::OnInitDialog()
{
    CWizardPage::OnInitDialog();
    // Generated once per run: going back and forth keeps the password that may already be saved.
    if (!generateAdminPassword(wizard().options().output.random, m_password) ||
        !spellPhonetically({m_password.data(), m_password.size()}, m_spelling)) {
        // Reached when either step failed; the spelling is not tried without a password. With Save
        // disabled m_saved stays false, so confirmed() cannot hold and the wizard cannot go past
        // this page.
        say(this, sdeText(kRandomFailed), ui::MB_OK | ui::MB_ICONERROR);
        enableItem(kSave, false);
        enableItem(kPrint, false);
    }
    setItemText(kPassword, latin(m_password));
    setItemText(kSpelling, latin(m_spelling));
    // The edit takes no more characters than a generated password has.
    setLimit(kConfirm, static_cast<int>(kAdminPasswordLength));
    QFont bold = item(kNote)->font();
    bold.setBold(true);
    setItemFont(kNote, bold);
    return true;
}

bool CAdminSetupPage::confirmed() const
{
    // All three are needed: the record was saved, a password exists, and the typed text equals it.
    // Without the test for an empty password, an empty edit would match an empty buffer.
    return m_saved && !m_password.empty() && itemText(kConfirm) == latin(m_password);
}

bool CAdminSetupPage::OnSetActive()
{
    // The saved state and the typed text are kept while the user moves between pages, so Next may
    // be on at once when returning.
    requestButtons(confirmed() ? ui::PSWIZB_BACK | ui::PSWIZB_NEXT : ui::PSWIZB_BACK);
    return true;
}

void CAdminSetupPage::OnCommand(int id, Notification code)
{
    if (id == kConfirm && code == Notification::Changed) {
        // Evaluated at each change of the text, so Next goes off again when a correct entry is
        // altered.
        requestButtons(confirmed() ? ui::PSWIZB_BACK | ui::PSWIZB_NEXT : ui::PSWIZB_BACK);
        return;
    }
    if (id == kSave && code == Notification::Clicked) {
        const RecordFields fields = recordFields(wizard().users());
        std::filesystem::path file;
        // m_saved follows the latest attempt: if a second save is cancelled or fails, the
        // confirmation is locked again even though an earlier one succeeded.
        m_saved = saveAdminPasswordFile(this, m_password, m_spelling, fields, wizard().options().output, file);
        // The path is replaced only by a successful save, so a failed attempt does not overwrite
        // the last good one.
        if (m_saved)
            m_file = file;
        enableItem(kConfirm, m_saved);
        // What was typed before this save no longer counts; the password has to be entered again,
        // and so Next is switched off below.
        wipeText(kConfirm);
        requestButtons(ui::PSWIZB_BACK);
        return;
    }
    if (id == kPrint && code == Notification::Clicked) {
        // Disabled while the print dialog is open, so a second click cannot start another print.
        // Printing leaves m_saved alone and does not unlock the confirmation.
        enableItem(kPrint, false);
        printAdminPassword(this, m_password, m_spelling, recordFields(wizard().users()), wizard().options().output);
        enableItem(kPrint, true);
        return;
    }
    CWizardPage::OnCommand(id, code);
}

ui::LRESULT CAdminSetupPage::OnWizardNext()
{
    // Tested again here because the button flags are posted and may lag behind the text.
    if (!confirmed())
        return -1;
    WizardData& collected = wizard().data();
    // Cloned, so the page keeps its own password and spelling and still works when the user comes
    // back to it.
    collected.adminPassword = m_password.clone();
    collected.spelling = m_spelling.clone();
    collected.savedPath = m_file.string();
    return 0;
}

void CAdminSetupPage::OnDestroy()
{
    // Takes the typed confirmation, the password and its spelling out of the controls when the
    // page goes away.
    wipeText(kConfirm);
    setItemText(kPassword, {});
    setItemText(kSpelling, {});
}

} // namespace zxp::sde
