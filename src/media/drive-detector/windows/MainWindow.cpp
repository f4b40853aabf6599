/*
 * Runs the window that lists the drives, shows details of the selected one and queues work on it.
 * Drive events come in through the callbacks of eventCalls(): row and balloon changes are posted
 * to the window's thread, where updateRow() reads a fresh snapshot from the drive table and
 * paintPanel() redraws the panel. User input goes the other way, from buttons and menus through
 * OnCommand() into the table and the work queue. The constructor sets up the callbacks first;
 * RDD_MSG_START, posted at the end of OnInitDialog(), then starts the watching. Exit takes two
 * steps: exitProgram() asks for the stop, and RDD_MSG_WORKER_ENDED completes it.
 */
#include "media/drive-detector/windows/MainWindow.h"

#include <QAction>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QTreeWidget>

#include "media/drive-detector/core/DetailsPanel.h"
#include "media/drive-detector/core/DetectorTexts.h"
#include "media/drive-detector/core/DriveList.h"
#include "media/drive-detector/core/DriveState.h"
#include "ui/QtText.h"
#include "ui/resources/GraphicsAssets.h"

namespace zxp::rdd {

using namespace ui;
namespace id = mainid;

namespace {

constexpr unsigned kWrap = ControlFlag::WordWrap;

// Each rect is x, y, width, height inside the 420 by 244 template. The list starts at 7 and is 406
// wide, so it ends at 413 and leaves the same margin of 7 on the right; the Close button ends
// there too (355 + 58). Statics without a text here are filled by paintPanel(), which also
// replaces the captions of the Configure and main buttons.
constexpr Control kControls[] = {
    {.id = id::List, .kind = ControlKind::ListView, .rect = {7, 7, 406, 110}},
    {.id = id::DriveLabel, .kind = ControlKind::Static, .text = u"Drive :", .rect = {7, 124, 48, 9}},
    {.id = id::Drive, .kind = ControlKind::Static, .rect = {57, 124, 140, 9}},
    {.id = id::CapacityLabel, .kind = ControlKind::Static, .text = u"Capacity :", .rect = {7, 136, 48, 9}},
    {.id = id::Capacity, .kind = ControlKind::Static, .rect = {57, 136, 140, 9}},
    {.id = id::VendorLabel, .kind = ControlKind::Static, .text = u"Vendor :", .rect = {7, 148, 48, 9}},
    {.id = id::Vendor, .kind = ControlKind::Static, .rect = {57, 148, 140, 9}},
    {.id = id::EncryptionLabel, .kind = ControlKind::Static, .text = u"Encryption :", .rect = {205, 124, 52, 9}},
    {.id = id::Encryption, .kind = ControlKind::Static, .rect = {259, 124, 154, 9}},
    {.id = id::KeyNameLabel, .kind = ControlKind::Static, .text = u"Key Name :", .rect = {205, 136, 52, 9}},
    {.id = id::KeyName, .kind = ControlKind::Static, .rect = {259, 136, 154, 9}},
    {.id = id::KeySerialLabel, .kind = ControlKind::Static, .text = u"Key Serial :", .rect = {205, 148, 52, 9}},
    {.id = id::KeySerial, .kind = ControlKind::Static, .rect = {259, 148, 154, 9}},
    {.id = id::ProgressLabel, .kind = ControlKind::Static, .text = u"Progress :", .rect = {7, 163, 48, 9}},
    {.id = id::Progress, .kind = ControlKind::Progress, .rect = {57, 162, 180, 10}},
    {.id = id::Speed, .kind = ControlKind::Static, .rect = {243, 163, 170, 9}},
    {.id = id::RoamGroup, .kind = ControlKind::GroupBox, .text = u"Zentrox+ Roam", .rect = {7, 178, 406, 36}},
    {.id = id::RoamIcon, .kind = ControlKind::Picture, .rect = {14, 190, 21, 20}},
    {.id = id::RoamText, .kind = ControlKind::Static, .rect = {40, 190, 300, 20}, .flags = kWrap},
    {.id = id::Configure, .kind = ControlKind::Button, .text = u"&Configure", .rect = {348, 192, 58, 14}},
    {.id = id::MainButton, .kind = ControlKind::Button, .text = u"&Encrypt", .rect = {292, 222, 58, 14}},
    {.id = id::Close, .kind = ControlKind::DefaultButton, .text = u"Close", .rect = {355, 222, 58, 14}},
};
constexpr DialogTemplate kTemplate{.id = kMainWindowId,
                                   .caption = u"Zentrox+ Removable Media Encryption",
                                   .size = {420, 244},
                                   .controls = kControls,
                                   .module = nullptr};

// The item's letter.
constexpr int kLetterRole = Qt::UserRole + 1;

QString text(std::uint32_t textId)
{
    return qs(detectorText(textId));
}

} // namespace

// m_balloons has to exist before setCalls(), because the event callbacks dereference it. The
// caller's balloon callbacks are copied, and the countdown and drive lookups are added to the
// copy.
MainWindow::MainWindow(DriveEvents& events, MainWindowCalls calls, QWidget* owner)
    : Dialog(kTemplate, owner), m_events(events), m_calls(std::move(calls))
{
    BalloonCalls b = m_calls.balloons;
    // Zero stops the countdown; any other value is the interval in milliseconds at which OnTimer()
    // passes timer 5 on to countdownTick().
    b.countdown = [this](int ms) {
        if (ms == 0)
            KillTimer(5);
        else
            SetTimer(5, ms);
    };
    b.drive = [this](char letter) { return m_events.table().snapshot(letter); };
    m_balloons = std::make_unique<DetectorBalloons>(std::move(b));
    m_events.setCalls(eventCalls());

    onMessage(RDD_MSG_START, [this](WPARAM, LPARAM) {
        m_events.startWatching();
        return 0;
    });
    // A message that is already open goes first: it is brought to the front and the main window
    // stays as it is. Only when raiseAny() finds none is the main window shown, if hidden, and
    // raised.
    onMessage(RDD_MSG_SHOW, [this](WPARAM, LPARAM) {
        if (!m_open.raiseAny()) {
            if (!m_visible)
                showStarted(true);
            raise();
            activateWindow();
        }
        return 0;
    });
    onMessage(RDD_MSG_REFRESH_DETAILS, [this](WPARAM, LPARAM) {
        paintPanel();
        return 0;
    });
    onMessage(RDD_MSG_TOKEN_EVENT, [this](WPARAM, LPARAM event) {
        m_events.tokenEvent(static_cast<std::uint32_t>(event));
        return 0;
    });
    onMessage(RDD_MSG_WORKER_ENDED, [this](WPARAM, LPARAM) {
        m_events.stop(); // the worker has ended: this only joins it
        // No tick may reach the drive events or the balloons once the worker has been joined, so
        // all three timers stop before the rest is wound up.
        KillTimer(1);
        KillTimer(2);
        KillTimer(5);
        // A notification still in progress is told that it timed out before finished() reports the
        // end of the program.
        if (m_balloons->state() != DetectorBalloons::State::None)
            m_balloons->timedOut();
        if (m_calls.finished)
            m_calls.finished(0);
        return 0;
    });
}

MainWindow::~MainWindow() = default;

// The order matters: the list must exist before its signals are connected and the panel is
// painted, and addMenuBar() can only move down controls that are already there. The first
// paintPanel() runs with no drive selected and puts the panel into its empty state.
bool MainWindow::OnInitDialog()
{
    setCaption(text(wintext::WindowTitle));
    auto& assets = res::GraphicsAssets::instance();
    setWindowIcon(assets.icon(220));

    m_list = control<QTreeWidget>(id::List);
    m_list->setRootIsDecorated(false);
    m_list->setUniformRowHeights(true);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setIconSize(QSize(16, 16));
    m_list->setColumnCount(4);
    QStringList headers;
    for (const DriveListColumn& c : kDriveListColumns)
        headers << text(c.textId);
    m_list->setHeaderLabels(headers);
    // The first column also carries the 16-pixel icon, so it gets 24 more than its declared width:
    // a column declared as 100 becomes 124. The loop relies on kDriveListColumns having at least
    // four entries, matching setColumnCount(4).
    for (int c = 0; c < 4; ++c) {
        const DriveListColumn& column = kDriveListColumns[c];
        m_list->setColumnWidth(c, column.width + (c == 0 ? 24 : 0));
        if (column.rightAligned)
            m_list->headerItem()->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
    }
    m_list->header()->setStretchLastSection(true);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    // Every change of selection repaints the panel, so code that selects a row, such as
    // selectDrive(), need not do it itself.
    QObject::connect(m_list, &QTreeWidget::itemSelectionChanged, this, [this] { paintPanel(); });
    QObject::connect(m_list, &QWidget::customContextMenuRequested, this,
                     [this](const QPoint& at) { showDriveMenu(at); });

    setCloseText();
    addMenuBar();
    paintPanel();
    // Posted rather than called, so that the watching starts from the message handler and not in
    // the middle of the window's setup.
    postMessage(RDD_MSG_START);
    return true;
}

void MainWindow::addMenuBar()
{
    // Linux desktops draw no system menu a program could extend: "Reset Message Defaults" lives in
    // the window's own menu, and so does Exit, which ends the detector even while Close only hides
    // it (it waits while drive work is pending).
    m_menu = new QMenuBar(this);
    QMenu* options = m_menu->addMenu(QStringLiteral("&Options"));
    QAction* reset = options->addAction(text(kResetMessagesText));
    QObject::connect(reset, &QAction::triggered, this, [this] { resetMessages(); });
    options->addSeparator();
    m_exit = options->addAction(QStringLiteral("E&xit"));
    // This sets only the starting state; later changes come through setWorkPending().
    m_exit->setEnabled(m_events.worker().busyCount() == 0);
    QObject::connect(m_exit, &QAction::triggered, this, [this] { OnCommand(id::Exit, Notification::Clicked); });
    const int h = m_menu->sizeHint().height();
    // The template knows nothing of the menu bar, so each direct child moves down by its height
    // and the window grows by the same amount. With a bar 22 high, a control at y = 10 goes to 32
    // and the margin at the bottom stays as it was. The bar is itself a child and must be left
    // out, as must child windows, which have positions of their own. Running this twice would
    // shift the controls twice.
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (child != m_menu && !child->isWindow())
            child->move(child->x(), child->y() + h);
    m_menu->setGeometry(0, 0, width(), h);
    const QSize grown(width(), height() + h);
    setMinimumSize(grown);
    resize(grown);
}

void MainWindow::setCloseText()
{
    // Without a hideIsExit callback, closing means hiding. showStarted() asks again each time the
    // window is shown, so the caption follows a changed answer.
    const bool exits = m_calls.hideIsExit && m_calls.hideIsExit();
    setItemText(id::Close, exits ? QStringLiteral("Exit") : text(kCloseText));
}

void MainWindow::showStarted(bool visible)
{
    // m_visible is the window's own record of being shown or hidden. OnClose() and the
    // RDD_MSG_SHOW handler decide by it, so showing and hiding should go through here.
    m_visible = visible;
    if (visible) {
        setCloseText();
        show();
        raise();
        activateWindow();
    } else {
        hide();
    }
}

void MainWindow::OnClose()
{
    if (m_calls.hideIsExit && m_calls.hideIsExit()) {
        exitProgram();
        return;
    }
    // When closing does not end the program it toggles the window: shown becomes hidden, and
    // hidden becomes shown.
    showStarted(!m_visible);
}

void MainWindow::exitProgram()
{
    // Close, the menu and outside callers may all ask for the exit; only the first request counts.
    // The window disappears at once, but finished() is called later, from the RDD_MSG_WORKER_ENDED
    // handler.
    if (m_exiting)
        return;
    m_exiting = true;
    hide();
    m_visible = false;
    m_events.requestStop();
}

void MainWindow::setWorkPending(bool pending)
{
    // The action does not exist until addMenuBar() has run; a call before that changes nothing,
    // and addMenuBar() reads the busy count itself.
    if (m_exit != nullptr)
        m_exit->setEnabled(!pending);
}

void MainWindow::resetMessages()
{
    if (m_calls.resetAskSettings)
        (void)m_calls.resetAskSettings();
    // This message concerns no drive, so an empty entry stands in for one.
    MessageParams p = messageParams(Message::OptionsReset, DriveEntry{});
    (void)showDriveMessage(messageHost(), p);
}

DriveEventCalls MainWindow::eventCalls()
{
    DriveEventCalls c;
    QPointer<MainWindow> self(this);
    // Wraps a call so that it runs later on the window's thread, even if the caller is already on
    // it; calls made from one thread therefore keep their order. The guarded pointer is tested
    // when queuing and again when running, since the window can go away in between, and then the
    // call is dropped.
    const auto onWindow = [self](std::function<void(MainWindow&)> call) {
        if (self.isNull())
            return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, call = std::move(call)] {
                // One read of the guarded pointer: the window may go between two.
                if (MainWindow* window = self.data(); window && window->windowExists())
                    call(*window);
            },
            Qt::QueuedConnection);
    };
    // Only the letter travels. updateRow() reads the table when it runs, so several queued changes
    // to one drive all show its latest state and never an outdated one.
    c.rowChanged = [onWindow](char letter) { onWindow([letter](MainWindow& w) { w.updateRow(letter); }); };
    // This one needs no onWindow(): OpenDialogs has its own lock and queues the close to the
    // dialog's thread.
    c.closeDialog = [this](char letter) { m_open.close(letter); };
    c.clearBalloon = [onWindow](char letter) { onWindow([letter](MainWindow& w) { w.m_balloons->clear(letter); }); };
    c.pausedBalloon = [onWindow] { onWindow([](MainWindow& w) { w.m_balloons->paused(); }); };
    c.startReplayTimer = [this](int ms) { SetTimer(2, ms); };
    c.progressTimer = [this](bool on) {
        if (on)
            SetTimer(1, 1000);
        else
            KillTimer(1);
    };
    return c;
}

MessageHost MainWindow::messageHost()
{
    // The host holds plain pointers to this window and its m_open, so it must not be used after
    // the window is gone.
    MessageHost h;
    h.owner = this;
    h.open = &m_open;
    h.openLink = m_calls.openLink;
    return h;
}

void MainWindow::OnTimer(int timer)
{
    switch (timer) {
    case 1:
        (void)m_events.progressTick();
        break;
    case 2:
        // The timer would repeat by itself. It is stopped before the replay, not after, so that a
        // replay which starts timer 2 again keeps its new timer.
        KillTimer(2);
        m_events.replayDeferred();
        break;
    case 5:
        m_balloons->countdownTick();
        break;
    default:
        break;
    }
}

void MainWindow::updateRow(char letter)
{
    // A row change may arrive before OnInitDialog() has created the list.
    if (m_list == nullptr)
        return;
    const DriveEntry entry = m_events.table().snapshot(letter);
    QTreeWidgetItem* item = nullptr;
    int insertAt = m_list->topLevelItemCount();
    // Rows are kept in ascending letter order, so one pass finds either the row or its place. With
    // rows E and G, an update for F stops at G and inserts at 1; an update for H passes both and
    // keeps the initial position 2, the end.
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* it = m_list->topLevelItem(i);
        const char other = static_cast<char>(it->data(0, kLetterRole).toInt());
        if (other == letter) {
            item = it;
            break;
        }
        if (other > letter) {
            insertAt = i;
            break;
        }
    }
    // An empty result means that this drive has no row to show. Deleting the item also takes it
    // out of the list, and deleting null, when there was no row, does nothing.
    const auto rows = driveListRows({entry});
    if (rows.empty()) {
        delete item;
        paintPanel();
        return;
    }
    if (item == nullptr) {
        item = new QTreeWidgetItem;
        // The letter is stored before the item is inserted, because the search above and
        // selectedDrive() identify a row by it alone.
        item->setData(0, kLetterRole, static_cast<int>(letter));
        m_list->insertTopLevelItem(insertAt, item);
    }
    const DriveListRow& row = rows.front();
    // An index outside 0 to 11 falls back to the first icon, so -1 and 12 both read entry 0 and
    // not past the table.
    const int icon = row.icon >= 0 && row.icon < 12 ? row.icon : 0;
    item->setIcon(0, res::GraphicsAssets::instance().icon(kDriveListIcons[icon]));
    item->setText(0, qs(row.name));
    item->setText(1, qs(row.label));
    item->setText(2, qs(row.capacity));
    item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    item->setText(3, qs(row.status));
    // Painted for every change without comparing letters, since the changed drive may be the
    // selected one.
    paintPanel();
}

void MainWindow::selectDrive(char letter)
{
    // A letter without a row leaves the selection as it is. The list must already exist.
    for (int i = 0; i < m_list->topLevelItemCount(); ++i)
        if (m_list->topLevelItem(i)->data(0, kLetterRole).toInt() == letter)
            m_list->setCurrentItem(m_list->topLevelItem(i));
}

char MainWindow::selectedDrive() const
{
    // Zero stands for no drive, both before the list exists and when nothing is selected; callers
    // test for it before using the letter.
    if (m_list == nullptr)
        return 0;
    const auto selected = m_list->selectedItems();
    return selected.isEmpty() ? 0 : static_cast<char>(selected.front()->data(0, kLetterRole).toInt());
}

void MainWindow::paintPanel()
{
    // panelState() makes all the decisions from the entry and the policy word, and the lines below
    // only carry them to the controls. It gets null when no drive is selected, and a policy word
    // of 0 when there is no callback.
    const char letter = selectedDrive();
    const std::optional<DriveEntry> entry =
        letter != 0 ? std::optional<DriveEntry>(m_events.table().snapshot(letter)) : std::nullopt;
    const std::uint32_t word = m_calls.policyWord ? m_calls.policyWord() : 0;
    const PanelState p = panelState(entry ? &*entry : nullptr, word);

    for (const int label : {id::EncryptionLabel, id::KeyNameLabel, id::KeySerialLabel})
        enableItem(label, p.encryptionLabels);
    setItemText(id::Encryption, qs(p.encryption));
    setItemText(id::KeyName, qs(p.keyName));
    setItemText(id::KeySerial, qs(p.keySerial));
    // Without a text the button keeps the caption it had.
    if (p.mainText)
        setItemText(id::MainButton, text(*p.mainText));
    enableItem(id::MainButton, p.mainEnabled);
    setItemText(id::Configure, text(p.configureText));
    enableItem(id::Configure, p.configureEnabled);
    for (const int c : {id::ProgressLabel, id::Progress, id::Speed})
        showItem(c, p.progressShown);
    setProgressRange(id::Progress, 0, 100);
    setProgressPos(id::Progress, p.progressPercent);
    setItemText(id::Speed, qs(p.speed));
    for (const int c : {id::RoamGroup, id::RoamIcon})
        enableItem(c, p.roamGroup);
    // The text can stay readable while the rest of the group is greyed out.
    enableItem(id::RoamText, p.roamGroup || p.roamTextEnabled);
    setItemText(id::RoamText, qs(p.roamText));
    setIcon(id::RoamIcon, res::GraphicsAssets::instance().icon(static_cast<std::uint32_t>(p.icon)), QSize(32, 32));
    for (const int c : {id::DriveLabel, id::CapacityLabel, id::VendorLabel, id::Drive, id::Capacity, id::Vendor})
        enableItem(c, p.driveFields);
    setItemText(id::Drive, qs(p.drive));
    setItemText(id::Capacity, qs(p.capacity));
    setItemText(id::Vendor, qs(p.vendor));
}

void MainWindow::queueUserWork(char letter, WorkType type)
{
    // The entry is marked before the work is queued, so the worker cannot pick up the job and
    // still find the old flags. Evaluate also sets the state back to NotEncrypted.
    m_events.table().update(letter, [type](DriveEntry& e) {
        e.requestedByUser = true;
        if (type == WorkType::Evaluate)
            e.state = state::NotEncrypted;
    });
    (void)m_events.queue(letter, type);
    updateRow(letter);
}

void MainWindow::OnCommand(int control, Notification code)
{
    const char letter = selectedDrive();
    const std::uint32_t word = m_calls.policyWord ? m_calls.policyWord() : 0;
    switch (control) {
    case id::MainButton:
        // The command depends on the drive's current state and the policy. It goes back through
        // this function, so the button and the context menu share the branches below.
        if (letter != 0)
            if (const auto command = mainButtonCommand(m_events.table().snapshot(letter), word))
                OnCommand(static_cast<int>(*command), Notification::Clicked);
        return;
    case id::Configure:
        if (letter != 0) {
            const DriveEntry e = m_events.table().snapshot(letter);
            // Nothing happens until the key has been looked up. After that an available key leads
            // to ConfigureRoam; failing that, a Roam password leads to Evaluate; with neither bit
            // set the click has no effect.
            if ((e.keyState & keystate::LookedUp) == 0)
                return;
            if ((e.keyState & keystate::KeyAvailable) != 0) {
                m_events.table().update(letter, [](DriveEntry& d) { d.requestedByUser = true; });
                (void)m_events.queue(letter, WorkType::ConfigureRoam);
            } else if ((e.keyState & keystate::HasRoamPassword) != 0) {
                // Unlike queueUserWork(), this marks the request but leaves the drive's state
                // alone.
                m_events.table().update(letter, [](DriveEntry& d) { d.requestedByUser = true; });
                (void)m_events.queue(letter, WorkType::Evaluate);
            }
        }
        return;
    case static_cast<int>(cmd::RemoveEncryption):
        if (letter != 0)
            queueUserWork(letter, WorkType::RemoveEncryption);
        return;
    case static_cast<int>(cmd::SetupOrResume):
        if (letter != 0)
            queueUserWork(letter, WorkType::Evaluate);
        return;
    case static_cast<int>(cmd::Pause):
        if (letter != 0)
            queueUserWork(letter, WorkType::Pause);
        return;
    case static_cast<int>(cmd::Decrypt):
        if (letter != 0)
            queueUserWork(letter, WorkType::Decrypt);
        return;
    case id::Close:
        OnClose();
        return;
    case id::Exit:
        exitProgram();
        return;
    case id::TellShell:
        // File managers follow mounts themselves: there is no shell to tell of a drive here.
        return;
    case id::ResetMessages:
        resetMessages();
        return;
    default:
        Dialog::OnCommand(control, code);
    }
}

void MainWindow::showDriveMenu(const QPoint& at)
{
    QTreeWidgetItem* item = m_list->itemAt(at);
    if (item == nullptr) {
        paintPanel();
        return;
    }
    const char letter = static_cast<char>(item->data(0, kLetterRole).toInt());
    const DriveEntry entry = m_events.table().snapshot(letter);
    const auto items = driveMenu(entry, m_calls.policyWord ? m_calls.policyWord() : 0);
    if (items.empty())
        return;
    QMenu menu(this);
    for (const DriveMenuItem& i : items) {
        QAction* action = menu.addAction(text(i.textId));
        action->setEnabled(i.enabled);
        action->setData(static_cast<int>(i.command));
    }
    // OnCommand() acts on the selected drive, so the clicked row has to be selected before the
    // menu can return a choice.
    m_list->setCurrentItem(item);
    if (QAction* chosen = menu.exec(m_list->viewport()->mapToGlobal(at)))
        OnCommand(chosen->data().toInt(), Notification::Clicked);
}

void MainWindow::sessionEnding()
{
    for (const DriveEntry& e : m_events.table().snapshots()) {
        // Only drives that are present and were opened by password are locked. Clearing the flag
        // afterwards keeps a second call from locking the same drive again.
        if (!e.present || !e.unlockedByPassword)
            continue;
        if (m_calls.lockRoamDrive)
            (void)m_calls.lockRoamDrive(e.letter);
        m_events.table().update(e.letter, [](DriveEntry& d) { d.unlockedByPassword = false; });
    }
}

} // namespace zxp::rdd
