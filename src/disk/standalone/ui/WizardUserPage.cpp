/*
 * Collects the pre-boot users of the encryption wizard: name, password and confirmation are typed,
 * checked and added to a list the user can also remove from. The users live in
 * `wizard().data().users`, not in the page, and the list widget is rebuilt from that vector after
 * each change. Activation wipes the edits and posts a message whose handler starts the pre-boot
 * keyboard check; Next stops the check and records its layout for the later pages. The Next button
 * is offered only while the vector holds at least one user.
 */
#include <QHeaderView>
#include <QLineEdit>
#include <QStyle>
#include <QTreeWidget>

#include "disk/dialogs/ErrorBalloon.h"
#include "disk/dialogs/PreBootKeyboardCheck.h"
#include "disk/dialogs/SevenBitEdit.h"
#include "disk/standalone/ui/EncryptWizard.h"
#include "disk/standalone/ui/SdeTexts.h"
#include "frontend-api/keydialogs/InputLayouts.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

namespace zxp::sde {

namespace {

using ui::Control;
using ui::ControlKind;
using ui::Notification;
namespace Flag = ui::ControlFlag;

// Base of the page's own message numbers. `kWmApp + 1` is posted by `OnSetActive` and answered by
// the handler the constructor registers; both places must use the same number.
constexpr std::uint32_t kWmApp = 0x8000;
// Longest layout name kept for the later pages, in UTF-16 units; `OnWizardNext` cuts what is
// longer.
constexpr std::size_t kKeyboardNameChars = 50;
constexpr ui::DluRect kSide{0, 0, 80, 170};

// Texts with id -1 are not looked up by the code. Add and Remove start disabled, because there is
// neither a complete entry nor a selected row yet; `updateAdd` and the list's selection turn them
// on.
constexpr Control kUserControls[] = {
    {.id = CUserSetupPage::kPicture, .kind = ControlKind::Picture, .rect = kSide},
    {.id = -1,
     .kind = ControlKind::Static,
     .text = u"Add at least one normal user, up to a maximum of 126.",
     .rect = {88, 4, 226, 9}},
    {.id = -1,
     .kind = ControlKind::Static,
     .text = u"These are the users that will normally perform pre-boot authentication.",
     .rect = {88, 14, 226, 9}},
    {.id = -1, .kind = ControlKind::Static, .text = u"Username", .rect = {88, 28, 60, 9}},
    {.id = CUserSetupPage::kName, .kind = ControlKind::Edit, .rect = {150, 26, 110, 12}},
    {.id = -1, .kind = ControlKind::Static, .text = u"Enter Password", .rect = {88, 42, 60, 9}},
    {.id = CUserSetupPage::kPassword, .kind = ControlKind::PasswordEdit, .rect = {150, 40, 110, 12}},
    {.id = -1, .kind = ControlKind::Static, .text = u"Confirm Password", .rect = {88, 56, 60, 9}},
    {.id = CUserSetupPage::kConfirm, .kind = ControlKind::PasswordEdit, .rect = {150, 54, 110, 12}},
    {.id = CUserSetupPage::kAdd,
     .kind = ControlKind::DefaultButton,
     .text = u"Add",
     .rect = {264, 26, 50, 14},
     .flags = Flag::Disabled},
    {.id = CUserSetupPage::kRemove,
     .kind = ControlKind::Button,
     .text = u"Remove",
     .rect = {264, 42, 50, 14},
     .flags = Flag::Disabled},
    {.id = CUserSetupPage::kShowPasswords,
     .kind = ControlKind::CheckBox,
     .text = u"Show Passwords",
     .rect = {264, 58, 50, 10}},
    {.id = -1, .kind = ControlKind::Static, .text = u"Keyboard", .rect = {88, 70, 60, 9}},
    {.id = CUserSetupPage::kKeyboardName, .kind = ControlKind::Static, .rect = {150, 70, 164, 9}},
    {.id = CUserSetupPage::kList, .kind = ControlKind::ListView, .rect = {88, 84, 226, 80}},
};
constexpr ui::DialogTemplate kUserTemplate{
    .id = 132, .caption = u"Zentrox+ Full Disk Encryption", .size = {320, 170}, .controls = kUserControls};

// Turns typed text into the UTF-8 bytes that are kept as the password. The intermediate byte array
// holds the same secret and is wiped before it is released.
SecureBuffer utf8Secret(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    SecureBuffer out(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    secureWipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
    return out;
}

// The text is decoded before it is masked, so the mask has one sign for each UTF-16 unit and not
// for each byte: a password of "é" takes two bytes but shows one sign.
QString shownPassword(const SecureBuffer& password, bool clear, QChar mask)
{
    QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(password.data()), static_cast<qsizetype>(password.size()));
    if (!clear)
        text.fill(mask);
    return text;
}

} // namespace

CUserSetupPage::CUserSetupPage(CEncryptWizSheet& sheet) : CWizardPage(kUserTemplate, sheet, kPicture)
{
    // Answers the message posted by `OnSetActive`. The null check covers a page whose
    // `OnInitDialog` has not made the keyboard check yet.
    onMessage(kWmApp + 1, [this](ui::WPARAM, ui::LPARAM) {
        if (m_keyboard != nullptr)
            m_keyboard->start();
        setFocusTo(kName);
        return 0;
    });
}

// Defined here, where `PreBootKeyboardCheck` is a complete type, which a `std::unique_ptr` needs
// to delete it.
CUserSetupPage::~CUserSetupPage() = default;

// One-time setup of the controls. It makes the keyboard check but does not start it; that happens
// on each activation.
bool CUserSetupPage::OnInitDialog()
{
    CWizardPage::OnInitDialog();
    auto* list = control<QTreeWidget>(kList);
    list->setHeaderLabels({sdeText(168), sdeText(164), sdeText(165)});
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setRootIsDecorated(false);
    QObject::connect(list, &QTreeWidget::itemSelectionChanged, list,
                     [this, list] { enableItem(kRemove, !list->selectedItems().isEmpty()); });
    // Names the pre-boot side can type: printable 7-bit characters only.
    auto* name = new commonui::C7BitEdit;
    // The replacement has to come before the length limit and the connection below, since both
    // belong to the new edit. Its text changes arrive through that connection, those of the two
    // password edits through `OnCommand`.
    replaceControl(kName, name);
    name->setMaxLength(kWizardNameChars);
    QObject::connect(name, &QLineEdit::textChanged, name, [this] { updateAdd(); });
    setLimit(kPassword, kWizardPasswordChars);
    setLimit(kConfirm, kWizardPasswordChars);
    // The password policy is read once here; `onAdd` hands the three members to `policyShortfall`
    // for each new user.
    wizard().users().passphrasePolicy(m_policyTarget, m_policyFlags, m_policyStrength);

    commonui::KeyboardCheckOptions keyboard;
    keyboard.timerId = kKeyboardTimer;
    keyboard.fallbackToUs = true;
    keyboard.fields = {kName, kPassword, kConfirm};
    keyboard.layoutName = kKeyboardName;
    keyboard.okId = kAdd;
    keyboard.caption = productName();
    keyboard.notSupported = sdeText(284);
    keyboard.setToUs = sdeText(285);
    keyboard.chooseAnother = sdeText(287);
    // The sheet is the window the user types in.
    keyboard.isActive = wizard().options().isActive ? wizard().options().isActive
                                                    : std::function<bool()>([this] { return wizard().activeNow(); });
    m_keyboard = std::make_unique<commonui::PreBootKeyboardCheck>(*this, *this, std::move(keyboard), false);
    return true;
}

// Runs on each entry to the page, so text left in the edits does not survive leaving and
// returning, while users already added do. With such users Next is available at once.
bool CUserSetupPage::OnSetActive()
{
    requestButtons(wizard().data().users.empty() ? ui::PSWIZB_BACK : ui::PSWIZB_BACK | ui::PSWIZB_NEXT);
    for (const int id : {kName, kPassword, kConfirm})
        wipeText(id);
    enableItem(kAdd, false);
    fillList();
    postMessage(kWmApp + 1);
    return true;
}

// Next, Back, deactivation and destruction each stop the keyboard check, so one start may be
// followed by more than one `stop()`.
bool CUserSetupPage::OnKillActive()
{
    if (m_keyboard != nullptr)
        m_keyboard->stop();
    return true;
}

ui::LRESULT CUserSetupPage::OnWizardBack()
{
    if (m_keyboard != nullptr)
        m_keyboard->stop();
    return 0;
}

// A result of -1 keeps the wizard on this page and 0 lets it go on. The empty list is refused here
// as well, independently of the button's state.
ui::LRESULT CUserSetupPage::OnWizardNext()
{
    WizardData& collected = wizard().data();
    if (collected.users.empty())
        return -1;
    if (m_keyboard != nullptr) {
        m_keyboard->stop();
        // The identifier is stored before the name is looked up from it, so that both describe the
        // same layout. A layout without a display name leaves an empty name.
        collected.keyboardId = m_keyboard->preBootKlid();
    }
    std::u16string name = feapi::keys::keyboardLayoutDisplayName(collected.keyboardId).value_or(u"");
    if (name.size() > kKeyboardNameChars)
        name.resize(kKeyboardNameChars);
    collected.keyboardName = name;
    return 0;
}

void CUserSetupPage::OnTimer(int id)
{
    if (m_keyboard != nullptr)
        m_keyboard->onTimer(id);
}

// Checks only what can be judged while typing: a name, a password equal to its confirmation, and
// room in the list. With "abc" and "ab" Add stays off; the missing "c" turns it on. Name rules and
// password policy wait for `onAdd`.
void CUserSetupPage::updateAdd()
{
    const bool ready = !itemText(kName).isEmpty() && !itemText(kPassword).isEmpty() &&
                       itemText(kPassword) == itemText(kConfirm) && wizard().data().users.size() < kWizardUserLimit;
    enableItem(kAdd, ready);
}

void CUserSetupPage::enableEdits(bool enable)
{
    for (const int id : {kName, kPassword, kConfirm})
        enableItem(id, enable);
}

// Rebuilds the rows from the collected users. Positions shift after a removal, so rows are made
// anew rather than patched.
void CUserSetupPage::fillList()
{
    auto* list = control<QTreeWidget>(kList);
    list->clear();
    const bool clear = isChecked(kShowPasswords);
    const QChar mask(static_cast<char16_t>(style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter)));
    const std::vector<WizardUser>& users = wizard().data().users;
    for (std::size_t i = 0; i < users.size(); ++i) {
        auto* row = new QTreeWidgetItem({QString::number(i + 1), QString::fromStdString(users[i].name),
                                         shownPassword(users[i].password, clear, mask)});
        // The first column counts from 1 for the reader; the stored value is the index from 0 that
        // `onRemove` uses.
        row->setData(0, Qt::UserRole, static_cast<int>(i));
        list->addTopLevelItem(row);
    }
    enableItem(kRemove, !list->selectedItems().isEmpty());
}

// Tests run in a fixed order: full list, malformed name, reserved name, password policy and, last,
// a name already taken. A taken name with a weak password therefore shows the policy hint first.
// Nothing is stored until all have passed.
void CUserSetupPage::onAdd()
{
    enableItem(kAdd, false);
    std::vector<WizardUser>& users = wizard().data().users;
    const std::string name = itemText(kName).left(kWizardNameChars).toStdString();
    const UserNameVerdict verdict = checkUserName(users, name);
    // No further user fits, so the typed secrets are wiped and the edits locked; a removal opens
    // them again.
    if (verdict == UserNameVerdict::ListFull) {
        for (const int id : {kName, kPassword, kConfirm})
            wipeText(id);
        enableEdits(false);
        return;
    }
    // The edit keeps other characters out; a name that got past it anyway never reaches the service.
    if (verdict == UserNameVerdict::NotPrintable || verdict == UserNameVerdict::Empty ||
        verdict == UserNameVerdict::TooLong) {
        ui::PromptService::messageBox(this, sdeText(201), productName(), ui::MB_OK | ui::MB_ICONERROR);
        enableItem(kAdd, true);
        return;
    }
    if (verdict == UserNameVerdict::Reserved) {
        ui::PromptService::messageBox(this, sdeText(291), productName(), ui::MB_OK | ui::MB_ICONERROR);
        return;
    }
    // The whole password is kept: the pre-boot prompt later takes what was typed here.
    SecureBuffer password = utf8Secret(itemText(kPassword).left(kWizardPasswordChars));
    if (const std::optional<std::u16string> hint =
            policyShortfall(wizard().users(), m_policyTarget, m_policyFlags, m_policyStrength, password)) {
        commonui::ShowErrorBalloon(item(kPassword), ui::qs(*hint));
        return;
    }
    // The edits keep their text here, so that only the name has to be changed before Add is
    // pressed again.
    if (verdict == UserNameVerdict::Taken) {
        ui::PromptService::messageBox(this, sdeText(167), productName(), ui::MB_OK | ui::MB_ICONERROR);
        enableItem(kAdd, true);
        return;
    }
    // The password is moved into the list, so `password` must not be used below this line.
    users.push_back({name, std::move(password)});
    fillList();
    for (const int id : {kName, kPassword, kConfirm})
        wipeText(id);
    setFocusTo(kName);
    if (users.size() >= kWizardUserLimit)
        enableEdits(false);
    requestButtons(ui::PSWIZB_BACK | ui::PSWIZB_NEXT);
}

// Removes the selected user by its stored index. Taking out the row shown as 2 erases index 1, and
// the refill then numbers the former row 3 as 2.
void CUserSetupPage::onRemove()
{
    enableItem(kRemove, false);
    auto* list = control<QTreeWidget>(kList);
    const QList<QTreeWidgetItem*> selected = list->selectedItems();
    std::vector<WizardUser>& users = wizard().data().users;
    if (selected.isEmpty()) {
        enableItem(kRemove, true);
        return;
    }
    const int position = selected.front()->data(0, Qt::UserRole).toInt();
    // A stored index outside the vector erases nothing; the refill then brings the rows back in
    // line with the data.
    if (position >= 0 && static_cast<std::size_t>(position) < users.size())
        users.erase(users.begin() + position);
    fillList();
    if (users.empty())
        requestButtons(ui::PSWIZB_BACK);
    enableEdits(true);
}

// The Show Passwords box governs both password edits and the password column, so the list is
// refilled along with them.
void CUserSetupPage::OnCommand(int id, Notification code)
{
    if ((id == kPassword || id == kConfirm) && code == Notification::Changed) {
        updateAdd();
        return;
    }
    if (id == kAdd && code == Notification::Clicked) {
        onAdd();
        return;
    }
    if (id == kRemove && code == Notification::Clicked) {
        onRemove();
        return;
    }
    if (id == kShowPasswords && code == Notification::Clicked) {
        setPasswordHidden(kPassword, !isChecked(kShowPasswords));
        setPasswordHidden(kConfirm, !isChecked(kShowPasswords));
        fillList();
        return;
    }
    CWizardPage::OnCommand(id, code);
}

// The rows can hold passwords in clear, so they are cleared along with the edits. The collected
// users stay in the wizard's data.
void CUserSetupPage::OnDestroy()
{
    if (m_keyboard != nullptr)
        m_keyboard->stop();
    for (const int id : {kName, kPassword, kConfirm})
        wipeText(id);
    control<QTreeWidget>(kList)->clear();
}

} // namespace zxp::sde
