/*
 * Shows the disks and the selected disk's progress. The model works out rows, texts and
 * percentage, and apply() copies its view into the controls, so changes go through the model first
 * and apply() after. A quick scan fills the dialog at creation, a timer does the full rebuild one
 * second later, and from then on a refresh runs every two seconds. Suspending stops that refresh
 * and resuming starts it again. The owner hears of restarts, minimising and the end through
 * callbacks.
 */
#include "disk/progress/ui/ProgressDialog.h"

#include <QHeaderView>
#include <QTreeWidget>

#include "disk/progress/EpicTexts.h"
#include "ui/QtText.h"

namespace zxp::epic {

namespace {

using ui::Control;
using ui::ControlKind;
namespace Flag = ui::ControlFlag;

constexpr Control kControls[] = {
    {.id = CCryptProgressDlg::kDiskList, .kind = ControlKind::ListView, .rect = {7, 7, 356, 38}},
    {.id = CCryptProgressDlg::kDescription, .kind = ControlKind::Static, .rect = {7, 49, 356, 8}},
    {.id = CCryptProgressDlg::kStatus, .kind = ControlKind::Static, .rect = {7, 59, 356, 8}},
    {.id = CCryptProgressDlg::kProgress, .kind = ControlKind::Progress, .rect = {7, 69, 356, 8}},
    {.id = CCryptProgressDlg::kEstimate,
     .kind = ControlKind::Static,
     .rect = {7, 81, 240, 18},
     .flags = Flag::WordWrap},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"Minimize", .rect = {259, 86, 50, 14}},
    {.id = CCryptProgressDlg::kResume,
     .kind = ControlKind::Button,
     .text = u"Resume",
     .rect = {313, 86, 50, 14},
     .flags = Flag::Disabled},
};

constexpr ui::DialogTemplate kTemplate{.id = 142,
                                       .caption = u"Disk Encryption Status",
                                       .size = {370, 106},
                                       .controls = kControls,
                                       .module = nullptr,
                                       .style = ui::DialogStyle::NoClose};

QString q(const std::u16string& text)
{
    return QString::fromStdU16String(text);
}

} // namespace

CCryptProgressDlg::CCryptProgressDlg(EpicHost& host, PowerFields& power, bool startHidden, QWidget* owner)
    : ui::Dialog(kTemplate, owner), m_host(host), m_power(power), m_model(host, power), m_startHidden(startHidden)
{}

CCryptProgressDlg::~CCryptProgressDlg() = default;

// Null when the control is missing or is not a tree widget, so callers that may run without it
// must test the result.
QTreeWidget* CCryptProgressDlg::list() const
{
    return qobject_cast<QTreeWidget*>(ui::findControl(const_cast<CCryptProgressDlg*>(this), kDiskList));
}

// Replaces the template's captions with the program's texts, then fills the list from the quick
// scan so that the dialog is not empty while the full rebuild waits for its timer.
bool CCryptProgressDlg::OnInitDialog()
{
    setCaption(q(epicText(ids::DialogTitle)));
    setItemText(ui::IDOK, q(epicText(ids::Minimize)));
    setItemText(kResume, q(epicText(ids::Resume)));
    setProgressRange(kProgress, 0, 100);
    setProgressPos(kProgress, 0);
    if (QTreeWidget* l = list()) {
        l->setHeaderLabels({q(epicText(ids::DiskNumberColumn)), q(epicText(ids::StatusColumn))});
        l->setSelectionMode(QAbstractItemView::SingleSelection);
        l->setSelectionBehavior(QAbstractItemView::SelectRows);
        l->setRootIsDecorated(false);
        l->header()->resizeSection(0, 100);
        // Connected only when the list exists, which is why selectionChanged can use it without a
        // test.
        QObject::connect(l, &QTreeWidget::itemSelectionChanged, this, [this] { selectionChanged(); });
    }
    // The host's callback only posts, so restartProgress runs from the event loop and not inside
    // the host's call.
    m_host.dialogShown(this, [this] { post([this] { restartProgress(); }); });
    m_model.quickScan();
    m_model.fill(true);
    apply();
    SetTimer(kFirstScanTimer, 1000);
    return true;
}

void CCryptProgressDlg::showEvent(QShowEvent* e)
{
    if (m_startHidden) {
        // Hidden until the tray asks for it: a show request while quiet is dropped.
        post([this] {
            // Tested again because showDialog may have cleared the flag between the show event and
            // this posted call.
            if (m_startHidden)
                hide();
        });
    }
    ui::Dialog::showEvent(e);
    // Refreshed at once, so a dialog that was hidden does not show old figures until the next
    // tick.
    if (!m_startHidden && m_model.ready())
        refreshNow();
}

void CCryptProgressDlg::OnDestroy()
{
    KillTimer(kRefreshTimer);
    m_host.dialogGone();
}

void CCryptProgressDlg::OnTimer(int id)
{
    if (id == kFirstScanTimer) {
        // The timer would repeat, so it is stopped on its first tick and the refresh timer takes
        // over.
        KillTimer(kFirstScanTimer);
        m_model.rebuild();
        m_model.fill(false);
        refreshNow();
        SetTimer(kRefreshTimer, 2000);
    } else if (id == kRefreshTimer && !m_power.suspending) {
        refreshNow();
    }
}

void CCryptProgressDlg::refreshNow()
{
    // The model is told whether the user can see the dialog; a hidden start counts as not visible
    // even before the posted hide has run.
    m_model.refresh(isVisible() && !m_startHidden);
    apply();
}

// Starts over with a fresh disk list. The refresh timer is stopped during the rebuild and set
// again at the end, and onRestart lets the tray side start its poll again.
void CCryptProgressDlg::restartProgress()
{
    KillTimer(kRefreshTimer);
    m_model.rebuild();
    m_model.fill(false);
    setProgressRange(kProgress, 0, 100);
    setProgressPos(kProgress, 0);
    m_host.taskbarProgress(TaskbarState::None, 0);
    refreshNow();
    SetTimer(kRefreshTimer, 2000);
    if (onRestart)
        onRestart();
}

void CCryptProgressDlg::showDialog()
{
    // Must be cleared before showNormal, or the show event would post another hide.
    m_startHidden = false;
    showNormal();
    raise();
    activateWindow();
}

// The flag is set as well as the timer stopped, so OnTimer ignores a refresh tick that still
// arrives.
void CCryptProgressDlg::suspend()
{
    m_power.suspending = true;
    KillTimer(kRefreshTimer);
    m_power.delayWindowActive = false;
    m_power.lastPowerEvent = m_host.nowFileTime() / kFileTimeSecond;
}

void CCryptProgressDlg::resumeFromSuspend()
{
    // The time of waking, in whole seconds, is noted and the delay window opened before refreshes
    // are let through again.
    m_power.lastPowerEvent = m_host.nowFileTime() / kFileTimeSecond;
    m_power.delayWindowActive = true;
    SetTimer(kRefreshTimer, 2000);
    m_power.suspending = false;
}

void CCryptProgressDlg::OnCommand(int id, ui::Notification code)
{
    if (code != ui::Notification::Clicked)
        return;
    if (id == ui::IDOK) {
        // The same button minimises while the model is running and ends the dialog otherwise.
        if (m_model.running()) {
            if (onMinimised)
                onMinimised();
            showMinimized();
        } else {
            end(ui::IDOK);
        }
    } else if (id == kResume) {
        m_model.resumeButton();
        apply();
    }
}

void CCryptProgressDlg::end(int code)
{
    EndDialog(code);
    DestroyWindow();
    // Called last, once the window is destroyed, because the owner reacts by having this object
    // deleted.
    if (onEnded)
        onEnded(code);
}

void CCryptProgressDlg::selectionChanged()
{
    // apply() changes the list itself, and those changes also emit the selection signal; without
    // this guard they would be taken for the user's choice.
    if (m_updating)
        return;
    QTreeWidget* l = list();
    const auto selected = l->selectedItems();
    if (!selected.isEmpty()) {
        m_model.selectDisk(selected.front()->data(0, Qt::UserRole).toUInt());
        return;
    }
    // The list always keeps one row selected: a row that lost its selection gets it back.
    post([this] { apply(); });
}

void CCryptProgressDlg::apply()
{
    const DialogView& v = m_model.view();
    m_updating = true;
    if (QTreeWidget* l = list()) {
        // The rows are kept while the disk numbers match in count and order. Disks 0 and 1 against
        // a view of 0 and 2 differ at the second row, so the list is rebuilt; otherwise only
        // status and selection are updated in place.
        bool same = l->topLevelItemCount() == static_cast<int>(v.rows.size());
        for (int i = 0; same && i < l->topLevelItemCount(); ++i)
            same = l->topLevelItem(i)->data(0, Qt::UserRole).toUInt() == v.rows[static_cast<std::size_t>(i)].disk;
        if (!same) {
            l->clear();
            for (const DialogRow& row : v.rows) {
                auto* item = new QTreeWidgetItem(l, {q(row.label), q(row.status)});
                item->setData(0, Qt::UserRole, row.disk);
            }
        }
        for (int i = 0; i < l->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = l->topLevelItem(i);
            const DialogRow& row = v.rows[static_cast<std::size_t>(i)];
            item->setText(1, q(row.status));
            // Widened to a signed type because selectedDisk is negative when nothing is selected,
            // and then no row may match.
            item->setSelected(static_cast<std::int64_t>(row.disk) == v.selectedDisk);
        }
    }
    m_updating = false;
    // Without a selected disk the texts, the bar and the taskbar keep their last values; the two
    // buttons are updated either way.
    if (v.selectedDisk >= 0) {
        setItemText(kDescription, q(v.description));
        setItemText(kStatus, q(v.status));
        setItemText(kEstimate, q(v.estimate));
        setProgressPos(kProgress, static_cast<int>(v.percent));
        m_host.taskbarProgress(v.taskbar, v.percent);
    }
    setItemText(ui::IDOK, q(epicText(v.closeButton ? ids::Close : ids::Minimize)));
    enableItem(kResume, v.resumeEnabled);
}

} // namespace zxp::epic
