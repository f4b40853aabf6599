// The creation wizard's last pages: the creation on a worker thread, complete and cancelled; and
// the wizard's calls bound to this machine.
#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/TokenCalls.h"
#include "frontend-api/ZxpFEApi.h"
#include "media/containers/ManagerSettings.h"
#include "media/containers/VdManTexts.h"
#include "media/containers/windows/CreateWizard.h"
#include "platform/sys/Worker.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/WindowHandle.h"

#include <QPointer>

#include <array>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace zxp::vdman {

namespace {

using ui::Control;
using ui::ControlKind;
using ui::ControlFlag::WordWrap;

constexpr ui::DluRect kPicture{0, 0, 80, 150};
// These messages are private to the creation page and must stay distinct from one another. Their
// wParam is unused; kProgress carries a percent in lParam and kDone the creation's status.
constexpr std::uint32_t kStart = ui::WM_USER + 110;
constexpr std::uint32_t kDone = ui::WM_USER + 100;
constexpr std::uint32_t kProgress = ui::WM_USER + 102;
// The format codes handed to the library's creation. CreatePage::work chooses among them from the
// container type and, for the enhanced type, from what the target volume supports.
constexpr std::uint32_t kFormatSparse = 23;
constexpr std::uint32_t kFormatEnhanced = 22;
constexpr std::uint32_t kFormatCompatible = 54;

// The picture ends at x = 80 and the content starts at 90. The Cancel button's right edge (244 +
// 50 = 294) lines up with the bar's (90 + 204). This button is the page's own, separate from the
// sheet's Cancel, which stays disabled while the creation runs.
constexpr Control kCreateControls[] = {
    {.id = wizid::Bitmap, .kind = ControlKind::Picture, .rect = kPicture},
    {.id = wizid::Creating, .kind = ControlKind::Static, .text = u"Creating Virtual Disk", .rect = {90, 30, 204, 8}},
    {.id = wizid::Progress, .kind = ControlKind::Progress, .rect = {90, 44, 204, 12}},
    {.id = wizid::Written, .kind = ControlKind::Static, .rect = {90, 60, 204, 8}},
    {.id = wizid::CancelCreation, .kind = ControlKind::Button, .text = u"Cancel", .rect = {244, 76, 50, 14}},
};
constexpr Control kCompleteControls[] = {
    {.id = wizid::Bitmap, .kind = ControlKind::Picture, .rect = kPicture},
    {.id = wizid::Result,
     .kind = ControlKind::Static,
     .text = u"The Virtual Disk has been created successfully",
     .rect = {90, 20, 204, 8}},
    {.id = wizid::Path, .kind = ControlKind::Static, .rect = {90, 36, 204, 30}, .flags = WordWrap},
    {.id = wizid::MountNow, .kind = ControlKind::CheckBox, .text = u"&Mount Virtual Disk", .rect = {90, 76, 150, 10}},
};
// Both texts are empty here because they depend on how the creation ended;
// CancelledPage::OnSetActive fills them on each visit.
constexpr Control kCancelledControls[] = {
    {.id = wizid::Bitmap, .kind = ControlKind::Picture, .rect = kPicture},
    {.id = wizid::Result, .kind = ControlKind::Static, .rect = {90, 20, 204, 80}, .flags = WordWrap},
    {.id = wizid::Retry, .kind = ControlKind::Static, .rect = {90, 135, 204, 8}},
};

const ui::DialogTemplate kCreatePage{.id = 136,
                                     .caption = u"Create Page",
                                     .size = {300, 150},
                                     .controls = kCreateControls,
                                     .module = &managerResources()};
const ui::DialogTemplate kCompletePage{.id = 147,
                                       .caption = u"Complete Page",
                                       .size = {300, 150},
                                       .controls = kCompleteControls,
                                       .module = &managerResources()};
const ui::DialogTemplate kCancelledPage{.id = 146,
                                        .caption = u"Cancelled Page",
                                        .size = {300, 150},
                                        .controls = kCancelledControls,
                                        .module = &managerResources()};

} // namespace

// ---- creation page ------------------------------------------------------------------------------

CreatePage::CreatePage(CreateSheet& sheet) : WizardPage(kCreatePage, sheet) {}

// The worker calls back into this object, so it has to be joined before the members it uses are
// destroyed.
CreatePage::~CreatePage()
{
    stopAndJoin();
}

// Whole percent, rounded down: 50 MB of 200 MB gives 25, and 199 of 200 gives 99. A total of zero
// gives 0 rather than a division by zero, and a report past the total is held at 100.
int CreatePage::percentOf(std::uint64_t done, std::uint64_t total)
{
    if (total == 0)
        return 0;
    return done >= total ? 100 : static_cast<int>(done * 100 / total);
}

// The creation is posted rather than started here, so activation finishes first. Until the worker
// runs there is nothing to cancel, so both Cancel buttons are off; the kStart handler turns on the
// page's own.
bool CreatePage::OnSetActive()
{
    activated(ui::PSWIZB_DISABLEDFINISH);
    enableItem(wizid::CancelCreation, false);
    m_sheet.enableItem(ui::IDCANCEL, false);
    postMessage(kStart);
    return true;
}

// Runs on the window's thread, which blocks until the library's creation returns. m_cancelled
// makes the next progress report answer kCreationCancelled, and m_closing ends both the wait for
// an answer and the pause after a success. It can be called repeatedly or with no worker: the
// flags are reset by the next kStart, and join is skipped when there is no thread.
void CreatePage::stopAndJoin()
{
    m_closing = true;
    m_cancelled = true;
    {
        // The flags are set without the lock, but notifying under it matters: a worker that has
        // just tested the wait condition and found it false is then already waiting, and cannot
        // miss the wake-up.
        std::lock_guard hold(m_answerLock);
        m_answered.notify_all();
    }
    if (m_worker.joinable())
        m_worker.join();
}

bool CreatePage::OnQueryCancel()
{
    // Closing the wizard while it creates stops the creation; the partial file goes with it.
    stopAndJoin();
    return true;
}

void CreatePage::OnDestroy()
{
    stopAndJoin();
}

void CreatePage::OnCommand(int id, ui::Notification code)
{
    if (id == wizid::CancelCreation && code == ui::Notification::Clicked) {
        // The button stays off while the request is pending, so a second click cannot ask again.
        // It comes back on if the user answers No.
        enableItem(wizid::CancelCreation, false);
        m_cancelRequested = true; // asked at the next progress report
    }
    ui::PropertyPage::OnCommand(id, code);
}

// Runs on the worker thread, called by the library during the creation. The return value steers
// the library: 0 lets it go on, kCreationCancelled stops it. Window work is queued to the window's
// thread instead of being done here.
std::uint32_t CreatePage::progress(std::uint64_t done, std::uint64_t total)
{
    m_done = done;
    // Once the cancellation is settled the question is not put again, even if the library reports
    // progress once more.
    if (m_cancelRequested && !m_cancelled) {
        // The question belongs to the window's thread; the creation waits for the answer.
        {
            // The answer is cleared before the question is queued; otherwise an earlier No would
            // satisfy the wait below at once.
            std::lock_guard hold(m_answerLock);
            m_answer = 0;
        }
        QPointer<QWidget> page = hostWidget();
        QMetaObject::invokeMethod(
            hostWidget(),
            [this, page] {
                // The page may have been closed before this queued call runs. Returning without an
                // answer does not strand the worker, because m_closing also ends its wait.
                if (!page || m_closing)
                    return;
                const int answer = ui::PromptService::messageBox(hostWidget(), ui::qs(managerText(txt::CancelQuestion)),
                                                                 ui::qs(managerText(txt::AppName)),
                                                                 ui::MB_YESNO | ui::MB_ICONWARNING | ui::MB_DEFBUTTON2);
                // The message box runs its own event loop, so the window may be gone when it
                // returns; hence the check before touching the button.
                if (answer != ui::IDYES && windowExists())
                    enableItem(wizid::CancelCreation, true);
                std::lock_guard hold(m_answerLock);
                // Anything other than Yes counts as No, so dismissing the question lets the
                // creation continue. The stored value must not be 0, which means the question is
                // still open.
                m_answer = answer == ui::IDYES ? ui::IDYES : ui::IDNO;
                m_answered.notify_all();
            },
            Qt::QueuedConnection);
        std::unique_lock hold(m_answerLock);
        // The lock is released while waiting, which lets the window's thread store its answer. The
        // condition is tested before sleeping, so an answer given before this line is reached is
        // not lost.
        m_answered.wait(hold, [this] { return m_answer != 0 || m_closing; });
        if (m_answer == ui::IDYES)
            m_cancelled = true;
        m_cancelRequested = false;
    }
    if (m_cancelled)
        return kCreationCancelled;
    // Queued without waiting, so drawing the bar does not hold up the creation. The percent is
    // computed here and travels by value, while the megabyte text reads the latest m_done when the
    // message is handled.
    QMetaObject::invokeMethod(
        hostWidget(), [this, percent = percentOf(done, total)] { postMessage(kProgress, 0, percent); },
        Qt::QueuedConnection);
    return 0;
}

// The body of the worker thread. It runs the library's creation from start to end, then reports
// the outcome with kDone, whose handler joins the thread and chooses the next page.
void CreatePage::work(const CreateParams& params)
{
    m_running = true;
    // Type 0 gives the compatible format wherever the file goes. Type 1 gives the sparse format
    // when the volume supports sparse files, and the plain enhanced one when it does not or when
    // the sparseVolume call is not set.
    const std::uint32_t format = params.type != 1 ? kFormatCompatible
                                 : (m_calls.sparseVolume && m_calls.sparseVolume(platform::toUtf8Lossy(params.path)))
                                     ? kFormatSparse
                                     : kFormatEnhanced;
    // The digest is passed in either mode; this value tells the library whether a password (2) or
    // a key (1) protects the container.
    const std::uint32_t protection = params.passwordMode ? 2 : 1;
    std::uint32_t status = m_calls.create(
        params.keyId, params.keySubId, params.path, params.preferredDrive, format, params.size, protection,
        params.digest.data(), [this](std::uint64_t done, std::uint64_t total) { return progress(done, total); });
    if (status == 0) {
        if (m_calls.dismount)
            m_calls.dismount(params.path); // a new container is never left mounted
        // Fills the bar even if the library's last report was below 100 percent; the pause below
        // then leaves it visible before the page changes.
        QMetaObject::invokeMethod(
            hostWidget(), [this] { postMessage(kProgress, 0, 100); }, Qt::QueuedConnection);
        // The pause is cut into 20 ms slices, 50 of them for the default 1000 ms, so that closing
        // the wizard does not have to wait for all of it.
        for (int waited = 0; waited < m_calls.settleMilliseconds && !m_closing; waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A cancellation takes precedence over whatever status the library returned, so the last page
    // shows the cancelled text and not an error.
    if (m_cancelled)
        status = kCreationCancelled;
    // Cleared before kDone is queued, so running() is already false when that message is handled.
    m_running = false;
    QMetaObject::invokeMethod(
        hostWidget(), [this, status] { postMessage(kDone, 0, status); }, Qt::QueuedConnection);
}

ui::LRESULT CreatePage::OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam)
{
    if (message == kStart) {
        // A thread object that is still joinable cannot take a new thread, so an earlier worker is
        // joined first.
        if (m_worker.joinable())
            m_worker.join();
        setProgressRange(wizid::Progress, 0, 100);
        setProgressPos(wizid::Progress, 0);
        // Left over from a cancelled attempt, these flags would stop the new one at its first
        // progress report, so they are reset before the worker starts.
        m_done = 0;
        m_cancelRequested = false;
        m_cancelled = false;
        m_closing = false;
        // The creation makes the file itself: the name held for it is let go first.
        if (m_params.reserved && !m_params.targetExisted)
            m_calls.removeReservation(platform::toUtf8Lossy(m_params.path));
        m_params.reserved = false;
        // The page's own text (as its language has it) comes back after a start that failed.
        if (m_creatingText.isEmpty())
            m_creatingText = itemText(wizid::Creating);
        else
            setItemText(wizid::Creating, m_creatingText);
        // The worker gets a reference to the sheet's parameters, not a copy. They must therefore
        // stay unchanged until the worker is joined.
        if (!platform::startWorker(m_worker, [this, &params = m_params] { work(params); })) {
            // Nothing was made: the name is held again, and the way out is Back or Cancel.
            if (!m_params.targetExisted)
                m_params.reserved = m_calls.reserve(platform::toUtf8Lossy(m_params.path));
            setItemText(wizid::Creating, ui::qs(platform::kWorkerNotStarted));
            m_sheet.enableItem(ui::IDCANCEL, true);
            activated(ui::PSWIZB_BACK);
            return 0;
        }
        enableItem(wizid::CancelCreation, true);
        return 0;
    }
    if (message == kProgress) {
        setProgressPos(wizid::Progress, static_cast<int>(lParam));
        // The count is shown in whole megabytes: 157286400 bytes shifted right by 20 gives 150 MB.
        // Before the first report there is no count to show.
        if (m_done != 0)
            setItemText(wizid::Written, ui::qs(ui::res::formatText(u"%lld MB", {m_done.load() >> 20})));
        return 0;
    }
    if (message == kDone) {
        // The worker queues kDone as its last step, so this join waits only for the thread to
        // return.
        if (m_worker.joinable())
            m_worker.join();
        m_sheet.enableItem(ui::IDCANCEL, true);
        // The status travelled in lParam, a signed type; the cast brings back its 32 bits, so
        // 0xC024000F compares equal to kCreationCancelled again.
        const auto status = static_cast<std::uint32_t>(lParam);
        if (status == 0) {
            m_sheet.SetActivePage(&m_sheet.completePage);
        } else {
            // The name is held again, so that leaving the wizard removes whatever is left of it.
            if (!m_params.targetExisted)
                m_params.reserved = m_calls.reserve(platform::toUtf8Lossy(m_params.path));
            // Kept for the cancelled page, which tells a cancellation from an error by this value.
            m_params.failure = status;
            m_sheet.SetActivePage(&m_sheet.cancelledPage);
        }
        return 0;
    }
    return ui::PropertyPage::OnMessage(message, wParam, lParam);
}

// ---- complete and cancelled pages ---------------------------------------------------------------

CompletePage::CompletePage(CreateSheet& sheet) : WizardPage(kCompletePage, sheet) {}

bool CompletePage::OnSetActive()
{
    activated(ui::PSWIZB_FINISH);
    // The container already exists at this point, so Finish is the way out and Cancel is off.
    m_sheet.enableItem(ui::IDCANCEL, false);
    setItemText(wizid::Path, ui::qs(m_params.path));
    if (!isChecked(wizid::MountNow) && m_params.mountAfter)
        setCheckState(wizid::MountNow, ui::BST_CHECKED);
    return true;
}

bool CompletePage::OnWizardFinish()
{
    m_params.mountAfter = isChecked(wizid::MountNow);
    return true;
}

CancelledPage::CancelledPage(CreateSheet& sheet) : WizardPage(kCancelledPage, sheet) {}

// Serves both a cancellation and a failed creation. A failure shows a fixed text followed by the
// library's wording for the status, or the fixed text alone when errorText is not set.
bool CancelledPage::OnSetActive()
{
    std::u16string text;
    if (m_params.failure == kCreationCancelled)
        text = managerText(txt::CreationCancelled);
    else
        text = managerText(txt::CreationFailed) + (m_calls.errorText ? m_calls.errorText(m_params.failure) : u"");
    setItemText(wizid::Result, ui::qs(text));
    setItemText(wizid::Retry, ui::qs(managerText(txt::RetryHint)));
    activated(ui::PSWIZB_BACK | ui::PSWIZB_DISABLEDFINISH);
    return true;
}

// Names the summary page explicitly, so that Back skips the creation page and the user can check
// the choices before another attempt.
ui::LRESULT CancelledPage::OnWizardBack()
{
    return m_sheet.summaryPage.resourceId();
}

// ---- this machine -------------------------------------------------------------------------------

WizardCalls realWizardCalls()
{
    WizardCalls c;
    // lstat looks at the link itself, so a link whose target is missing still counts as a name in
    // use.
    c.exists = [](const std::string& path) {
        struct stat st
        {};
        return ::lstat(path.c_str(), &st) == 0;
    };
    c.isDirectory = [](const std::string& path) {
        // Unlike exists, this follows links: a link to a folder counts as a folder.
        struct stat st
        {};
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    c.compressed = [](const std::string& folder) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        // A file system that does not support the flags request makes ioctl fail, which counts as
        // not compressed.
        const bool compressed = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_COMPR_FL) != 0;
        ::close(fd);
        return compressed;
    };
    c.fatVolume = [](const std::string& folder) {
        struct statfs st
        {};
        return ::statfs(folder.c_str(), &st) == 0 && st.f_type == 0x4d44; // MSDOS_SUPER_MAGIC
    };
    c.freeBytes = [](const std::string& folder) -> std::optional<std::uint64_t> {
        struct statvfs st
        {};
        if (::statvfs(folder.c_str(), &st) != 0)
            return std::nullopt;
        // f_bavail counts the blocks open to an unprivileged user, in units of f_frsize: 1000
        // blocks of 4096 bytes give 4096000. The cast makes the product 64 bits wide.
        return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    };
    c.openExisting = [](const std::string& path) -> std::optional<std::uint64_t> {
        // Opening for writing without O_TRUNC tests the access and leaves the content alone. A
        // link as the last path component is refused, and the fstat below turns away anything but
        // a regular file.
        const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return std::nullopt;
        struct stat st
        {};
        const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        ::close(fd);
        return ok ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size)) : std::nullopt;
    };
    c.folderWritable = [](const std::string& folder) {
        // Creating a real file tests the folder directly instead of reading its permissions.
        // mkstemp replaces the trailing X's in place, so name holds the actual file name for
        // unlink. An empty folder means the current directory.
        std::string name = folder + (folder.empty() || folder.back() == '/' ? "" : "/") + "ZXKXXXXXX";
        const int fd = ::mkstemp(name.data());
        if (fd < 0)
            return false;
        ::close(fd);
        ::unlink(name.c_str());
        return true;
    };
    c.reserve = [](const std::string& path) {
        // O_EXCL makes the test and the creation one step: if the name exists, even as a link, the
        // call fails and nothing is replaced. The empty file has mode 0600, so at most its owner
        // can read and write it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    };
    c.removeReservation = [](const std::string& path) {
        // Only the empty file held for the name: never a container made meanwhile.
        struct stat st
        {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
            ::unlink(path.c_str());
    };
    c.sparseVolume = [](const std::string& path) { return volumeSupportsSparseFiles(path); };
    c.lastPath = [] { return loadLastPath(); };
    c.saveLastPath = [](std::u16string_view path) {
        std::u16string kept;
        (void)saveLastPath(path, kept);
    };
    c.policyKey = [](std::uint32_t serial, std::uint8_t& slot, std::u16string& name, std::uint32_t& keyId,
                     std::uint16_t& keySubId) {
        // The outputs count only when the whole call answers true: the slot and ids may already be
        // filled in when the name lookup below fails.
        if (ZxpFEApi_Policy_StreamlineWithSingleEncryptionKey(serial, TRUE, &slot, &keyId, &keySubId) == FALSE)
            return false;
        std::array<char16_t, 17> buffer{};
        if (Zxp_GetEncryptionKeyInformationW(serial, keyId, keySubId, nullptr, buffer.data(), buffer.size(), nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0)
            return false;
        // Ends the name inside the array even if the call filled every element.
        buffer.back() = u'\0';
        name = buffer.data();
        return true;
    };
    c.policyFlag = [](std::uint32_t serial, std::uint32_t mask) {
        return ZxpFEApi_Policy_TestFlagsAbsolute(serial, mask) != FALSE;
    };
    c.targetScore = [](std::uint32_t serial, std::uint32_t& flags, std::uint32_t& strength) {
        return ZxpFEApi_GetTargetPassphraseScore(serial, &flags, &strength);
    };
    c.score = [](const std::u16string& password, std::uint32_t flags, std::uint32_t strength, std::uint32_t& met) {
        return ZxpFEApi_CalculatePassphraseScore(password.c_str(), flags, strength, &met);
    };
    c.scoreText = [](std::uint32_t flags, std::uint32_t strength) {
        char16_t text[256]{};
        // The size passed is one less than the array, whose elements start as zero, so the last
        // one remains as terminator.
        ZxpFEApi_GetPassphraseScoreText(flags, strength, text, 255);
        return std::u16string(text);
    };
    c.policyHint = [](std::uint32_t met, std::uint32_t flags, std::uint32_t strength) {
        char16_t text[400]{};
        ZxpFEApi_GetPassphrasePolicyHintText(met, flags, strength, text, 400);
        return std::u16string(text);
    };
    c.hash = [](const SecureBuffer& utf8, std::uint8_t digest[20]) {
        return feapi::passwordDigest(utf8.data(), utf8.size(), digest);
    };
    const ManagerCalls manager = realManagerCalls(0);
    c.lettersInUse = manager.lettersInUse;
    c.tokenEvents = manager.tokenEvents;
    c.create = [](std::uint32_t keyId, std::uint16_t keySubId, const std::u16string& path,
                  const std::u16string& preferred, std::uint32_t format, std::uint64_t size, std::uint32_t protection,
                  const std::uint8_t* digest,
                  const std::function<std::uint32_t(std::uint64_t, std::uint64_t)>& progress) {
        // The library takes a plain function pointer, so this lambda captures nothing and finds
        // the caller's progress function through the context pointer.
        const auto onProgress = [](VirtualDiskProgress* p) -> std::uint32_t {
            return (*static_cast<const std::function<std::uint32_t(std::uint64_t, std::uint64_t)>*>(p->context))(
                p->done, p->total);
        };
        // The context is the address of the caller's function object, which must live until this
        // call returns. The const_cast only fits the void pointer parameter; the callback turns it
        // back to const. An empty preferred drive is passed as null.
        return ZXPVDAPI_CreateVirtualDisk(
            keyId, keySubId, path.c_str(), preferred.empty() ? nullptr : preferred.c_str(), format, size, protection,
            digest, onProgress, const_cast<void*>(static_cast<const void*>(&progress)), 0);
    };
    c.dismount = [](const std::u16string& path) { (void)ZXPVDAPI_DismountVirtualDisk(path.c_str(), 1); };
    c.errorReport = [](QWidget* owner, std::uint32_t status, std::uint32_t textId) {
        const std::u16string text = managerText(textId);
        (void)ZxpFEApi_ZxpErr_DisplayErrorMsg(ui::toHandle(owner), status, text.c_str());
    };
    c.errorText = [](std::uint32_t status) {
        std::array<char16_t, 256> buffer{};
        (void)ZxpFEApi_ZxpErr_FormatErrorMsg(status, buffer.data(), static_cast<std::uint32_t>(buffer.size() - 1));
        return std::u16string(buffer.data());
    };
    return c;
}

} // namespace zxp::vdman
