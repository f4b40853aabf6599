/*
 * Lists the candidate disks with their encryption state and starts encryption or decryption of the
 * selected row. buildDiskRows turns the disk snapshots and the service's answers into groups of
 * rows, FillDiskList draws them and leaves in each tree item a key back into m_groups, and
 * selectedRow follows that key when the selection changes or a button is clicked. ManageCalls
 * supplies the states and the conversions, SdeCalls only the administrator's name, which both
 * conversions send along with the password from the popup. A conversion the service accepts closes
 * the dialog; a refused one leaves it open.
 */
#include "disk/standalone/ui/ManageDlg.h"

#include <QHeaderView>
#include <QIcon>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <algorithm>

#include "disk/standalone/DiskTexts.h"
#include "disk/standalone/UserList.h"
#include "disk/standalone/ui/SdeHost.h"
#include "disk/standalone/ui/SdeTexts.h"
#include "disk/standalone/ui/UserDialogs.h"
#include "ui/Prompts.h"
#include "ui/resources/GraphicsAssets.h"

namespace zxp::sde {

namespace {

using ui::Control;
using ui::ControlKind;
using ui::Notification;
namespace Flag = ui::ControlFlag;

// Stands for an unread scheme; it must stay outside the values wholeDiskScheme accepts.
constexpr std::uint32_t kNoScheme = 0xFFFFFFFF;
// Same bits as kNoScheme but another meaning: sent in place of a volume's selector when the row is
// a whole disk.
constexpr std::uint32_t kWholeDiskSelector = 0xFFFFFFFF;
// From volumeStatus this is an ordinary answer, not a failure; buildDiskRows still works out a
// state text for it.
constexpr std::uint32_t kNotUnderEncryption = 0xC001001D;
constexpr std::uint32_t kWmApp = 0x8000;
// Item data under this role is the row's key into m_groups, or -1 on a disk header.
constexpr int kRowRole = Qt::UserRole;

// Both action buttons start disabled, since nothing is selected yet; OnItemChanged decides from
// then on which one is shown and enabled.
constexpr Control kControls[] = {
    {.id = CManageDlg::kPicture, .kind = ControlKind::Picture, .rect = {0, 0, 80, 200}},
    {.id = CManageDlg::kHeading,
     .kind = ControlKind::Static,
     .text = u"Select an item below to encrypt or decrypt it.",
     .rect = {88, 7, 280, 8}},
    {.id = CManageDlg::kList, .kind = ControlKind::ListView, .rect = {88, 20, 280, 150}},
    {.id = CManageDlg::kEncrypt,
     .kind = ControlKind::Button,
     .text = u"&Encrypt",
     .rect = {88, 178, 60, 14},
     .flags = Flag::Disabled | Flag::Hidden},
    {.id = CManageDlg::kDecrypt,
     .kind = ControlKind::Button,
     .text = u"&Decrypt",
     .rect = {152, 178, 60, 14},
     .flags = Flag::Disabled},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Close", .rect = {318, 178, 50, 14}},
};
constexpr ui::DialogTemplate kTemplate{
    .id = 130, .caption = u"Disk Management", .size = {375, 199}, .controls = kControls};

// Under these schemes the disk gets a single row and its volumes are not listed.
bool wholeDiskScheme(std::uint32_t scheme)
{
    return scheme == 0 || scheme == 5 || scheme == 7;
}

// The selector stays 0 here because OnEncrypt and OnDecrypt send kWholeDiskSelector when wholeDisk
// is set. The drive index also stays 0, which the sort in buildDiskRows relies on.
ManageRow wholeDiskRow(const DiskSnapshot& disk, const QString& information, bool encrypted)
{
    ManageRow row;
    row.label = sdeText(153);
    row.drive = QStringLiteral("-");
    row.information = information;
    row.disk = disk.number;
    row.style = disk.style;
    row.wholeDisk = true;
    row.encrypted = encrypted;
    return row;
}

// Index 0 gives "A" and 2 gives "C"; the index is not range-checked, so it has to be 0 to 25 for a
// real letter.
QString driveLetter(std::uint32_t index)
{
    return QString(QChar(u'A' + static_cast<char16_t>(index)));
}

} // namespace

QString conversionStateText(std::uint32_t state)
{
    switch (state) {
    case 1:
    case 5:
        return sdeText(241);
    case 2:
        return sdeText(242);
    case 3:
        return sdeText(199);
    case 4:
        return sdeText(200);
    case 6:
        return sdeText(243);
    case 7:
        return sdeText(244);
    default:
        return {};
    }
}

// Each disk takes one of two shapes: a single encrypted whole-disk row, or its volumes, preceded
// by an unencrypted whole-disk row when no scheme could be read and the disk is supported. The
// order of the groups follows the order of the snapshots.
std::vector<ManageGroup> buildDiskRows(const std::vector<DiskSnapshot>& disks, ManageCalls& calls)
{
    std::vector<ManageGroup> groups;
    for (const DiskSnapshot& disk : disks) {
        // Only styles 0 (MBR) and 1 (GPT) go further; the header below knows no third name.
        if (disk.dynamic || disk.style > 1)
            continue;
        const bool tooMany = disk.style == 1 && disk.partitionEntries > kMostGptEntries;
        ManageGroup group;
        group.disk = disk.number;
        // The style and the disk's name go in through one two-argument arg call, so a "%1" inside
        // the name is kept as text and not replaced.
        group.header = QStringLiteral("%1 %2 (%3) - %4")
                           .arg(sdeText(155))
                           .arg(disk.number)
                           .arg(disk.style == 1 ? QStringLiteral("GPT") : QStringLiteral("MBR"),
                                QString::fromStdString(disk.displayName));
        std::uint32_t word = 0;
        // The word is a bit mask matched against each volume's selector: with word 0x6, selector
        // 0x4 counts as encrypted and 0x8 does not. When the read fails, no volume of this disk is
        // marked encrypted.
        const bool statusRead = calls.driveStatus(disk.number, word) == 0;
        std::uint32_t scheme = kNoScheme;
        // The scheme is set back on failure, so nothing the call may have written reaches
        // volumeConversionState below.
        if (calls.driveScheme(disk.number, scheme) != 0) {
            scheme = kNoScheme;
            if (disk.supported)
                group.rows.push_back(wholeDiskRow(disk, sdeText(200), false));
        } else if (wholeDiskScheme(scheme)) {
            std::uint8_t state = 0;
            const QString text =
                calls.conversionState(disk.number, state) == 0 ? conversionStateText(state) : sdeText(245);
            group.rows.push_back(wholeDiskRow(disk, text, true));
            groups.push_back(std::move(group));
            // The group has been moved away, so the volume loop must not run for this disk.
            continue;
        }
        for (const VolumeSnapshot& volume : disk.volumes) {
            if (!volume.hasPartition || !volume.encryptable)
                continue;
            const bool encrypted = statusRead && (word & volume.selector) != 0;
            // On a disk with more entries than the pre-boot side can track, only what is already
            // encrypted may be seen (and decrypted).
            if (tooMany && !encrypted)
                continue;
            ManageRow row;
            row.label = volume.label.empty() ? QStringLiteral("No Name") : QString::fromStdString(volume.label);
            row.drive = driveLetter(volume.letterIndex) + QLatin1Char(':');
            row.driveIndex = volume.letterIndex;
            row.disk = disk.number;
            row.style = disk.style;
            row.selector = volume.selector;
            row.encrypted = encrypted;
            std::uint32_t a = 0;
            std::uint32_t b = 0;
            // A failed status query changes only the information text; the row stays in the list
            // with its encrypted flag from the status word.
            const std::uint32_t result = calls.volumeStatus(disk.number, volume.selector, a, b);
            row.information = result == 0 || result == kNotUnderEncryption
                                  ? conversionStateText(static_cast<std::uint32_t>(volumeConversionState(scheme, a, b)))
                                  : sdeText(245);
            group.rows.push_back(std::move(row));
        }
        // The whole-disk row was added first and sorts as "A", so it stays on top even beside a
        // volume with index 0: a stable sort keeps equal keys in their order.
        std::stable_sort(group.rows.begin(), group.rows.end(), [](const ManageRow& x, const ManageRow& y) {
            return driveLetter(x.driveIndex) < driveLetter(y.driveIndex);
        });
        // A disk without rows gets no header either.
        if (!group.rows.empty())
            groups.push_back(std::move(group));
    }
    return groups;
}

// The user limit is asked first because it sizes the buffer and tells readUserList how to read it;
// if that call fails, the default limit serves for both. The name remains "admin" when the list
// can't be read or its administrator entry is empty.
std::string adminUserName(SdeCalls& calls)
{
    std::uint32_t limit = kDefaultUserLimit;
    if (calls.userLimit(limit) != 0)
        limit = kDefaultUserLimit;
    std::vector<std::uint8_t> buffer(userListBufferSize(limit), 0);
    std::string name = "admin";
    if (calls.userList(buffer) == 0) {
        const UserListView view = readUserList(buffer, limit);
        if (!view.adminName.empty())
            name = view.adminName;
    }
    // The list is cleared once the name has been copied out of it.
    std::fill(buffer.begin(), buffer.end(), 0);
    return name;
}

// ---- CManageDlg ----

CManageDlg::CManageDlg(SdeCalls& users, ManageCalls& calls, std::vector<DiskSnapshot> disks, bool converting,
                       bool managed, QWidget* owner)
    : ui::Dialog(kTemplate, owner), m_users(users), m_calls(calls), m_disks(std::move(disks)), m_converting(converting),
      m_managed(managed)
{
    // The list is filled through this message, so sending it again re-reads the states from the
    // service.
    onMessage(kWmApp + 1, [this](ui::WPARAM, ui::LPARAM) {
        FillDiskList();
        return 0;
    });
}

bool CManageDlg::OnInitDialog()
{
    setCoverBitmap(kPicture, ui::res::GraphicsAssets::instance().bitmap(170), Qt::AlignTop | Qt::AlignLeft);
    auto* list = control<QTreeWidget>(kList);
    list->setHeaderLabels({sdeText(161), sdeText(162), sdeText(163)});
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The list's width is known only once it is laid out: the columns follow it.
    list->header()->setStretchLastSection(false);
    list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    list->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    QObject::connect(list, &QTreeWidget::itemSelectionChanged, list, [this] { OnItemChanged(); });
    enableItem(kEncrypt, false);
    enableItem(kDecrypt, false);
    showItem(kEncrypt, false);
    // OnItemChanged hides both buttons again on every selection, so this only covers the time
    // before the first one.
    if (m_managed) {
        showItem(kDecrypt, false);
        setItemText(kHeading, sdeText(297));
    }
    m_adminName = adminUserName(m_users);
    sendMessage(kWmApp + 1);
    return true;
}

void CManageDlg::FillDiskList()
{
    auto* list = control<QTreeWidget>(kList);
    list->clear();
    // Replacing m_groups ends the life of every row pointer selectedRow gave out before, and the
    // keys in the tree are only right for this new set.
    m_groups = buildDiskRows(m_disks, m_calls);
    const QIcon diskIcon = QIcon::fromTheme(QStringLiteral("drive-harddisk"));
    for (std::size_t g = 0; g < m_groups.size(); ++g) {
        const ManageGroup& group = m_groups[g];
        auto* header = new QTreeWidgetItem({group.header});
        // Leaving out the selectable flag keeps headers from being chosen; the key -1 makes
        // selectedRow return null for one regardless.
        header->setFlags(Qt::ItemIsEnabled);
        QFont bold = header->font(0);
        bold.setBold(true);
        header->setFont(0, bold);
        header->setData(0, kRowRole, -1);
        // The header has to be in the tree before it is spanned or expanded, since both are
        // settings of the view and do nothing on a loose item.
        list->addTopLevelItem(header);
        header->setFirstColumnSpanned(true);
        for (std::size_t r = 0; r < group.rows.size(); ++r) {
            const ManageRow& row = group.rows[r];
            auto* item = new QTreeWidgetItem(header, {row.label, row.drive, row.information});
            item->setIcon(0, diskIcon);
            // Group 2, row 3 becomes 2003, which selectedRow splits again by 1000. This holds
            // while a disk has fewer than 1000 rows.
            item->setData(0, kRowRole, static_cast<int>(g * 1000 + r));
        }
        header->setExpanded(true);
    }
}

// Null without a selection, on a header, or when the key points outside m_groups. The pointer
// refers into m_groups and is good only until the next FillDiskList.
const ManageRow* CManageDlg::selectedRow() const
{
    auto* list = control<QTreeWidget>(kList);
    const QList<QTreeWidgetItem*> selected = list->selectedItems();
    if (selected.isEmpty())
        return nullptr;
    const int key = selected.front()->data(0, kRowRole).toInt();
    if (key < 0)
        return nullptr;
    const auto g = static_cast<std::size_t>(key / 1000);
    const auto r = static_cast<std::size_t>(key % 1000);
    if (g >= m_groups.size() || r >= m_groups[g].rows.size())
        return nullptr;
    return &m_groups[g].rows[r];
}

// Starts from Encrypt hidden and Decrypt shown but disabled, which is what remains with no row
// selected or while a disk is converting. An unencrypted row swaps the two buttons. The managed
// case comes last so that it overrides whatever was chosen before.
void CManageDlg::OnItemChanged()
{
    showItem(kEncrypt, false);
    enableItem(kEncrypt, false);
    showItem(kDecrypt, true);
    enableItem(kDecrypt, false);
    const ManageRow* row = selectedRow();
    if (!m_converting && row != nullptr) {
        if (row->encrypted) {
            enableItem(kDecrypt, true);
        } else {
            showItem(kEncrypt, true);
            enableItem(kEncrypt, true);
            showItem(kDecrypt, false);
        }
    }
    if (m_managed) {
        for (const int id : {kEncrypt, kDecrypt}) {
            enableItem(id, false);
            showItem(id, false);
        }
    }
}

// Cancelling the password popup returns without calling the service and leaves the list as it was.
void CManageDlg::OnEncrypt()
{
    const ManageRow* row = selectedRow();
    if (row == nullptr || row->encrypted)
        return;
    CAdminPasswordPopup popup(m_adminName, this);
    if (popup.DoModal() != ui::IDOK)
        return;
    const std::uint32_t result =
        m_calls.encrypt(row->disk, row->wholeDisk ? kWholeDiskSelector : row->selector,
                        conversionMode(row->style, row->wholeDisk), m_adminName, popup.password);
    if (result != 0) {
        reportFailure(this, sdeText(239), result);
        return;
    }
    // The service has already accepted the encryption here, so a progress indicator that fails to
    // start is only reported and the dialog still closes.
    if (const std::uint32_t launched = m_calls.launchProgressApp(); launched != 0)
        ui::PromptService::messageBox(this, sdeText(198).arg(launched), productName(), ui::MB_OK);
    EndDialog(ui::IDOK);
}

// Follows the same steps as OnEncrypt but ends with kDecryptionStarted instead of IDOK, which
// gives the caller a separate result for this case.
void CManageDlg::OnDecrypt()
{
    const ManageRow* row = selectedRow();
    if (row == nullptr)
        return;
    CAdminPasswordPopup popup(m_adminName, this);
    if (popup.DoModal() != ui::IDOK)
        return;
    const std::uint32_t result =
        m_calls.decrypt(row->disk, row->wholeDisk ? kWholeDiskSelector : row->selector,
                        conversionMode(row->style, row->wholeDisk), m_adminName, popup.password);
    if (result != 0) {
        reportFailure(this, sdeText(240), result);
        return;
    }
    if (const std::uint32_t launched = m_calls.launchProgressApp(); launched != 0)
        ui::PromptService::messageBox(this, sdeText(198).arg(launched), productName(), ui::MB_OK);
    EndDialog(kDecryptionStarted);
}

void CManageDlg::OnCommand(int id, Notification code)
{
    if (code == Notification::Clicked && id == kEncrypt) {
        OnEncrypt();
        return;
    }
    if (code == Notification::Clicked && id == kDecrypt) {
        OnDecrypt();
        return;
    }
    // Everything else, the Close button included, is left to the base dialog.
    Dialog::OnCommand(id, code);
}

} // namespace zxp::sde
