// The wizard's sheet, the pages' common part and the pages before the recorder.
#include "media/optical/windows/ZovoSheet.h"

#include <QFont>
#include <QMetaObject>
#include <QPointer>
#include <QTreeWidget>
#include <sys/stat.h>

#include "frontend-api/keydialogs/KeySlotList.h"
#include "frontend-api/keydialogs/KeyStrings.h"
#include "media/optical/windows/ZovoTexts.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/GraphicsAssets.h"

namespace zxp::optical {

namespace {

using ui::Control;
using ui::ControlKind;
using ui::ControlFlag::Disabled;
using ui::ControlFlag::Hidden;
using ui::ControlFlag::WordWrap;

constexpr std::uint32_t kTokenEvent = ui::WM_APP + 2; // as the token relay posts it
// Posted with 0 for the first fill, which also selects the default row, and with 1 after a token
// event, which skips that selection.
constexpr std::uint32_t kRefreshKeys = ui::WM_USER + 1;
constexpr std::uint32_t kWatermarkBitmap = 243; // the graphics assets' optical wizard picture

// Interior pages carry their header at the top.
#define ZOVO_HEADER                                                                                                    \
    {.id = zovoid::HeaderTitle, .kind = ControlKind::Static, .rect = {0, 0, 317, 10}},                                 \
    {                                                                                                                  \
        .id = zovoid::HeaderSubtitle, .kind = ControlKind::Static, .rect = { 8, 11, 309, 10 }                          \
    }

// Exterior pages (welcome, not logged in, finished): the suite's optical picture down the left.
#define ZOVO_WATERMARK                                                                                                 \
    {                                                                                                                  \
        .id = zovoid::Watermark, .kind = ControlKind::Picture, .rect = { 0, 0, 105, 193 }                              \
    }

// Exterior pages have no header controls and are therefore built with title 0. Their text starts
// at x 115, 10 units right of the 105 wide picture.
constexpr Control kWelcomeControls[] = {
    ZOVO_WATERMARK,
    {.id = zovoid::Title, .kind = ControlKind::Static, .rect = {115, 8, 195, 24}, .flags = WordWrap},
    {.id = zovoid::Text, .kind = ControlKind::Static, .rect = {115, 40, 195, 100}, .flags = WordWrap},
    {.id = 1017, .kind = ControlKind::Static, .text = u"To continue, click Next", .rect = {115, 176, 195, 8}},
};
constexpr Control kNotLoggedInControls[] = {
    ZOVO_WATERMARK,
    {.id = zovoid::NotLoggedInTitle, .kind = ControlKind::Static, .rect = {115, 8, 195, 24}, .flags = WordWrap},
    {.id = zovoid::NotLoggedInText, .kind = ControlKind::Static, .rect = {115, 40, 195, 60}, .flags = WordWrap},
};
constexpr Control kFolderControls[] = {
    ZOVO_HEADER,
    {.id = zovoid::FolderEdit, .kind = ControlKind::Edit, .rect = {21, 62, 214, 14}},
    {.id = zovoid::Browse, .kind = ControlKind::Button, .text = u"Browse...", .rect = {241, 62, 50, 14}},
    {.id = zovoid::Intro,
     .kind = ControlKind::Static,
     .text = u"Choose a source folder containing the files you want to encrypt and burn to a CD/DVD. The source "
             u"files will not be modified.",
     .rect = {21, 30, 270, 24},
     .flags = WordWrap},
};
constexpr Control kKeyControls[] = {
    ZOVO_HEADER,
    {.id = zovoid::Intro, .kind = ControlKind::Static, .rect = {21, 28, 270, 10}, .flags = WordWrap},
    {.id = zovoid::KeyList, .kind = ControlKind::Placeholder, .rect = {21, 42, 275, 95}},
};
// The fields start disabled and the quality bar hidden, to match the unchecked box.
// RoamPage::OnCommand switches these same items when the box is clicked, so a control added to the
// group has to be added there too.
constexpr Control kRoamControls[] = {
    ZOVO_HEADER,
    {.id = zovoid::Intro, .kind = ControlKind::Static, .rect = {21, 28, 275, 18}, .flags = WordWrap},
    {.id = zovoid::EnableRoam,
     .kind = ControlKind::CheckBox,
     .text = u"&Enable Zentrox+ Roam",
     .rect = {21, 50, 200, 10}},
    {.id = zovoid::PasswordLabel,
     .kind = ControlKind::Static,
     .text = u"&Password:",
     .rect = {21, 67, 70, 8},
     .flags = Disabled},
    {.id = zovoid::Password, .kind = ControlKind::PasswordEdit, .rect = {95, 64, 130, 14}, .flags = Disabled},
    {.id = zovoid::ConfirmLabel,
     .kind = ControlKind::Static,
     .text = u"C&onfirm password:",
     .rect = {21, 85, 70, 8},
     .flags = Disabled},
    {.id = zovoid::Confirm, .kind = ControlKind::PasswordEdit, .rect = {95, 82, 130, 14}, .flags = Disabled},
    {.id = zovoid::ShowTyping,
     .kind = ControlKind::CheckBox,
     .text = u"&Show Typing",
     .rect = {232, 84, 75, 10},
     .flags = Disabled},
    {.id = zovoid::QualityCaption,
     .kind = ControlKind::Static,
     .text = u"Password Quality",
     .rect = {21, 104, 150, 8},
     .flags = Hidden},
    {.id = zovoid::Quality, .kind = ControlKind::Progress, .rect = {21, 114, 150, 8}, .flags = Hidden},
};
constexpr Control kCompleteControls[] = {
    ZOVO_WATERMARK,
    {.id = zovoid::Result, .kind = ControlKind::Static, .rect = {115, 8, 195, 170}, .flags = WordWrap},
};

const ui::DialogTemplate kSheet{.id = 0, .caption = u"Zentrox+ Optical Media Encryption"};
const ui::DialogTemplate kWelcome{
    .id = 103, .caption = u"Welcome", .size = {317, 193}, .controls = kWelcomeControls, .module = &zovoResources()};
const ui::DialogTemplate kNotLoggedIn{.id = 106,
                                      .caption = u"Not Logged In",
                                      .size = {317, 193},
                                      .controls = kNotLoggedInControls,
                                      .module = &zovoResources()};
const ui::DialogTemplate kFolder{
    .id = 104, .caption = u"Folder", .size = {317, 143}, .controls = kFolderControls, .module = &zovoResources()};
const ui::DialogTemplate kKey{
    .id = 107, .caption = u"Key", .size = {317, 143}, .controls = kKeyControls, .module = &zovoResources()};
const ui::DialogTemplate kRoam{
    .id = 108, .caption = u"Roam", .size = {317, 143}, .controls = kRoamControls, .module = &zovoResources()};
const ui::DialogTemplate kComplete{
    .id = 105, .caption = u"Finished", .size = {317, 193}, .controls = kCompleteControls, .module = &zovoResources()};

QString text(std::uint32_t id)
{
    return ui::qs(zovoText(id));
}

// stat follows symbolic links, so a link to a folder passes. An empty, missing or unreachable path
// gives false.
bool isDirectory(const std::string& path)
{
    struct stat st
    {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void makeBold(ui::ControlHost& host, int id)
{
    if (QWidget* w = host.item(id)) {
        QFont f = w->font();
        f.setBold(true);
        w->setFont(f);
    }
}

} // namespace

// ---- common -------------------------------------------------------------------------------------

ZovoPage::ZovoPage(const ui::DialogTemplate& t, ZovoSheet& sheet, std::uint32_t title, std::uint32_t subtitle)
    : ui::PropertyPage(t), m_sheet(sheet), m_title(title), m_subtitle(subtitle)
{}

// Does the set-up according to what the page has: the picture where there is a Watermark control,
// the bold header where the title is not 0. Pages that override this call it themselves, or their
// header would stay empty.
bool ZovoPage::OnInitDialog()
{
    if (item(zovoid::Watermark) != nullptr)
        setBitmap(zovoid::Watermark, ui::res::GraphicsAssets::instance().bitmap(kWatermarkBitmap));
    if (m_title != 0) {
        makeBold(*this, zovoid::HeaderTitle);
        setHeader(m_title, m_subtitle);
    }
    return true;
}

// Subtitle 0 clears the line instead of looking up a text; the burn page uses that for its ready
// state.
void ZovoPage::setHeader(std::uint32_t title, std::uint32_t subtitle)
{
    setItemText(zovoid::HeaderTitle, text(title));
    setItemText(zovoid::HeaderSubtitle, subtitle != 0 ? text(subtitle) : QString());
}

// The flags describe the whole button state, so a button left out is turned off and 0 turns off
// both Back and Next. The message is posted, so it is handled after the running handler and not
// within this call.
void ZovoPage::buttons(std::uint32_t flags)
{
    m_sheet.postMessage(ui::PSM_SETWIZBUTTONS, 0, static_cast<ui::LPARAM>(flags));
}

// ---- sheet --------------------------------------------------------------------------------------

ZovoSheet::ZovoSheet(bool isLoggedIn, std::uint32_t tokenSerial, ZovoCalls calls, ZovoFlags& flags, QWidget* owner)
    : ui::PropertySheet(kSheet, Mode::Wizard, owner), loggedIn(isLoggedIn), serial(tokenSerial), notLoggedInPage(*this),
      welcomePage(*this), folderPage(*this), keyPage(*this), roamPage(*this), recorderPage(*this), burnPage(*this),
      completePage(*this), m_calls(std::move(calls)), m_flags(flags)
{
    // The order in this list is the order in which Next walks the pages. The folder and password
    // pages step out of it with SetActivePage when the policy names a single key. Without a login
    // the sheet has just the one page.
    if (loggedIn) {
        for (ui::PropertyPage* p : std::initializer_list<ui::PropertyPage*>{
                 &welcomePage, &folderPage, &keyPage, &roamPage, &recorderPage, &burnPage, &completePage})
            AddPage(p);
    } else {
        AddPage(&notLoggedInPage);
    }
}

ZovoSheet::~ZovoSheet() = default;

bool ZovoSheet::OnInitDialog()
{
    ui::PropertySheet::OnInitDialog();
    setCaption(text(txt::SheetTitle));
    return true;
}

// Events other than 2 and 4 are ignored. The loss is recorded before closeAllowed is tested, so
// code that holds closing off for a while, as Browse does, can find tokenLost afterwards and close
// the sheet itself.
void ZovoSheet::tokenEvent(std::uint32_t event)
{
    if (event != 2 && event != 4)
        return;
    m_flags.tokenLost = true;
    if (!m_flags.closeAllowed)
        return;
    // Token events arrive on the token library's thread: the sheet closes on its own.
    QPointer<QWidget> self(this);
    QMetaObject::invokeMethod(
        this,
        [this, self] {
            // self is null if the sheet was destroyed before the queued call ran.
            if (self)
                closeForTokenLoss();
        },
        Qt::QueuedConnection);
}

// Tests closeAllowed again because things may have changed between tokenEvent and the queued call:
// a folder chooser may have opened or a burn begun. The sheet closes by way of its Cancel button,
// as if the user had pressed it.
void ZovoSheet::closeForTokenLoss()
{
    if (!m_flags.closeAllowed || burnPage.running())
        return;
    PressButton(ui::PSBTN_CANCEL);
}

// Stores the key if it can be found and otherwise leaves the sheet with no key and both ids 0, so
// an earlier choice does not linger. One non-zero part is enough for a lookup: 0 and 7 is looked
// up, 0 and 0 is refused at once. Without a keyPresent call every key is refused.
bool ZovoSheet::SetSelectedKey(std::uint32_t id, std::uint16_t subId)
{
    keyChosen = (id != 0 || subId != 0) && m_calls.keyPresent && m_calls.keyPresent(serial, id, subId);
    keyId = keyChosen ? id : 0;
    keySubId = keyChosen ? subId : 0;
    return keyChosen;
}

void ZovoSheet::enableCancel(bool enable)
{
    enableItem(ui::IDCANCEL, enable);
}

// ---- welcome and not logged in ------------------------------------------------------------------

WelcomePage::WelcomePage(ZovoSheet& sheet) : ZovoPage(kWelcome, sheet) {}

bool WelcomePage::OnSetActive()
{
    setItemText(zovoid::Title, text(txt::WelcomeTitle));
    setItemText(zovoid::Text, text(txt::Welcome));
    makeBold(*this, zovoid::Title);
    // This is the first page, so Back is not offered.
    buttons(ui::PSWIZB_NEXT);
    return true;
}

NotLoggedInPage::NotLoggedInPage(ZovoSheet& sheet) : ZovoPage(kNotLoggedIn, sheet) {}

bool NotLoggedInPage::OnSetActive()
{
    setItemText(zovoid::NotLoggedInTitle, QStringLiteral("Not Logged In"));
    setItemText(zovoid::NotLoggedInText,
                QStringLiteral("You must be logged in to the Zentrox+ front-end to use Zentrox+ Optical Media "
                               "Encryption."));
    makeBold(*this, zovoid::NotLoggedInTitle);
    // No page follows this one: Finish is offered and Cancel is turned off.
    buttons(ui::PSWIZB_FINISH);
    m_sheet.enableCancel(false);
    return true;
}

// ---- folder -------------------------------------------------------------------------------------

FolderPage::FolderPage(ZovoSheet& sheet) : ZovoPage(kFolder, sheet, txt::FolderTitle, txt::FolderSubtitle) {}

bool FolderPage::OnSetActive()
{
    buttons(m_sheet.source.empty() ? ui::PSWIZB_BACK : ui::PSWIZB_BACK | ui::PSWIZB_NEXT);
    // From the field, Enter presses Next.
    setFocusTo(zovoid::FolderEdit);
    return true;
}

// Brings the field and the buttons in line with the sheet's source. A path that is no longer a
// folder is dropped, which empties the field and turns Next off.
void FolderPage::refresh()
{
    if (!m_sheet.source.empty() && !isDirectory(m_sheet.source))
        m_sheet.source.clear();
    setItemText(zovoid::FolderEdit, QString::fromStdString(m_sheet.source));
    buttons(m_sheet.source.empty() ? ui::PSWIZB_BACK : ui::PSWIZB_BACK | ui::PSWIZB_NEXT);
}

void FolderPage::OnCommand(int id, ui::Notification code)
{
    if (id == zovoid::Browse && code == ui::Notification::Clicked) {
        // A logout while the chooser is open closes the wizard once it is closed.
        m_sheet.flags().closeAllowed = false;
        const auto chosen = ui::PromptService::browseForFolder({.owner = hostWidget(),
                                                                .title = text(txt::FolderSubtitle),
                                                                .folder = QString::fromStdString(m_sheet.source)});
        // Has to be true again before the test below, since closeForTokenLoss returns at once
        // while closing is not allowed.
        m_sheet.flags().closeAllowed = true;
        if (m_sheet.flags().tokenLost) {
            m_sheet.closeForTokenLoss();
            return;
        }
        if (chosen && !chosen->isEmpty()) {
            m_sheet.source = chosen->toStdString();
            // Should this folder vanish before Next, the user then gets the message for a moved
            // folder and not the one for a mistyped path.
            m_typed = false;
            refresh();
        }
        // Back in the field, so that Enter goes on to Next rather than to the chooser again.
        setFocusTo(zovoid::FolderEdit);
        return;
    }
    if (id == zovoid::FolderEdit && code == ui::Notification::Changed) {
        // A typed path counts as a chosen one; Next checks that it is a folder.
        const std::string typed = itemText(zovoid::FolderEdit).trimmed().toStdString();
        // Text that refresh() writes equals the source, so a change notice for it does not mark
        // the path as typed. Blanks at the ends are trimmed first: adding a space after /data/in
        // changes neither source nor m_typed.
        if (typed != m_sheet.source) {
            m_sheet.source = typed;
            m_typed = true;
        }
        buttons(m_sheet.source.empty() ? ui::PSWIZB_BACK : ui::PSWIZB_BACK | ui::PSWIZB_NEXT);
    }
    ZovoPage::OnCommand(id, code);
}

// Returns 0 when the folder exists and the policy names no single key, and the wizard goes on to
// the key page. In the other cases it returns -1: the page stays for another try, or the jump to
// the password page has been made here.
ui::LRESULT FolderPage::OnWizardNext()
{
    if (isDirectory(m_sheet.source)) {
        std::uint32_t keyId = 0;
        std::uint16_t keySubId = 0;
        const auto& calls = m_sheet.calls();
        if (!calls.policySingleKey || !calls.policySingleKey(m_sheet.serial, keyId, keySubId)) {
            m_sheet.skipKeyPicker = false;
            return 0;
        }
        // RoamPage reads this on Back, to return to this page and not to the key page that was
        // passed over.
        m_sheet.skipKeyPicker = true;
        if (m_sheet.SetSelectedKey(keyId, keySubId))
            m_sheet.SetActivePage(&m_sheet.roamPage);
        // After SetActivePage the move is already made, and 0 would ask for the ordinary step as
        // well. If SetSelectedKey refuses the key, the folder page stays.
        return -1;
    }
    if (m_typed) {
        // The typed path stays in the field to be mended.
        ui::PromptService::messageBox(
            hostWidget(),
            QStringLiteral("There is no folder %1.\n\nType the path of a folder, or choose one with Browse.")
                .arg(QString::fromStdString(m_sheet.source)),
            text(txt::AppName), ui::MB_OK | ui::MB_ICONERROR);
        setFocusTo(zovoid::FolderEdit);
        return -1;
    }
    m_sheet.source.clear();
    if (m_sheet.calls().beep)
        m_sheet.calls().beep();
    ui::PromptService::messageBox(hostWidget(), text(txt::FolderMoved), text(txt::AppName), ui::MB_OK);
    refresh();
    return -1;
}

// ---- key picker ---------------------------------------------------------------------------------

KeyPickerPage::KeyPickerPage(ZovoSheet& sheet) : ZovoPage(kKey, sheet, txt::KeyTitle, txt::KeySubtitle) {}

bool KeyPickerPage::OnInitDialog()
{
    m_keys = feapi::keys::KeySlotList::createOverPlaceholder(*this, zovoid::KeyList);
    ZovoPage::OnInitDialog();
    setItemText(zovoid::Intro, text(txt::KeyIntro));
    if (m_keys != nullptr) {
        m_keys->setEmptyText(QStringLiteral("...Loading Keys..."));
        (void)m_keys->init(m_sheet.serial);
        QObject::connect(m_keys, &QTreeWidget::itemSelectionChanged, hostWidget(), [this] { update(); });
        // A double click acts as Next, but not on an empty slot or when no record is selected.
        QObject::connect(m_keys, &QTreeWidget::itemDoubleClicked, hostWidget(), [this] {
            const auto* r = m_keys->record(m_keys->selectedRow());
            if (r != nullptr && r->empty == 0)
                m_sheet.PressButton(ui::PSBTN_NEXT);
        });
    }
    // Both handlers are registered before the first refresh is posted and before the relay starts,
    // so neither message can arrive without its handler.
    onMessage(kRefreshKeys, [this](ui::WPARAM first, ui::LPARAM) -> ui::LRESULT {
        // With no list or a serial of 0 nothing is loaded, but the buttons are still brought up to
        // date.
        if (m_keys != nullptr && m_sheet.serial != 0) {
            m_keys->refreshAll();
            if (first == 0)
                m_keys->selectDefaultRow();
        }
        update();
        return 0;
    });
    onMessage(kTokenEvent, [this](ui::WPARAM, ui::LPARAM event) -> ui::LRESULT {
        if (event == 5 || event == 12)
            postMessage(kRefreshKeys, 1);
        return 0;
    });
    // Posted, not called, so the list is filled after this set-up has returned and the loading
    // text can stand until then.
    postMessage(kRefreshKeys, 0);
    // The relay posts on this page's thread and ends with the page.
    if (m_sheet.calls().relayTokenEvents)
        m_events = m_sheet.calls().relayTokenEvents(*this);
    return true;
}

// Ends the relay as the page is taken down, so it does not go on posting to a page that is gone.
void KeyPickerPage::OnDestroy()
{
    m_events.reset();
}

// Next is offered for a row whose slot holds a key. A missing list, no selection or an empty slot
// leaves Back alone.
void KeyPickerPage::update()
{
    const auto* r = m_keys != nullptr ? m_keys->record(m_keys->selectedRow()) : nullptr;
    buttons(r != nullptr && r->empty == 0 ? ui::PSWIZB_BACK | ui::PSWIZB_NEXT : ui::PSWIZB_BACK);
}

bool KeyPickerPage::OnSetActive()
{
    update();
    return true;
}

// Looks at the row again and lets SetSelectedKey search for the key, which may have gone since the
// buttons were last set. If that fails, the buttons are set afresh and the page stays. The
// record's high part becomes the key id and its low part the sub id.
ui::LRESULT KeyPickerPage::OnWizardNext()
{
    const auto* r = m_keys != nullptr ? m_keys->record(m_keys->selectedRow()) : nullptr;
    if (r != nullptr && r->empty == 0 && m_sheet.SetSelectedKey(r->keySerialHigh, r->keySerialLow))
        return 0;
    update();
    return -1;
}

// ---- portable reader password -------------------------------------------------------------------

RoamPage::RoamPage(ZovoSheet& sheet) : ZovoPage(kRoam, sheet, txt::Roam, txt::RoamSubtitle) {}

// Starts with no password access and an empty password, to match the unchecked box. A target of 0
// means there is no score to aim at: the quality bar then stays hidden and validate() skips the
// scoring.
bool RoamPage::OnInitDialog()
{
    ZovoPage::OnInitDialog();
    m_sheet.passwordAccess = false;
    m_sheet.password = SecureBuffer();
    setItemText(zovoid::Intro, text(txt::RoamIntro));
    const auto& calls = m_sheet.calls();
    m_target = calls.targetScore ? calls.targetScore(m_sheet.serial, m_flags, m_strength) : 0;
    if (m_target != 0) {
        setProgressRange(zovoid::Quality, 0, static_cast<int>(m_target));
        if (calls.scoreText)
            setItemText(zovoid::QualityCaption, ui::qs(calls.scoreText(m_flags, m_strength)));
    }
    return true;
}

// Decides whether Next is offered; called when the page is shown, when the box is clicked and when
// either field changes. With the box unchecked no password is needed. Otherwise the password must
// not be empty, must equal the confirmation and, where there is a target, must meet the policy's
// flags. The score itself moves the bar and does not hold Next back.
void RoamPage::validate()
{
    if (!isChecked(zovoid::EnableRoam)) {
        buttons(ui::PSWIZB_BACK | ui::PSWIZB_NEXT);
        return;
    }
    const QString password = itemText(zovoid::Password);
    bool missing = false;
    if (m_target != 0 && m_sheet.calls().score) {
        std::uint32_t met = 0;
        std::u16string typed = password.toStdU16String();
        const std::uint32_t score = m_sheet.calls().score(typed, m_flags, m_strength, met);
        // The UTF-16 copy made for the scoring is overwritten before it is freed. size() counts
        // two-byte units, hence the multiplication.
        secureWipe(typed.data(), typed.size() * sizeof(char16_t));
        // The bar's range ends at the target: with a target of 80, a score of 95 is shown as 80.
        setProgressPos(zovoid::Quality, static_cast<int>(std::min(score, m_target)));
        // met has to equal the low six bits of m_flags. With m_flags 0x47 those bits are 0x07, so
        // a met of 0x05 leaves something missing and 0x07 does not.
        missing = met != (m_flags & 0x3F);
        // The tip is rebuilt when met changes or when there is none yet, not at each keystroke.
        if (met != m_met || item(zovoid::Quality)->toolTip().isEmpty()) {
            m_met = met;
            // What the policy still asks for, on the bar and its caption, under the policy's name.
            const QString hint =
                m_sheet.calls().policyHint ? ui::qs(m_sheet.calls().policyHint(met, m_flags, m_strength)) : QString();
            const QString tip = feapi::keys::policyTip(text(txt::PasswordPolicy), hint);
            for (const int c : {zovoid::Quality, zovoid::QualityCaption})
                item(c)->setToolTip(tip);
        }
    }
    const bool ok = !missing && !password.isEmpty() && password == itemText(zovoid::Confirm);
    buttons(ok ? ui::PSWIZB_BACK | ui::PSWIZB_NEXT : ui::PSWIZB_BACK);
}

bool RoamPage::OnSetActive()
{
    validate();
    return true;
}

void RoamPage::OnCommand(int id, ui::Notification code)
{
    if (id == zovoid::EnableRoam && code == ui::Notification::Clicked) {
        const bool on = isChecked(zovoid::EnableRoam);
        for (const int c :
             {zovoid::PasswordLabel, zovoid::Password, zovoid::ConfirmLabel, zovoid::Confirm, zovoid::ShowTyping})
            enableItem(c, on);
        // Without a target the bar was given no range or caption, so it stays hidden even when the
        // box is checked.
        if (m_target != 0)
            for (const int c : {zovoid::Quality, zovoid::QualityCaption})
                showItem(c, on);
        if (on) {
            setFocusTo(zovoid::Password);
        } else {
            setFocusTo(zovoid::EnableRoam);
            // Unchecking wipes both fields, so checking the box again starts from an empty
            // password, and validate() then holds Next back until a valid one is typed twice.
            wipeText(zovoid::Password);
            wipeText(zovoid::Confirm);
        }
        validate();
    } else if (id == zovoid::ShowTyping && code == ui::Notification::Clicked) {
        setPasswordHidden(zovoid::Password, !isChecked(zovoid::ShowTyping));
        setPasswordHidden(zovoid::Confirm, !isChecked(zovoid::ShowTyping));
    } else if ((id == zovoid::Password || id == zovoid::Confirm) && code == ui::Notification::Changed) {
        validate();
    }
    ZovoPage::OnCommand(id, code);
}

// 0 lets the wizard take its ordinary step back to the key page; -1 tells it that the move has
// been made here.
ui::LRESULT RoamPage::OnWizardBack()
{
    if (m_sheet.skipKeyPicker) {
        m_sheet.SetActivePage(&m_sheet.folderPage);
        return -1;
    }
    return 0;
}

// Replaces whatever an earlier visit stored: with the box unchecked the sheet ends up with
// passwordAccess false and an empty password.
ui::LRESULT RoamPage::OnWizardNext()
{
    m_sheet.passwordAccess = isChecked(zovoid::EnableRoam);
    m_sheet.password = SecureBuffer();
    if (m_sheet.passwordAccess) {
        // The fields keep their text for Back; the sheet holds its own copy until the completion page.
        QByteArray utf8 = itemText(zovoid::Password).toUtf8();
        m_sheet.password = SecureBuffer(utf8.constData(), static_cast<std::size_t>(utf8.size()));
        // The UTF-8 bytes in between are overwritten as soon as the SecureBuffer has been built
        // from them.
        secureWipe(utf8.data(), static_cast<std::size_t>(utf8.size()));
    }
    return 0;
}

// ---- completion ---------------------------------------------------------------------------------

CompletePage::CompletePage(ZovoSheet& sheet) : ZovoPage(kComplete, sheet) {}

// The password is wiped first, whatever the result. After a success the burn page has already done
// so; after a failure it was kept for another try, which this page no longer offers.
bool CompletePage::OnSetActive()
{
    m_sheet.password = SecureBuffer();
    buttons(ui::PSWIZB_FINISH);
    m_sheet.enableCancel(false);
    if (m_sheet.burnSucceeded) {
        setItemText(zovoid::Result, text(txt::Completed));
    } else {
        // errorText is what BurnPage::finished stored for a failed burn; it stands between the
        // lead-in and the request to click Finish.
        setItemText(zovoid::Result,
                    text(txt::Problem) + QString::fromStdString(m_sheet.errorText) + text(txt::ClickFinish));
    }
    return true;
}

} // namespace zxp::optical
