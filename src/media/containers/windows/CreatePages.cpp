// The creation wizard's key, mount options and summary pages.
#include "frontend-api/keydialogs/KeySlotList.h"
#include "media/containers/ManagerSettings.h"
#include "media/containers/PathSplit.h"
#include "media/containers/VdManTexts.h"
#include "media/containers/windows/CreateWizard.h"
#include "platform/text/Text.h"
#include "ui/QtText.h"
#include "ui/resources/Format.h"

#include <QLineEdit>
#include <QTextCursor>
#include <QTextEdit>

namespace zxp::vdman {

namespace {

using ui::Control;
using ui::ControlKind;
using ui::ControlFlag::Group;
using ui::ControlFlag::Hidden;
using ui::ControlFlag::WordWrap;

// CreateWizard.cpp declares the same rectangle for its own pages; change both together or the
// picture moves from page to page.
constexpr ui::DluRect kPicture{0, 0, 80, 150};
// A page posts this to itself so that its slower work runs from the message queue, after the
// handler that posted it has returned. The key page loads its list on it, the summary page writes
// its text.
constexpr std::uint32_t kFinishSetUp = ui::WM_USER + 1;
constexpr std::uint32_t kPasswordsForbidden = 0x80000;
// Carries a token event to the key page's own thread, the serial in wParam and the event in
// lParam.
constexpr std::uint32_t kTokenEvent = ui::WM_APP + 2;

// The key list and the password boxes occupy the same area. The password controls start hidden,
// and showMode swaps the two sets when a radio button is clicked.
constexpr Control kKeyControls[] = {
    {.id = wizid::Bitmap, .kind = ControlKind::Picture, .rect = kPicture},
    {.id = wizid::UseKey,
     .kind = ControlKind::Radio,
     .text = u"Use &Encryption Key",
     .rect = {90, 6, 100, 10},
     .flags = Group},
    {.id = wizid::UsePassword, .kind = ControlKind::Radio, .text = u"Use &Password", .rect = {196, 6, 100, 10}},
    {.id = wizid::KeyCaption, .kind = ControlKind::Static, .rect = {90, 22, 200, 8}},
    {.id = wizid::KeyList, .kind = ControlKind::Placeholder, .rect = {90, 32, 204, 100}},
    {.id = wizid::PasswordLabel,
     .kind = ControlKind::Static,
     .text = u"Choose a pass&word",
     .rect = {90, 22, 200, 8},
     .flags = Hidden},
    {.id = wizid::Password, .kind = ControlKind::PasswordEdit, .rect = {90, 32, 204, 14}, .flags = Hidden},
    {.id = wizid::ConfirmLabel,
     .kind = ControlKind::Static,
     .text = u"Con&firm the password",
     .rect = {90, 50, 200, 8},
     .flags = Hidden},
    {.id = wizid::Confirm, .kind = ControlKind::PasswordEdit, .rect = {90, 60, 204, 14}, .flags = Hidden},
    {.id = wizid::ShowTyping,
     .kind = ControlKind::CheckBox,
     .text = u"Show &Typing",
     .rect = {90, 78, 100, 10},
     .flags = Hidden},
    {.id = wizid::QualityCaption, .kind = ControlKind::Static, .rect = {90, 92, 204, 8}, .flags = Hidden},
    {.id = wizid::Quality, .kind = ControlKind::Progress, .rect = {90, 102, 204, 8}, .flags = Hidden},
    {.id = wizid::PasswordNotice, .kind = ControlKind::Static, .rect = {90, 116, 204, 18}, .flags = WordWrap | Hidden},
};

// The two unmount radio buttons are indented under Automatically Unmount because they depend on
// it: OnCommand enables them only while that box is checked.
constexpr Control kOptionControls[] = {
    {.id = wizid::Bitmap, .kind = ControlKind::Picture, .rect = kPicture},
    {.id = 1120, .kind = ControlKind::Static, .text = u"&Drive Letter", .rect = {90, 8, 60, 8}},
    {.id = wizid::DriveList, .kind = ControlKind::ComboBox, .rect = {152, 6, 80, 120}},
    {.id = 1083,
     .kind = ControlKind::Static,
     .text = u"Choosing a specific drive letter does not guarantee the letter is available for use and in such "
             u"cases the Virtual Disk will be assigned the first free drive letter.",
     .rect = {90, 22, 204, 26},
     .flags = WordWrap},
    {.id = 1121, .kind = ControlKind::GroupBox, .text = u"When logging in to Zentrox+", .rect = {90, 50, 204, 26}},
    {.id = wizid::Automount,
     .kind = ControlKind::CheckBox,
     .text = u"Automatically &Mount This Volume",
     .rect = {97, 61, 190, 10}},
    {.id = 1122, .kind = ControlKind::GroupBox, .text = u"When logging out from Zentrox+", .rect = {90, 80, 204, 54}},
    {.id = wizid::AutoUnmount,
     .kind = ControlKind::CheckBox,
     .text = u"Automatically &Unmount This Volume",
     .rect = {97, 91, 190, 10}},
    {.id = wizid::TryUnmount,
     .kind = ControlKind::Radio,
     .text = u"&Attempt To Unmount This Volume",
     .rect = {107, 105, 180, 10},
     .flags = Group},
    {.id = wizid::ForceUnmount,
     .kind = ControlKind::Radio,
     .text = u"&Forcibly Unmount This Volume",
     .rect = {107, 118, 180, 10}},
};

constexpr Control kSummaryControls[] = {
    {.id = wizid::Bitmap, .kind = ControlKind::Picture, .rect = kPicture},
    {.id = 1085,
     .kind = ControlKind::Static,
     .text = u"The Virtual Disk will be created with the following settings:",
     .rect = {90, 6, 204, 8}},
    {.id = wizid::Summary, .kind = ControlKind::Placeholder, .rect = {90, 18, 204, 110}},
    {.id = 1086,
     .kind = ControlKind::Static,
     .text = u"Click Next to create the Virtual Disk",
     .rect = {90, 135, 204, 8}},
};

const ui::DialogTemplate kKeyPage{
    .id = 132, .caption = u"EncKeys Page", .size = {300, 150}, .controls = kKeyControls, .module = &managerResources()};
const ui::DialogTemplate kOptionsPage{.id = 133,
                                      .caption = u"MountOpts Page",
                                      .size = {300, 150},
                                      .controls = kOptionControls,
                                      .module = &managerResources()};
const ui::DialogTemplate kSummaryPage{.id = 134,
                                      .caption = u"Finish Page",
                                      .size = {300, 150},
                                      .controls = kSummaryControls,
                                      .module = &managerResources()};

// Braces of arguments stand in as a character no text carries, so that only the format's own
// codes switch styles.
constexpr char16_t kArgumentBrace = u'\uFDD0';

// Applied to text arguments before formatting. A file called a{b+}c would otherwise turn the rest
// of the summary bold and lose part of its name; the brace is put back when the piece is inserted.
std::u16string shielded(std::u16string text)
{
    std::replace(text.begin(), text.end(), u'{', kArgumentBrace);
    return text;
}

} // namespace

// ---- key page -----------------------------------------------------------------------------------

KeyPage::KeyPage(CreateSheet& sheet) : WizardPage(kKeyPage, sheet) {}

// Prepares both modes but leaves the reading of the keys to the posted kFinishSetUp, so the list
// can show its loading text meanwhile. The page starts in key mode.
bool KeyPage::OnInitDialog()
{
    m_keys = feapi::keys::KeySlotList::createOverPlaceholder(*this, wizid::KeyList);
    WizardPage::OnInitDialog();
    if (m_keys != nullptr) {
        m_keys->setEmptyText(ui::qs(managerText(txt::LoadingKeys)));
        (void)m_keys->init(m_params.serial);
        QObject::connect(m_keys, &QTreeWidget::itemSelectionChanged, hostWidget(), [this] { checkKey(); });
        // A double click on a filled slot selects it and goes on to the next page. On an empty
        // slot it only brings the buttons up to date.
        QObject::connect(m_keys, &QTreeWidget::itemDoubleClicked, hostWidget(), [this] {
            checkKey();
            const auto* record = m_keys->record(m_keys->selectedRow());
            if (record != nullptr && record->empty == 0)
                m_sheet.PressButton(ui::PSBTN_NEXT);
        });
    }
    // Without a policyFlag call, passwords count as allowed.
    m_passwordsAllowed = !(m_calls.policyFlag && m_calls.policyFlag(m_params.serial, kPasswordsForbidden));
    enableItem(wizid::UsePassword, m_passwordsAllowed);
    if (m_passwordsAllowed) {
        // A target of 0 means that there is nothing to score against: showMode then hides the
        // quality bar and checkPassword skips the policy check.
        m_target = m_calls.targetScore ? m_calls.targetScore(m_params.serial, m_flags, m_strength) : 0;
        if (m_target != 0) {
            setProgressRange(wizid::Quality, 0, static_cast<int>(m_target));
            if (m_calls.scoreText)
                setItemText(wizid::QualityCaption, ui::qs(m_calls.scoreText(m_flags, m_strength)));
        }
        setItemText(wizid::PasswordNotice, ui::qs(managerText(txt::PasswordsNotAutomounted)));
    }
    setItemText(wizid::KeyCaption, ui::qs(managerText(txt::ChooseKey)));
    checkRadioButton(wizid::UseKey, wizid::UsePassword, wizid::UseKey);
    postMessage(kFinishSetUp);
    return true;
}

ui::LRESULT KeyPage::OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam)
{
    if (message == kFinishSetUp && m_keys != nullptr) {
        m_keys->refreshAll();
        // One key: that one; several: the default.
        int used = 0, only = -2;
        // With a single filled slot in row 2, used ends at 1 and only at 2, and that row is
        // selected. With several or none the list picks its default row, and checkKey then decides
        // whether Next is available.
        for (int row = 0; row < m_keys->topLevelItemCount(); ++row)
            if (const auto* r = m_keys->record(row); r != nullptr && r->empty == 0) {
                ++used;
                only = row;
            }
        if (used == 1)
            m_keys->selectRow(only);
        else
            m_keys->selectDefaultRow();
        checkKey();
        return 0;
    }
    return ui::PropertyPage::OnMessage(message, wParam, lParam);
}

// Brings the visible controls in line with the chosen radio button, then runs that mode's own
// check, since the state of Next left by the other mode no longer applies.
void KeyPage::showMode()
{
    const bool password = isChecked(wizid::UsePassword);
    for (const int id : {wizid::KeyCaption, wizid::KeyList})
        showItem(id, !password);
    for (const int id : {wizid::PasswordLabel, wizid::Password, wizid::ConfirmLabel, wizid::Confirm, wizid::ShowTyping,
                         wizid::PasswordNotice})
        showItem(id, password);
    for (const int id : {wizid::Quality, wizid::QualityCaption})
        showItem(id, password && m_target != 0);
    if (password)
        checkPassword();
    else
        checkKey();
}

// Next needs a selected slot that is not empty. The early return matters because list refreshes
// and token events also end up here; in password mode they would overwrite the state that
// checkPassword has set.
void KeyPage::checkKey()
{
    if (isChecked(wizid::UsePassword))
        return;
    const auto* record = m_keys != nullptr ? m_keys->record(m_keys->selectedRow()) : nullptr;
    const bool usable = record != nullptr && record->empty == 0;
    activated(usable ? ui::PSWIZB_BACK | ui::PSWIZB_NEXT : ui::PSWIZB_BACK);
}

void KeyPage::checkPassword()
{
    // The boxes keep their text while the key list is shown; only the key counts then.
    if (!isChecked(wizid::UsePassword))
        return;
    const QString password = itemText(wizid::Password);
    bool policyMissed = false;
    // Without a target or a score call the policy is taken as met, and only the comparison of the
    // two boxes remains.
    if (m_target != 0 && m_calls.score) {
        std::uint32_t met = 0;
        std::u16string typed = password.toStdU16String();
        const std::uint32_t score = m_calls.score(typed, m_flags, m_strength, met);
        secureWipe(typed.data(), typed.size() * sizeof(char16_t)); // the copy made for scoring
        // The bar's range ends at the target, so a score of 85 against a target of 60 is shown as
        // 60.
        setProgressPos(wizid::Quality, static_cast<int>(std::min(score, m_target)));
        // Only the low six bits of m_flags are compared, and they have to equal met exactly: 0x07
        // against 0x05 keeps Next off. The score itself does not hold the user back, it only moves
        // the bar.
        policyMissed = (m_flags & 0x3F) != met;
        // This runs on each keystroke, so the hint is built again only when met changes. m_hinted
        // covers the first pass, where met may happen to equal the initial m_met.
        if (met != m_met || !m_hinted) {
            m_met = met;
            m_hinted = true;
            // What the policy still asks for, on the bar and its caption.
            const QString hint = m_calls.policyHint ? ui::qs(m_calls.policyHint(met, m_flags, m_strength)) : QString();
            for (const int id : {wizid::Quality, wizid::QualityCaption})
                item(id)->setToolTip(hint);
        }
    }
    // An empty password is refused explicitly, because two empty boxes would otherwise count as
    // matching.
    const bool ok = !policyMissed && !password.isEmpty() && password == itemText(wizid::Confirm);
    activated(ok ? ui::PSWIZB_BACK | ui::PSWIZB_NEXT : ui::PSWIZB_BACK);
}

// Each kind of change leads to the one check that depends on it; the base class gets the command
// afterwards in all cases.
void KeyPage::OnCommand(int id, ui::Notification code)
{
    if (code == ui::Notification::Clicked && (id == wizid::UseKey || id == wizid::UsePassword))
        showMode();
    else if (code == ui::Notification::Changed && (id == wizid::Password || id == wizid::Confirm))
        checkPassword();
    else if (code == ui::Notification::Clicked && id == wizid::ShowTyping) {
        setPasswordHidden(wizid::Password, !isChecked(wizid::ShowTyping));
        setPasswordHidden(wizid::Confirm, !isChecked(wizid::ShowTyping));
    }
    ui::PropertyPage::OnCommand(id, code);
}

// Runs on each return to the page, so the buttons are worked out anew from what the controls hold
// now. The token subscription is made only the first time.
bool KeyPage::OnSetActive()
{
    showMode();
    m_sheet.setCaption(ui::qs(managerText(txt::WizardTitle)));
    if (m_calls.tokenEvents && !m_tokenEvents) {
        // The callback holds a QPointer, which turns null when the widget is destroyed. The queued
        // part checks it again together with windowExists, because the page may close between
        // queueing and running.
        QPointer<QWidget> page = hostWidget();
        m_tokenEvents = m_calls.tokenEvents([this, page](std::uint32_t serial, std::uint32_t event) {
            // Only queued: the page acts on its own thread.
            QMetaObject::invokeMethod(
                page.data(),
                [this, page, serial, event] {
                    if (page && windowExists())
                        postMessage(kTokenEvent, serial, event);
                },
                Qt::QueuedConnection);
        });
        // Events other than these two are dropped. The handler does not look at the serial.
        // checkKey follows the refresh because the selected key may have disappeared with it.
        onMessage(kTokenEvent, [this](ui::WPARAM, ui::LPARAM event) -> ui::LRESULT {
            if ((event == 5 || event == 12) && m_keys != nullptr) {
                m_keys->refreshAll();
                checkKey();
            }
            return 0;
        });
    }
    return true;
}

// Stores the choice in the shared parameters and names the options page as the next one; -1 keeps
// the wizard here.
ui::LRESULT KeyPage::OnWizardNext()
{
    m_params.passwordMode = isChecked(wizid::UsePassword);
    if (!m_params.passwordMode) {
        // The selection is checked again rather than relying on the button state, as the list can
        // have been refreshed since Next was enabled.
        const auto* record = m_keys != nullptr ? m_keys->record(m_keys->selectedRow()) : nullptr;
        if (record == nullptr || record->empty != 0)
            return -1;
        // The key's details are copied out of the list, so the summary page can show them without
        // asking the list again.
        m_params.keySlot = record->slot;
        m_params.keyName = record->name;
        m_params.keyId = record->keySerialHigh;
        m_params.keySubId = record->keySerialLow;
        return m_sheet.optionsPage.resourceId();
    }
    // The digest of the UTF-8 bytes, as the password box gives it when the container is mounted.
    SecureBuffer utf8 = takeSecretText(wizid::Password);
    // Once the confirmation is emptied the boxes can no longer match, so checkPassword turns Next
    // off. Whoever comes back to this page has to type the password again, whether the digest
    // succeeded or not.
    wipeText(wizid::Confirm);
    const std::uint32_t status = m_calls.hash(utf8, m_params.digest.data());
    checkPassword();
    // The error report is optional, the refusal is not: without a digest the wizard stays on this
    // page.
    if (status != 0) {
        if (m_calls.errorReport)
            m_calls.errorReport(hostWidget(), status, txt::HashFailed);
        return -1;
    }
    return m_sheet.optionsPage.resourceId();
}

ui::LRESULT KeyPage::OnWizardBack()
{
    return m_sheet.sizePage.resourceId();
}

void KeyPage::OnDestroy()
{
    // Ends the subscription made in OnSetActive, so that no further events are queued for a closed
    // page.
    m_tokenEvents.reset();
}

// ---- mount options page -------------------------------------------------------------------------

OptionsPage::OptionsPage(CreateSheet& sheet) : WizardPage(kOptionsPage, sheet) {}

bool OptionsPage::OnInitDialog()
{
    WizardPage::OnInitDialog();
    // Linux has no local disks or disc drives behind letters: every letter is listed, those that
    // containers or removable media hold marked as in use.
    const DriveMask inUse = m_calls.lettersInUse ? m_calls.lettersInUse() : 0;
    // Each entry carries its letter number as item data, and 0 stands for automatic. OnWizardNext
    // reads that data instead of the text, which may have the in-use note attached.
    addString(wizid::DriveList, ui::qs(managerText(txt::OptionsAuto)), 0);
    // Number 3 gives D and 25 gives Z. The same number is the bit tested in the mask, so D is in
    // use when bit 3 is set. A letter in use can still be chosen.
    for (std::uint32_t number = 3; number <= 25; ++number) {
        std::u16string text{static_cast<char16_t>(u'A' + number), u':'};
        if ((inUse & (1u << number)) != 0)
            text += u" (" + managerText(txt::OptionsInUse) + u")";
        addString(wizid::DriveList, ui::qs(text), number);
    }
    setCurSel(wizid::DriveList, 0);
    checkRadioButton(wizid::TryUnmount, wizid::ForceUnmount, wizid::TryUnmount);
    // Both start disabled to match the unmount box, which nothing has checked yet; OnCommand
    // follows it from then on.
    enableItem(wizid::TryUnmount, false);
    enableItem(wizid::ForceUnmount, false);
    return true;
}

void OptionsPage::OnCommand(int id, ui::Notification code)
{
    if (id == wizid::AutoUnmount && code == ui::Notification::Clicked) {
        enableItem(wizid::TryUnmount, isChecked(wizid::AutoUnmount));
        enableItem(wizid::ForceUnmount, isChecked(wizid::AutoUnmount));
    }
    ui::PropertyPage::OnCommand(id, code);
}

bool OptionsPage::OnSetActive()
{
    // A password cannot be asked for at login.
    enableItem(wizid::Automount, !m_params.passwordMode);
    // Going back and changing from a key to a password can leave the box checked from an earlier
    // visit, and disabling it would not clear it.
    if (m_params.passwordMode)
        setCheckState(wizid::Automount, ui::BST_UNCHECKED);
    activated(ui::PSWIZB_BACK | ui::PSWIZB_NEXT);
    return true;
}

// Reduces the controls to combinations that make sense: no automount with a password, and no
// forced unmount unless automatic unmount is on, even if the disabled radio button is still
// selected.
ui::LRESULT OptionsPage::OnWizardNext()
{
    m_params.automount = isChecked(wizid::Automount) && !m_params.passwordMode;
    m_params.autoUnmount = isChecked(wizid::AutoUnmount);
    m_params.forceUnmount = m_params.autoUnmount && isChecked(wizid::ForceUnmount);
    const int selection = curSel(wizid::DriveList);
    const std::uint64_t number = selection > 0 ? itemData(wizid::DriveList, selection) : 0;
    m_params.preferredDrive =
        number != 0 ? std::u16string{static_cast<char16_t>(u'A' + number), u':', u'\\'} : std::u16string();
    return 0;
}

ui::LRESULT OptionsPage::OnWizardBack()
{
    // When policy chose the key, the size page jumped straight to this one, so Back has to skip
    // the key page as well.
    return m_params.keyByPolicy ? m_sheet.sizePage.resourceId() : m_sheet.keyPage.resourceId();
}

// ---- summary page -------------------------------------------------------------------------------

SummaryPage::SummaryPage(CreateSheet& sheet) : WizardPage(kSummaryPage, sheet) {}

bool SummaryPage::OnInitDialog()
{
    // The text box takes the place of the placeholder once; its contents are written anew at each
    // activation.
    m_text = new QTextEdit;
    m_text->setReadOnly(true);
    m_text->setAcceptRichText(false);
    replaceControl(wizid::Summary, m_text);
    return WizardPage::OnInitDialog();
}

// The old text is cleared because the summary is appended piece by piece and would otherwise
// appear twice after Back and Next. Next stays off until the posted message has written the
// settings.
bool SummaryPage::OnSetActive()
{
    m_text->clear();
    activated(ui::PSWIZB_BACK);
    postMessage(kFinishSetUp);
    return true;
}

// Formats a text from the resources and appends it to the summary, turning {b+}, {b-}, {i+} and
// {i-} into bold and italic on and off. Arguments are shielded first, so only the format's own
// codes take effect.
void SummaryPage::appendMarkup(std::u16string_view format, const std::vector<ui::res::FormatArg>& arguments)
{
    std::vector<std::u16string> texts;
    texts.reserve(arguments.size()); // the arguments below point into it
    std::vector<ui::res::FormatArg> args;
    for (const ui::res::FormatArg& a : arguments) {
        // Only text can contain a brace; numbers are passed on unchanged.
        if (const auto* view = std::get_if<std::u16string_view>(&a.value())) {
            texts.push_back(shielded(std::u16string(*view)));
            args.emplace_back(std::u16string_view(texts.back()));
        } else {
            args.push_back(a);
        }
    }
    std::u16string text;
    // formatText is given its arguments as a braced list, whose length is fixed in the source, so
    // each count has its own call. The callers here pass three at most; a fourth would be dropped.
    switch (args.size()) {
    case 0:
        text = ui::res::formatText(format, {});
        break;
    case 1:
        text = ui::res::formatText(format, {args[0]});
        break;
    case 2:
        text = ui::res::formatText(format, {args[0], args[1]});
        break;
    default:
        text = ui::res::formatText(format, {args[0], args[1], args[2]});
        break;
    }
    QTextCursor cursor(m_text->document());
    cursor.movePosition(QTextCursor::End);
    // The style is taken from the end of the document, so bold left on by one text carries over
    // into the next unless that text switches it off.
    QTextCharFormat style = cursor.charFormat();
    // Inserts a piece in the style that applies at that moment and restores the shielded braces,
    // which is possible now because the codes have already been found.
    const auto put = [&](std::u16string piece) {
        std::replace(piece.begin(), piece.end(), kArgumentBrace, u'{');
        cursor.insertText(ui::qs(piece), style);
    };
    std::size_t from = 0;
    // In {b+}Size{b-}: 5 the first code is at 0 and sets from to 4. The next brace is at 8, so
    // Size is inserted in bold and from becomes 12. The rest is inserted in normal weight after
    // the loop.
    for (std::size_t at = text.find(u'{'); at != std::u16string::npos; at = text.find(u'{', at + 1)) {
        // The length is tested first, so a brace near the end of the text does not lead to a read
        // past it.
        if (at + 3 >= text.size() || text[at + 3] != u'}')
            continue; // not a code: plain text
        const std::u16string_view code(text.data() + at + 1, 2);
        // What stands before the code is inserted before the style changes, as it still belongs to
        // the old one. A two-character code that is not known changes nothing but is left out of
        // the text.
        put(text.substr(from, at - from));
        if (code == u"b+" || code == u"b-")
            style.setFontWeight(code[1] == u'+' ? QFont::Bold : QFont::Normal);
        else if (code == u"i+" || code == u"i-")
            style.setFontItalic(code[1] == u'+');
        from = at + 4;
        // Moves to the closing brace, so the search goes on with the character behind it.
        at += 3;
    }
    // Inserts what follows the last code, or the whole text if there was none.
    put(text.substr(from));
}

// Writes the summary from the shared parameters, which the earlier pages have filled in by now.
// The lines are appended in reading order.
ui::LRESULT SummaryPage::OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam)
{
    if (message != kFinishSetUp)
        return ui::PropertyPage::OnMessage(message, wParam, lParam);
    const CreateParams& p = m_params;
    // Type 1 is the enhanced kind. It is described as sparse only if the target volume supports
    // that; without a sparseVolume call it is described as an ordinary new disk.
    if (p.type == 1)
        appendMarkup(managerText(m_calls.sparseVolume && m_calls.sparseVolume(platform::toUtf8Lossy(p.path))
                                     ? txt::SummarySparse
                                     : txt::SummaryNew));
    else
        appendMarkup(managerText(txt::SummaryOld));
    // A path that does not split leaves out the file line and the rest still follows.
    if (const auto parts = splitPath(p.path))
        appendMarkup(managerText(txt::SummaryFile), {parts->folder(), parts->fileName, parts->extension});
    // The size is held in bytes and shown in megabytes: 104857600 shifted right by 20 gives 100.
    appendMarkup(managerText(txt::SummarySize), {p.size >> 20});
    if (p.passwordMode)
        appendMarkup(managerText(txt::SummaryPassword));
    else
        appendMarkup(managerText(txt::SummaryKey), {p.keyName, p.keyId, p.keySubId});
    if (p.preferredDrive.empty())
        appendMarkup(managerText(txt::SummaryAnyDrive));
    else
        appendMarkup(managerText(txt::SummaryDrive), {p.preferredDrive});
    appendMarkup(managerText(p.automount ? txt::SummaryAutomount : txt::SummaryNoAutomount));
    appendMarkup(managerText(!p.autoUnmount   ? txt::SummaryNoUnmount
                             : p.forceUnmount ? txt::SummaryForced
                                              : txt::SummaryUnmount));
    // Only now that the settings can be read may the user go on to creating the disk.
    activated(ui::PSWIZB_BACK | ui::PSWIZB_NEXT);
    return 0;
}

} // namespace zxp::vdman
