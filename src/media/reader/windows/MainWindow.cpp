/*
 * Runs the reader's main loop behind a tray icon, or behind a small window of buttons when no tray
 * host takes the icon. Menu entries, fallback buttons, popup clicks and the message from a second
 * start all arrive in OnCommand. Run blocks until End stores a non-zero result and quits the loop.
 * At most one child dialog is open at a time: m_childCommand names it and m_child points to its
 * window, so that later clicks raise it and End can close it.
 */
#include "media/reader/windows/MainWindow.h"

#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMenu>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>

#include <thread>

#include "formats/reader/DiagnosticLog.h"
#include "media/reader/app/ReaderStartup.h"
#include "media/reader/app/SizeText.h"
#include "media/reader/windows/DriveWatch.h"
#include "media/reader/windows/NotificationPopup.h"
#include "media/reader/windows/ReaderTexts.h"
#include "platform/sys/Worker.h"
#include "ui/tray/TrayIcon.h"

namespace zxp::roam {

namespace {

constexpr win::UINT kWmCommand = 0x0111;
constexpr char16_t kWindowClass[] = u"ZxpRoamHidden";
// How long a tray host may take to take the icon before the window shows itself instead.
constexpr int kTrayGraceMs = 2000;

} // namespace

// When the space is unknown, only the plain title is returned, without figures.
QString DriveSummary(bool known, std::uint64_t total, std::uint64_t free)
{
    if (!known)
        return ReaderString(103);
    return ReaderFormat(157,
                        {ReaderString(103).toStdU16String(), QString::fromStdString(FormatSize(total)).toStdU16String(),
                         QString::fromStdString(FormatSize(free)).toStdU16String()});
}

MainWindow::MainWindow(MainWindowCalls calls) : m_calls(std::move(calls))
{
    setWindowTitle(QString::fromUtf16(kMainWindowTitle));
    setWindowIcon(QApplication::windowIcon());
    // A click on the popup comes back as an ordinary command, handled just like a menu entry.
    m_popup = std::make_unique<NotificationPopup>([this](std::uint32_t command) { OnCommand(command); });
    QObject::connect(&DriveWatch::Instance(), &DriveWatch::driveGone, this, [this] {
        AppLog().Log("The drive or the share went away\n");
        End(kMainWindowRemoved);
    });
}

MainWindow::~MainWindow()
{
    // The notifier polls the endpoint's descriptor, so it has to go first; Run does the same on
    // its way out.
    m_endpointNotifier.reset();
    m_endpoint.close();
}

bool MainWindow::TrayShown() const
{
    return m_tray && m_tray->isShown();
}

QString MainWindow::ToolTip() const
{
    std::uint64_t total = 0, free = 0;
    // A missing space call counts the same as a failed one: the summary is then shown without
    // figures.
    const bool known = m_calls.space && m_calls.space(total, free);
    return DriveSummary(known, total, free);
}

// Replaces the previous menu, which is destroyed here, so a pointer from an earlier call is no
// longer valid. The logging entry appears only with Control held or while logging is already on,
// so that it can be switched off without knowing the key.
QMenu* MainWindow::BuildMenu(bool controlHeld)
{
    m_menu = std::make_unique<QMenu>();
    auto add = [this](const QString& text, std::uint32_t command) {
        QAction* action = m_menu->addAction(text);
        // Queued: the command (About runs modally) must not run inside the menu's own signal, since
        // the next click replaces the menu.
        QObject::connect(
            action, &QAction::triggered, this, [this, command] { OnCommand(command); }, Qt::QueuedConnection);
        return action;
    };
    add(ReaderString(105), kCommandAbout);
    m_menu->addSeparator();
    add(ReaderString(106), kCommandShowDrive);
    m_menu->addSeparator();
    const bool logOn = m_calls.logOn && m_calls.logOn();
    if (controlHeld || logOn) {
        QAction* logging = add(QStringLiteral("Logging..."), kCommandLogging);
        logging->setCheckable(true);
        logging->setChecked(logOn);
        m_menu->addSeparator();
    }
    // The menu shows "&&" as one ampersand.
    add(ReaderString(107), kCommandExit);
    return m_menu.get();
}

void MainWindow::openBusEndpoint()
{
    const auto status = m_endpoint.create(kWindowClass, kMainWindowTitle,
                                          [this](win::HWND, win::UINT message, win::WPARAM wParam, win::LPARAM) {
                                              // The command is in the low 16 bits of wParam, so
                                              // the upper half is masked off before comparing.
                                              // Only the show-drive command is accepted from
                                              // outside; others are ignored.
                                              if (message == kWmCommand && (wParam & 0xFFFF) == kCommandShowDrive)
                                                  OnCommand(kCommandShowDrive);
                                              return win::LRESULT{0};
                                          });
    // Not fatal: the reader runs on, but a second start can't reach it.
    if (status != 0) {
        AppLog().Log("The window for a second start could not be registered : %u\n", static_cast<unsigned>(status));
        return;
    }
    m_endpointNotifier = std::make_unique<QSocketNotifier>(m_endpoint.pollFd(), QSocketNotifier::Read);
    QObject::connect(m_endpointNotifier.get(), &QSocketNotifier::activated, this,
                     [this] { m_endpoint.dispatchPending(); });
}

void MainWindow::TrayMenuClick(const QPoint& at)
{
    // While a child is open, a click on the icon brings it forward instead of offering the menu.
    if (m_childCommand != 0) {
        raiseChild();
        return;
    }
    // The free space changes while the reader runs, so the tip is refreshed at each click that
    // leads to the menu.
    if (m_tray)
        m_tray->setToolTip(ToolTip());
    const bool control = QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier;
    BuildMenu(control)->popup(at);
}

void MainWindow::raiseChild()
{
    if (m_child) {
        m_child->raise();
        m_child->activateWindow();
    }
}

int MainWindow::Run(bool useTray)
{
    // Zero means "not ended yet" throughout this class, so End must be given a non-zero result.
    m_result = 0;
    openBusEndpoint();
    if (useTray) {
        m_tray =
            std::make_unique<ui::tray::TrayIcon>(QStringLiteral("ZXPRoam"), ReaderString(103),
                                                 m_calls.trayBus ? m_calls.trayBus() : QDBusConnection::sessionBus());
        m_tray->setIcon(QApplication::windowIcon());
        m_tray->setToolTip(ToolTip());
        // The menu is never handed to the tray: a host would show it by itself on a right click, over
        // an open About box, and keep it after the next click has replaced it. Both buttons come here.
        m_tray->onClicked = [this](ui::tray::TrayIcon::Click click, int x, int y) {
            // A negative coordinate means the host gave no usable position, and the menu opens at
            // the mouse pointer instead.
            if (click == ui::tray::TrayIcon::Click::Activate || click == ui::tray::TrayIcon::Click::Context)
                TrayMenuClick(x < 0 || y < 0 ? QCursor::pos() : QPoint(x, y));
        };
        // A host may turn up after the grace period; the fallback window then gives way to the
        // icon.
        m_tray->onHostAppeared = [this] {
            m_tray->setToolTip(ToolTip());
            if (m_fallbackShown) {
                hide();
                m_fallbackShown = false;
            }
        };
        m_tray->show();
    }
    // Without a tray host the window shows its entries itself.
    QTimer::singleShot(useTray ? kTrayGraceMs : 0, this, [this] {
        if (TrayShown() || m_result != 0)
            return;
        auto* column = new QVBoxLayout(this);
        for (const auto& [text, command] :
             {std::pair{ReaderString(105), kCommandAbout}, std::pair{ReaderString(106), kCommandShowDrive},
              std::pair{ReaderString(107), kCommandExit}}) {
            auto* button = new QPushButton(text, this);
            // Copied by name: Clang 14 cannot capture a structured binding.
            QObject::connect(button, &QPushButton::clicked, this, [this, command = command] { OnCommand(command); });
            column->addWidget(button);
        }
        show();
        m_fallbackShown = true;
    });
    const QString location = m_calls.location ? m_calls.location() : QString();
    showNotification(ReaderFormat(102, {location.toStdU16String()}), 0);
    openDriveWindow();

    // End may already have been called, for instance when the drive went away during the steps
    // above. It found no loop to quit then, so entering one now would leave the reader running
    // with nothing to stop it.
    if (m_result == 0) {
        QEventLoop loop;
        m_loop = &loop;
        loop.exec();
        m_loop = nullptr;
    }
    m_popup->HideNotification();
    if (m_tray) {
        m_tray->hide();
        AppLog().Log("Delete Tray Icon : 1\n");
    }
    hide();
    m_endpointNotifier.reset();
    m_endpoint.close();
    return m_result;
}

// The first result wins: if the drive goes away after Exit was chosen, the second call does
// nothing. The child is closed as well as the loop quit, because Run can't return while a modal
// child is still running on top of it.
void MainWindow::End(int result)
{
    if (m_result != 0)
        return;
    AppLog().Log(result == kMainWindowSecured ? "Hidden Dialog - OnOk\n" : "Hidden Dialog - OnCancel\n");
    m_result = result;
    if (m_child)
        m_child->close();
    if (m_loop != nullptr)
        m_loop->quit();
}

// Queued so that it can be called from another thread: the text and command are copied into the
// call, and the popup is touched only on this window's thread.
void MainWindow::PostNotification(const QString& text, std::uint32_t command)
{
    QMetaObject::invokeMethod(
        this, [this, text, command] { showNotification(text, command); }, Qt::QueuedConnection);
}

void MainWindow::showNotification(const QString& text, std::uint32_t command)
{
    m_popup->ShowNotification(ReaderString(160), text, command);
}

// Returns only when the child has closed. m_childCommand is set before it starts, so a command
// arriving while it runs sees it as open, and both fields are cleared afterwards to allow the next
// one.
void MainWindow::runChild(std::uint32_t command, const std::function<void(QWidget*)>& child)
{
    if (!child)
        return;
    m_popup->HideNotification();
    // Set before the child starts, since m_child is filled in only later, from the event loop;
    // raiseChild copes with the gap by checking for null.
    m_childCommand = command;
    // The child is the modal window that comes up while it runs.
    QTimer::singleShot(0, this, [this] { m_child = QApplication::activeModalWidget(); });
    child(this);
    m_child = nullptr;
    m_childCommand = 0;
}

void MainWindow::openDriveWindow()
{
    if (!m_calls.openDriveWindow)
        return;
    // The file manager may take its time to answer: it opens beside the window, or here when no
    // thread is to be had.
    std::thread opener;
    // The thread is detached, so neither the window nor the end of Run waits for the file manager.
    // If no thread starts, the call blocks here until it is done.
    if (platform::startWorker(opener, m_calls.openDriveWindow))
        opener.detach();
    else
        m_calls.openDriveWindow();
}

void MainWindow::OnCommand(std::uint32_t command)
{
    switch (command) {
    case kCommandAbout:
    case kCommandSizeWarning:
        // Another child can't open on top of the first: the request beeps and the open one comes
        // forward.
        if (m_childCommand != 0) {
            // The size warning asked for again while it is open only comes forward.
            if (command != kCommandSizeWarning || m_childCommand != kCommandSizeWarning) {
                if (m_calls.beep)
                    m_calls.beep();
                else
                    QApplication::beep();
            }
            raiseChild();
            return;
        }
        runChild(command, command == kCommandAbout ? m_calls.about : m_calls.sizeWarning);
        return;
    case kCommandShowDrive: {
        std::uint64_t total = 0, free = 0;
        const bool known = m_calls.space && m_calls.space(total, free);
        const QString location = m_calls.location ? m_calls.location() : QString();
        // With the space known, the popup shows the total and free sizes; otherwise it names the
        // location. The drive window is opened in both cases.
        showNotification(known ? DriveSummary(true, total, free) : ReaderFormat(104, {location.toStdU16String()}), 0);
        openDriveWindow();
        return;
    }
    case kCommandLogging:
        if (m_calls.switchLog)
            m_calls.switchLog(this);
        return;
    case kCommandExit:
        End(kMainWindowSecured);
        return;
    default:
        return;
    }
}

} // namespace zxp::roam
