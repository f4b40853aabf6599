/*
 * Answers the archive operations' questions and shows their progress with Qt message boxes,
 * dialogs and progress windows. Calls meant for a worker reach the user-interface thread in two
 * ways: message, askYesNo and askReplace wait there for their result, while the progress reports
 * are queued and return at once. The other prompts run directly on the calling thread.
 * waitForWorker ties this together: it keeps handling events while the worker runs, so that both
 * kinds of call get through, and at the end closes the add window that the first progress report
 * opened.
 */
#include "archive/app/windows/QtArchivePrompts.h"

#include "archive/operations/PackTexts.h"

#include "archive/app/windows/WorkingDialogs.h"
#include "archive/dialogs/ArchiveDialogs.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/dialogs/DialogExports.h"
#include "ui/Prompts.h"
#include "ui/UiConstants.h"
#include "ui/WindowHandle.h"

#include <QApplication>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <iostream>

namespace zxp::archive::app {

namespace fs = std::filesystem;
using ops::MessageIcon;

namespace {

// The caption of every message box: the application's name.
QString appName()
{
    return QString::fromStdString(packText(txt::ApplicationName));
}

// Runs `call` on the user-interface thread and answers its result; the calling worker waits.
template <typename Call> auto onUiThread(Call call) -> decltype(call())
{
    // On the user-interface thread itself the call is made directly, since a blocking queued call
    // to one's own thread would deadlock. With no application object there is no thread to hand it
    // to, so it also runs in place.
    if (QCoreApplication::instance() == nullptr || QThread::currentThread() == QCoreApplication::instance()->thread())
        return call();
    // Needs a result type that can be default-constructed, which rules out void; message therefore
    // returns the box's answer from its lambda although nobody uses it.
    decltype(call()) result{};
    // Capturing by reference is sound only because this call blocks until the lambda has run. The
    // user-interface thread must be handling events meanwhile, or the worker waits for good.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { result = call(); }, Qt::BlockingQueuedConnection);
    return result;
}

std::uint32_t iconStyle(MessageIcon icon)
{
    // None ends at 0, which adds no bits to the box's style, so the box has no icon.
    switch (icon) {
    case MessageIcon::Information:
        return ui::MB_ICONINFORMATION;
    case MessageIcon::Error:
        return ui::MB_ICONERROR;
    case MessageIcon::Question:
        return ui::MB_ICONQUESTION;
    case MessageIcon::Warning:
        return ui::MB_ICONWARNING;
    case MessageIcon::None:
        break;
    }
    return 0;
}

std::vector<ui::FileFilter> archiveFilter()
{
    return {{QStringLiteral("Zentrox+ Archives"), QStringLiteral("*.zpk")}};
}

} // namespace

void QtArchivePrompts::message(const std::string& text, MessageIcon icon)
{
    if (m_echo) {
        std::string line = text;
        // A text of several lines becomes one line, so each message takes a single line of the
        // error stream.
        std::replace(line.begin(), line.end(), '\n', ' ');
        std::cerr << "zxpack: " << (icon == MessageIcon::Error ? "error: " : "") << line << std::endl;
    }
    onUiThread([&] {
        return ui::PromptService::messageBox(m_owner, QString::fromStdString(text), appName(),
                                             ui::MB_OK | iconStyle(icon));
    });
}

bool QtArchivePrompts::askYesNo(const std::string& text)
{
    // Any answer but IDYES counts as no.
    return onUiThread([&] {
        return ui::PromptService::messageBox(m_owner, QString::fromStdString(text), appName(),
                                             ui::MB_YESNO | ui::MB_ICONQUESTION) == ui::IDYES;
    });
}

std::uint32_t QtArchivePrompts::enterPassword(const std::string& prompt, SecureBuffer& digest)
{
    // The 20-byte digest is written to a buffer of its own and moved to the caller only on status
    // 0, so a failed or cancelled entry leaves the caller's digest as it was.
    SecureBuffer out(20);
    const std::u16string text = QString::fromStdString(prompt).toStdU16String();
    const std::uint32_t status = ZxpFEApi_EnterPassword(ui::toHandle(m_owner), text.c_str(), out.data());
    if (status == 0)
        digest = std::move(out);
    return status;
}

std::uint32_t QtArchivePrompts::pickKey(std::uint32_t tokenSerial, ops::KeyChoice& choice)
{
    std::uint32_t keyChosen = 0;
    std::int32_t slot = 0;
    std::uint32_t keySerial = 0;
    std::uint16_t keyId = 0;
    SecureBuffer digest(20);
    const std::uint32_t status = ZxpFEApi_Picker(ui::toHandle(m_owner), tokenSerial, &keyChosen, &slot, &keySerial,
                                                 &keyId, nullptr, nullptr, nullptr, digest.data(), nullptr);
    // As with the password, choice is filled only on status 0; before that it has not been
    // touched.
    if (status != 0)
        return status;
    choice.keyChosen = keyChosen != 0;
    choice.slot = slot;
    choice.keySerial = keySerial;
    choice.keyId = keyId;
    choice.passwordDigest = std::move(digest);
    return 0;
}

std::optional<fs::path> QtArchivePrompts::saveFile(const std::string& title, const std::string& initialName)
{
    ui::FileDialogRequest request;
    request.owner = m_owner;
    request.title = QString::fromStdString(title);
    // A proposed path opens the dialog in its folder with its file name proposed.
    const fs::path proposed(initialName);
    // "/data/new.zpk" gives the folder "/data" and the name "new.zpk"; a bare "new.zpk" sets no
    // folder.
    if (proposed.has_parent_path())
        request.folder = QString::fromStdString(proposed.parent_path().string());
    request.fileName = QString::fromStdString(proposed.filename().string());
    request.filters = archiveFilter();
    request.defaultExtension = QStringLiteral("zpk");
    const auto chosen = ui::PromptService::saveFile(request);
    if (!chosen)
        return std::nullopt;
    return fs::path(chosen->toStdString());
}

std::uint32_t QtArchivePrompts::loggedInToken(std::uint32_t& serial, bool& loggedIn)
{
    BOOL in = FALSE;
    const std::uint32_t status = ZxpFEApi_GetLoggedInToken(&serial, &in);
    // Written whatever the status is, so a caller has to look at the status before it relies on
    // loggedIn.
    loggedIn = in != FALSE;
    return status;
}

std::uint32_t QtArchivePrompts::acquireLogoutBlock()
{
    // Nothing is counted here; pairing each acquire with a release is up to the caller.
    return ZxpFEApi_Block_AcquireFrontEndLogout();
}

std::uint32_t QtArchivePrompts::releaseLogoutBlock()
{
    return ZxpFEApi_Block_ReleaseFrontEndLogout();
}

ops::ReplaceAnswer QtArchivePrompts::askReplace(const std::string& text)
{
    // The dialog is created, run and read inside the lambda, because widgets belong to the
    // user-interface thread and toAll has to be read while the dialog still exists. A result that
    // is neither yes nor no becomes Closed.
    return onUiThread([&] {
        dialogs::ReplaceFileDialog dialog(QString::fromStdString(text), m_owner);
        const int result = dialog.DoModal();
        if (result == ui::IDYES)
            return dialog.toAll() ? ops::ReplaceAnswer::YesToAll : ops::ReplaceAnswer::Yes;
        if (result == ui::IDNO)
            return dialog.toAll() ? ops::ReplaceAnswer::NoToAll : ops::ReplaceAnswer::No;
        return ops::ReplaceAnswer::Closed;
    });
}

std::optional<ops::AddChoice> QtArchivePrompts::chooseFilesToAdd()
{
    dialogs::AddFilesDialog dialog({}, m_owner);
    const int result = dialog.DoModal();
    ops::AddChoice choice;
    if (dialog.wildcardMode()) {
        choice.wildcard = true;
        choice.folder = dialog.folder().toStdString();
        choice.pattern = dialog.pattern().toStdString();
        choice.subfolders = dialog.includeSubfolders();
        return choice;
    }
    // OK with no file picked is treated like a cancel, so a choice without the wildcard holds at
    // least one file.
    if (result != ui::IDOK || dialog.files().isEmpty())
        return std::nullopt;
    for (const QString& file : dialog.files())
        choice.files.emplace_back(file.toStdString());
    return choice;
}

void QtArchivePrompts::waitForWorker(ops::OperationSignal& done)
{
    // Waiting and event handling alternate in steps of about 20 ms. A plain wait would hang as
    // soon as the worker asked something through onUiThread, as its call could not be run.
    while (!done.waitFor(std::chrono::milliseconds(20)))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The worker's last progress reports are still queued: take them, then the window goes.
    QCoreApplication::processEvents();
    // No progress report means no add window was opened, and then there is nothing to close.
    if (m_addOpen) {
        ProgressWindows::instance().closeAdd();
        m_addOpen = false;
    }
}

std::optional<fs::path> QtArchivePrompts::chooseFileToOpen(const std::string& filter)
{
    ui::FileDialogRequest request;
    request.owner = m_owner;
    const QString text = QString::fromStdString(filter);
    // The filter is a name and a pattern parted by a bar: "Archives|*.zpk" gives one filter.
    // Further pairs are ignored, and fewer than two parts leave the dialog without a filter.
    const QStringList parts = text.split(QLatin1Char('|'), Qt::SkipEmptyParts);
    if (parts.size() >= 2)
        request.filters = {{parts[0], parts[1]}};
    const auto chosen = ui::PromptService::openFile(request);
    if (!chosen)
        return std::nullopt;
    return fs::path(chosen->toStdString());
}

std::optional<fs::path> QtArchivePrompts::chooseFolder(const std::string& caption)
{
    ui::FolderRequest request;
    request.owner = m_owner;
    request.title = QString::fromStdString(caption);
    const auto chosen = ui::PromptService::browseForFolder(request);
    if (!chosen)
        return std::nullopt;
    return fs::path(chosen->toStdString());
}

void QtArchivePrompts::showWorking(const std::string& text)
{
    ProgressWindows::instance().openWorking(m_owner, QString::fromStdString(text));
}

void QtArchivePrompts::closeWorking()
{
    ProgressWindows::instance().closeWorking();
}

void QtArchivePrompts::enableMainWindow(bool enable)
{
    // Calls nest, and only the outermost pair acts: two disables and two enables take the depth
    // through 1, 2, 1, 0, and the parts come back at the 0. An enable without a matching disable
    // is ignored, so the depth cannot wrap below zero.
    if (enable) {
        if (m_disabledDepth == 0 || --m_disabledDepth > 0)
            return;
        // A part destroyed in the meantime has left a null QPointer and is skipped.
        for (const QPointer<QWidget>& part : m_disabledParts)
            if (part != nullptr)
                part->setEnabled(true);
        m_disabledParts.clear();
        return;
    }
    // The depth is counted even without an owner window, so the matching enable still balances; it
    // then finds an empty list.
    if (m_disabledDepth++ > 0 || m_owner == nullptr)
        return;
    // The window's own parts, not the window: a disabled window would take its boxes and the working
    // window with it, and nobody could answer them. Parts that were disabled already stay so.
    for (QWidget* part : m_owner->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (!part->isWindow() && part->isEnabledTo(m_owner)) {
            part->setEnabled(false);
            m_disabledParts.emplace_back(part);
        }
}

void QtArchivePrompts::openAddWindow()
{
    // Called from the queued reports on the user-interface thread. The flag lets the first one
    // open the window and makes the later ones leave it alone until waitForWorker closes it.
    if (!m_addOpen) {
        ProgressWindows::instance().openAdd(m_owner, QStringLiteral("Adding Files"), m_abort);
        m_addOpen = true;
    }
}

void QtArchivePrompts::addProgress(std::size_t file, std::size_t total)
{
    // From the add worker: the window is told on its own thread, without waiting.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, file, total] {
            openAddWindow();
            ProgressWindows::instance().addCount(file, total);
        },
        Qt::QueuedConnection);
}

void QtArchivePrompts::addFileProgress(const std::string& name, std::uint64_t done, std::uint64_t total)
{
    // The name is captured by value, since the lambda runs after this call has returned and the
    // worker's string may be gone. The object itself is captured by pointer and has to outlive the
    // queued reports.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, name, done, total] {
            openAddWindow();
            ProgressWindows& windows = ProgressWindows::instance();
            // Zero of zero announces a new file by name; anything else is a byte count for the
            // current one. So (0, 0) names the file, and (4096, 10000) then moves its progress.
            if (done == 0 && total == 0)
                windows.addFile(name);
            else
                windows.addFileBytes(done, total);
        },
        Qt::QueuedConnection);
}

void QtArchivePrompts::workingProgress(std::size_t done, std::size_t total)
{
    // Opens no window itself, unlike the add reports; showWorking does that beforehand.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [done, total] { ProgressWindows::instance().workingCount(done, total); },
        Qt::QueuedConnection);
}

} // namespace zxp::archive::app
