/*
 * Shows the closing pages of the encryption wizard and carries its choices into service calls. The
 * summary page renders the collected data as HTML and lets the user go on after a confirming tick.
 * The work page then runs runWizardStart on a worker thread, whose reports PageReport brings to
 * the GUI thread, and the page joins that worker before it lets the sheet finish. The Safe Start
 * page makes up a shorter wizard of its own, which checks the machine and turns on the pre-boot
 * test. The sheet owns the data the pages share and wipes it when destroyed, while
 * ServiceWizardCalls forwards the work to the service and keyboard libraries.
 */
#include <QApplication>
#include <QListWidget>
#include <QTextCursor>
#include <QTextEdit>

#include "clients/keyboard/ZxpUkils.h"
#include "clients/service/ZxpComm.h"
#include "common/servicecalls/BootLoaderLanguage.h"
#include "disk/standalone/SummaryText.h"
#include "disk/standalone/ui/EncryptWizard.h"
#include "disk/standalone/ui/SdeTexts.h"
#include "disk/standalone/ui/UserDialogs.h"
#include "file-api/GuiThread.h"
#include "platform/sys/TouchInput.h"
#include "platform/sys/Worker.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

namespace zxp::sde {

namespace {

using ui::Control;
using ui::ControlKind;
using ui::Notification;
namespace Flag = ui::ControlFlag;

// Base of the private message numbers. Both pages below use base + 1 for work that should start
// after activation has returned.
constexpr std::uint32_t kWmApp = 0x8000;
// The picture column shared by the three pages. It ends at 80 and the other controls start at 88,
// leaving a gap of 8; with a width of 226 they end at 314 of the page's 320 units.
constexpr ui::DluRect kSide{0, 0, 80, 170};
constexpr ui::DialogTemplate kSheetTemplate{.id = 0, .caption = u"Zentrox+ Full Disk Encryption"};

constexpr Control kSummaryControls[] = {
    {.id = CSummaryPage::kPicture, .kind = ControlKind::Picture, .rect = kSide},
    {.id = CSummaryPage::kText, .kind = ControlKind::Placeholder, .rect = {88, 6, 226, 140}},
    {.id = CSummaryPage::kConfirm,
     .kind = ControlKind::CheckBox,
     .text = u"Check to confirm the above information is correct",
     .rect = {88, 152, 226, 10}},
};
constexpr Control kWorkControls[] = {
    {.id = CWorkPage::kPicture, .kind = ControlKind::Picture, .rect = kSide},
    {.id = -1, .kind = ControlKind::Static, .text = u"Encryption progress is shown below.", .rect = {88, 6, 226, 9}},
    {.id = CWorkPage::kProgress, .kind = ControlKind::Progress, .rect = {88, 20, 226, 10}},
    {.id = CWorkPage::kLines, .kind = ControlKind::ListBox, .rect = {88, 36, 226, 128}},
};
// The restart and no-restart texts come in pairs that share one rectangle, so both of a pair start
// hidden and OnInitDialog shows the one that fits. An id of -1 marks text the code never
// addresses.
constexpr Control kSafeStartControls[] = {
    {.id = CSafeStartPage::kPicture, .kind = ControlKind::Picture, .rect = kSide},
    {.id = CSafeStartPage::kHeadline1,
     .kind = ControlKind::Static,
     .text = u"Zentrox+ needs to check your PC.",
     .rect = {88, 6, 226, 9}},
    {.id = -1,
     .kind = ControlKind::Static,
     .text = u"Before encryption can begin, Zentrox+ will install and run a set of pre-boot diagnostics.\nIf "
             u"successful, you will be able to start Full Disk Encryption.",
     .rect = {88, 20, 226, 36},
     .flags = Flag::WordWrap},
    {.id = CSafeStartPage::kHeadline2,
     .kind = ControlKind::Static,
     .text = u"This is necessary to protect your data and PC.",
     .rect = {88, 60, 226, 9}},
    {.id = CSafeStartPage::kRestartNote,
     .kind = ControlKind::Static,
     .text = u"Please save any files and close any applications before clicking Finish as your PC will be restarted "
             u"automatically.",
     .rect = {88, 76, 226, 26},
     .flags = Flag::WordWrap | Flag::Hidden},
    {.id = CSafeStartPage::kNoRestartNote,
     .kind = ControlKind::Static,
     .text = u"After clicking Finish, you should save any files, close any applications and restart your PC.",
     .rect = {88, 76, 226, 26},
     .flags = Flag::WordWrap | Flag::Hidden},
    {.id = CSafeStartPage::kLink,
     .kind = ControlKind::Hyperlink,
     .text = u"Click the following link to read more <a>KB177</a>",
     .rect = {88, 108, 226, 9}},
    {.id = CSafeStartPage::kRestartFinish,
     .kind = ControlKind::Static,
     .text = u"Click Finish to activate Safe Start and restart your PC.",
     .rect = {88, 140, 226, 18},
     .flags = Flag::WordWrap | Flag::Hidden},
    {.id = CSafeStartPage::kNoRestartFinish,
     .kind = ControlKind::Static,
     .text = u"Click Finish to activate Safe Start, you will need to restart your PC.",
     .rect = {88, 140, 226, 18},
     .flags = Flag::WordWrap | Flag::Hidden},
};
constexpr ui::DialogTemplate kSummaryTemplate{
    .id = 133, .caption = u"Zentrox+ Full Disk Encryption", .size = {320, 170}, .controls = kSummaryControls};
constexpr ui::DialogTemplate kWorkTemplate{
    .id = 135, .caption = u"Zentrox+ Full Disk Encryption", .size = {320, 170}, .controls = kWorkControls};
constexpr ui::DialogTemplate kSafeStartTemplate{
    .id = 144, .caption = u"Zentrox+ Full Disk Encryption", .size = {320, 170}, .controls = kSafeStartControls};

std::u16string u16of(const QString& s)
{
    return s.toStdU16String();
}

// Returns the secret as ordinary text outside the wiped buffer, so each caller has to wipe the
// string itself once it is done with it.
std::u16string secretText(const SecureBuffer& b)
{
    return platform::toUtf16Lossy({reinterpret_cast<const char*>(b.data()), b.size()});
}

// The worker's lines, steps and reports, each carried to the GUI thread and waited for.
class PageReport final : public WizardStartReport
{
public:
    explicit PageReport(CWorkPage& page, CEncryptWizSheet& sheet) : m_page(page), m_sheet(sheet) {}
    void setRange(int steps) override
    {
        maf::runOnGuiThread([&] {
            m_page.setProgressRange(CWorkPage::kProgress, 0, steps);
            m_page.setProgressPos(CWorkPage::kProgress, 0);
        });
    }
    bool line(const QString& text) override
    {
        // Stays false when the list refuses the line. runWizardStart uses this answer: a user who
        // could not be added is kept for the later error reports if the line was shown.
        bool shown = false;
        maf::runOnGuiThread([&] {
            shown = m_page.addString(CWorkPage::kLines, text) >= 0;
            if (auto* list = m_page.control<QListWidget>(CWorkPage::kLines))
                list->scrollToBottom();
        });
        return shown;
    }
    void step() override
    {
        // Reading the position and writing it back happen in one GUI call, so nothing else on that
        // thread can move the bar in between.
        maf::runOnGuiThread(
            [&] { m_page.setProgressPos(CWorkPage::kProgress, m_page.progressPos(CWorkPage::kProgress) + 1); });
    }
    void errorReport(const QString& text, std::uint32_t code) override
    {
        maf::runOnGuiThread([&] { reportFailure(&m_page, text, code); });
    }
    void finishAllowed() override
    {
        // Finish is enabled while the worker is still running its last lines.
        // CWorkPage::OnWizardFinish covers that gap by refusing until the worker has been joined.
        maf::runOnGuiThread([&] { m_sheet.SetWizardButtons(ui::PSWIZB_FINISH); });
    }

private:
    CWorkPage& m_page;
    CEncryptWizSheet& m_sheet;
};

} // namespace

// ---- summary ----

QString summaryHtmlFor(const WizardData& data)
{
    std::vector<SummaryRun> runs;
    SummaryFormat format;
    // Adds one numbered text with its values to the runs. The format object lives outside the
    // lambda, so the pieces are appended against the same one and their order matters.
    auto piece = [&](int id, const std::vector<std::u16string>& values = {}) {
        std::u16string text = u16of(sdeText(id));
        appendSummaryPiece(runs, format, text, values);
    };
    const DiskSelection& s = data.selection;
    const std::u16string drives = driveListText(s.letterMask);
    // True when exactly one bit is set, since clearing the lowest set bit then leaves zero. Mask
    // 0100 gives 0100 & 0011 = 0, one letter; mask 0101 gives 0101 & 0100 = 0100, several. An
    // empty mask is excluded first because it would pass the same test.
    const bool oneLetter = s.letterMask != 0 && (s.letterMask & (s.letterMask - 1)) == 0;
    piece(181);
    // Whole-disk wording takes the disk number as well as the drives; the partition wording takes
    // the drives alone. Each has a form for a single letter.
    if (s.wholeDisk())
        piece(oneLetter ? 193 : 182, {u16of(QString::number(s.disk)), drives});
    else
        piece(oneLetter ? 183 : 184, {drives});
    piece(185);
    piece(187);
    std::u16string password = secretText(data.adminPassword);
    piece(186, {password});
    // The size is counted in UTF-16 units, so it is multiplied to reach the byte count; without
    // that, half of the password would stay in memory.
    secureWipe(password.data(), password.size() * sizeof(char16_t));
    piece(194, {platform::toUtf16Lossy(data.savedPath)});
    piece(290, {data.keyboardName});
    // The singular text is for exactly one user; an empty list takes the plural text and adds no
    // names below it.
    piece(data.users.size() == 1 ? 188 : 189);
    for (const WizardUser& user : data.users)
        piece(190, {platform::toUtf16Lossy(user.name)});
    // The runs and this HTML both hold the administrator password, so they are wiped once the
    // result is built. The returned QString still contains it, and whoever displays it must clear
    // the display afterwards.
    std::string html = summaryHtml(runs);
    QString out = QString::fromStdString(html);
    secureWipe(html.data(), html.size());
    for (SummaryRun& run : runs)
        secureWipe(run.text.data(), run.text.size() * sizeof(char16_t));
    return out;
}

CSummaryPage::CSummaryPage(CEncryptWizSheet& sheet) : CWizardPage(kSummaryTemplate, sheet, kPicture)
{
    // Fills the summary when the message posted by OnSetActive arrives, reading the wizard's data
    // at that moment.
    onMessage(kWmApp + 1, [this](ui::WPARAM, ui::LPARAM) {
        auto* text = control<QTextEdit>(kText);
        text->setHtml(summaryHtmlFor(wizard().data()));
        // Puts the cursor at the top so that a long summary is shown from its beginning.
        text->moveCursor(QTextCursor::Start);
        requestButtons(ui::PSWIZB_BACK);
        return 0;
    });
}

bool CSummaryPage::OnInitDialog()
{
    CWizardPage::OnInitDialog();
    // The template holds just a placeholder under this id. The activation code looks the control
    // up as a QTextEdit without a null test, so the replacement has to be made here first.
    auto* text = new QTextEdit;
    text->setReadOnly(true);
    replaceControl(kText, text);
    return true;
}

// Each visit starts over: the old text goes, a fresh summary is requested and the tick is removed,
// so changes made on earlier pages have to be confirmed again.
bool CSummaryPage::OnSetActive()
{
    control<QTextEdit>(kText)->clear();
    postMessage(kWmApp + 1);
    requestButtons(ui::PSWIZB_BACK);
    setCheckState(kConfirm, ui::BST_UNCHECKED);
    return true;
}

QString CSummaryPage::html() const
{
    return control<QTextEdit>(kText)->toHtml();
}

void CSummaryPage::OnCommand(int id, Notification code)
{
    if (id == kConfirm && code == Notification::Clicked) {
        requestButtons(isChecked(kConfirm) ? ui::PSWIZB_BACK | ui::PSWIZB_NEXT : ui::PSWIZB_BACK);
        return;
    }
    CWizardPage::OnCommand(id, code);
}

// Returns -1 to stay on the page and 0 to go on. The tick is tested again here, apart from the
// button state. On battery power the user must also answer Yes to a warning; other power sources
// skip the question.
ui::LRESULT CSummaryPage::OnWizardNext()
{
    if (!isChecked(kConfirm))
        return -1;
    if (wizard().calls().powerSource() == platform::PowerSource::Battery &&
        ui::PromptService::messageBox(this, sdeText(249), productName(), ui::MB_YESNO | ui::MB_ICONWARNING) !=
            ui::IDYES)
        return -1;
    return 0;
}

void CSummaryPage::OnDestroy()
{
    // The summary shows the administrator password.
    if (auto* text = control<QTextEdit>(kText))
        text->clear();
}

// ---- the start of encryption ----

CWorkPage::CWorkPage(CEncryptWizSheet& sheet) : CWizardPage(kWorkTemplate, sheet, kPicture)
{
    // Starts the run once. A worker that has ended but is not yet joined still counts as joinable,
    // so a repeated message cannot start a second encryption.
    onMessage(kWmApp + 1, [this](ui::WPARAM, ui::LPARAM) {
        if (m_worker.joinable())
            return 0;
        const bool started = platform::startWorker(m_worker, [this] {
            PageReport report(*this, wizard());
            WizardStartOutcome outcome =
                runWizardStart(wizard().data(), wizard().calls(), report, wizard().options().tempFolder);
            // Copied out before the outcome is moved away, because the posted call below needs it.
            const bool failed = outcome.failed;
            // The end reaches the page as a message of its own, after the worker's last window call.
            maf::runOnGuiThread([&] {
                // The outcome is stored on the GUI thread, where onEnd and OnWizardFinish also use
                // it, so it needs no lock.
                m_outcome = std::move(outcome);
                // Posted, not called directly: onEnd joins the worker, and the worker is waiting
                // for this very GUI call to return. A direct call would leave the two threads
                // waiting for each other.
                post([this, failed] { onEnd(failed); });
            });
        });
        if (!started) {
            // Nothing was started on the machine: the page says why, and Finish ends the wizard.
            addString(kLines, ui::qs(platform::kWorkerNotStarted));
            wizard().SetWizardButtons(ui::PSWIZB_FINISH);
        }
        return 0;
    });
}

// The worker's function uses this page and its sheet, so the page must not go away before the
// thread has ended.
CWorkPage::~CWorkPage()
{
    if (m_worker.joinable())
        m_worker.join();
}

bool CWorkPage::OnInitDialog()
{
    return CWizardPage::OnInitDialog();
}

// Finish and Cancel are both disabled before the run is requested. Posting the request lets
// activation return before the worker is started.
bool CWorkPage::OnSetActive()
{
    requestButtons(ui::PSWIZB_DISABLEDFINISH);
    wizard().enableItem(ui::IDCANCEL, false);
    postMessage(kWmApp + 1);
    return true;
}

bool CWorkPage::OnQueryCancel()
{
    // Nothing may end the sheet while the worker reads it.
    return !m_worker.joinable();
}

// Joins first, since OnWizardFinish refuses while the worker is joinable. Success then presses
// Finish on the user's behalf. A failure leaves the page open with its lines; if users are listed
// as not added, the user may ask for the details and gets one report per name with its code.
void CWorkPage::onEnd(bool failed)
{
    if (m_worker.joinable())
        m_worker.join();
    if (!failed) {
        wizard().PressButton(ui::PSBTN_FINISH);
        return;
    }
    if (m_outcome.failedUsers.empty())
        return;
    if (ui::PromptService::messageBox(this, sdeText(252), productName(), ui::MB_YESNO | ui::MB_ICONQUESTION) !=
        ui::IDYES)
        return;
    for (const FailedUser& user : m_outcome.failedUsers)
        reportFailureInContext(this, sdeText(175).arg(QString::fromStdString(user.name)), user.code);
}

// Refuses while the worker has not been joined, then drops the outcome with its list of failed
// users.
bool CWorkPage::OnWizardFinish()
{
    if (m_worker.joinable())
        return false;
    m_outcome = {};
    return true;
}

// ---- Safe Start ----

CSafeStartPage::CSafeStartPage(CEncryptWizSheet& sheet) : CWizardPage(kSafeStartTemplate, sheet, kPicture) {}

bool CSafeStartPage::OnInitDialog()
{
    CWizardPage::OnInitDialog();
    for (const int id : {kHeadline1, kHeadline2}) {
        QFont bold = item(id)->font();
        bold.setBold(true);
        setItemFont(id, bold);
    }
    // Picks one of each pair of texts, depending on whether the program is able to restart the PC
    // itself.
    const bool restart = wizard().options().canRestart;
    showItem(kRestartNote, restart);
    showItem(kRestartFinish, restart);
    showItem(kNoRestartNote, !restart);
    showItem(kNoRestartFinish, !restart);
    return true;
}

bool CSafeStartPage::OnSetActive()
{
    // This page is alone in its wizard, so there is no Back or Next to offer.
    requestButtons(ui::PSWIZB_FINISH);
    return true;
}

void CSafeStartPage::OnCommand(int id, Notification code)
{
    if (id == kLink && code == Notification::Clicked) {
        wizard().calls().openAddress(sdeText(271));
        return;
    }
    CWizardPage::OnCommand(id, code);
}

// A refusal is shown and keeps the wizard open, so Finish can be tried again.
bool CSafeStartPage::OnWizardFinish()
{
    const std::optional<CheckRefusal> refusal = activateSafeStart(wizard().calls());
    if (refusal)
        showRefusal(this, *refusal);
    return !refusal;
}

// Returns nothing on success, otherwise the text and code to show. The compatibility check comes
// first, so a refused machine is left unchanged, and the boot loader language is updated after
// Safe Start has been enabled.
std::optional<CheckRefusal> activateSafeStart(WizardCalls& calls)
{
    if (std::optional<CheckRefusal> refusal = generalCheckRefusal(calls))
        return refusal;
    if (const std::uint32_t result = calls.enableSafeStart(); result != 0)
        return CheckRefusal{sdeText(270), result};
    calls.updateLanguage();
    return std::nullopt;
}

// ---- the sheet ----

CEncryptWizSheet::CEncryptWizSheet(bool full, SdeCalls& users, WizardCalls& calls, WizardOptions options,
                                   QWidget* owner)
    : ui::PropertySheet(kSheetTemplate, Mode::Wizard, owner), m_users(users), m_calls(calls),
      m_options(std::move(options))
{
    // The full wizard adds its six pages in the order they are walked through; otherwise the Safe
    // Start page stands alone. The list names the base type because the pages are of different
    // classes.
    if (full) {
        for (ui::PropertyPage* page : std::initializer_list<ui::PropertyPage*>{&diskPage, &backupPage, &adminPage,
                                                                               &userPage, &summaryPage, &workPage})
            AddPage(page);
    } else {
        AddPage(&safeStartPage);
    }
}

CEncryptWizSheet::~CEncryptWizSheet()
{
    m_data.wipe();
}

bool CEncryptWizSheet::activeNow() const
{
    return isActiveWindow();
}

// ---- the program's calls ----

namespace {

// Returned by encrypt in place of a service result when the password has no usable text form.
constexpr std::uint32_t kBadText = 0xC0010002;

// The service reads the caller's file by its kernel form.
std::u16string kernelPath(const std::filesystem::path& file)
{
    return u"\\??\\" + platform::toUtf16Lossy(file.string());
}

// Implements the wizard's calls with the real service and keyboard libraries. The two functions it
// is given cover what the surrounding program does itself: starting the progress application and
// opening an address.
class ServiceWizardCalls final : public WizardCalls
{
public:
    ServiceWizardCalls(std::function<std::uint32_t()> launch, std::function<void(const QString&)> open)
        : m_launch(std::move(launch)), m_open(std::move(open))
    {}
    std::uint32_t makeKeyboardFile(const std::filesystem::path& file, std::uint32_t klid, std::uint32_t flag) override
    {
        return ZXPUKILS_MakeKeyboardFile(platform::toUtf16Lossy(file.string()).c_str(), klid, flag);
    }
    // The library's result is dropped, so a failed installation neither stops the run nor appears
    // among its lines.
    void installKeyboardMap(const std::filesystem::path& file) override
    {
        (void)ZXPUKILS_InstallKeyboardMap(kernelPath(file).c_str());
    }
    std::uint32_t encrypt(std::uint32_t disk, std::uint32_t mask, std::uint32_t mode,
                          const SecureBuffer& adminPassword) override
    {
        std::u16string admin = secretText(adminPassword);
        // An empty result from a password that was not empty means the conversion failed. Stopping
        // here keeps an empty password from being sent to the service in its place.
        if (admin.empty() && !adminPassword.empty())
            return kBadText;
        const std::uint32_t result = ZXPCOMM_FDE_Encrypt(0, disk, mask, mode, nullptr, admin.c_str(), 1, 0xFF, 0x40);
        // Wiped after the call, which reads the password through the pointer into this string.
        secureWipe(admin.data(), admin.size() * sizeof(char16_t));
        return result;
    }
    void updateLanguage() override
    {
        common::BootLanguageOptions options;
        // A result of 0 is taken as yes here, so the comparison must not be turned into a plain
        // truth test.
        options.uefi = ZXPCOMM_FDE_IsEFI() == 0;
        common::UpdateBootLoaderLanguage(options);
    }
    std::uint32_t addUser(const std::string& name, const SecureBuffer& password,
                          const SecureBuffer& adminPassword) override
    {
        // New users are authorised under the fixed account name "admin" with the password chosen
        // in the wizard.
        return serviceCalls().addUser(name, password, "admin", adminPassword);
    }
    // Without a launch function the answer is 0, which runWizardStart takes as success, so no line
    // about a missing indicator is added.
    std::uint32_t launchProgressApp() override { return m_launch ? m_launch() : 0; }
    std::uint32_t generalCompatibility(std::uint32_t& flags) override
    {
        return ZXPCOMM_FDE_CheckGeneralCompatability(&flags);
    }
    std::uint32_t preCheck(std::uint32_t disk, std::uint32_t mask, bool wholeDisk, std::uint32_t& verdict) override
    {
        return ZXPCOMM_FDE_PreCheck(2, disk, mask, wholeDisk ? 3 : 5, &verdict);
    }
    std::uint32_t enableSafeStart() override { return ZXPCOMM_FDE_EnableTestMode(0, 0); }
    platform::PowerSource powerSource() override { return platform::powerSource(); }
    bool touchInput() override { return platform::hasTouchScreen(); }
    void openAddress(const QString& address) override
    {
        if (m_open)
            m_open(address);
    }

private:
    std::function<std::uint32_t()> m_launch;
    std::function<void(const QString&)> m_open;
};

} // namespace

// The caller owns the returned object. Either function may be empty: launching then reports
// success and opening an address does nothing.
std::unique_ptr<WizardCalls> serviceWizardCalls(std::function<std::uint32_t()> launchProgressApp,
                                                std::function<void(const QString&)> openAddress)
{
    return std::make_unique<ServiceWizardCalls>(std::move(launchProgressApp), std::move(openAddress));
}

} // namespace zxp::sde
