/*
 * Lets an administrator list, add and remove pre-boot users and change the administrator's
 * password. CUserMgnt is the main window: it reads the user list from the service, remembers the
 * administrator's name found there and passes it to the dialogs and calls that need it.
 * CNewUserDlg calls the service itself and closes with OK only once the user exists, whereas
 * CAdminPasswordPopup only collects a password for its caller to use. Service calls return 0 on
 * success; a failure is shown to the user and leaves the window open. After a successful add or
 * remove, the list is read again instead of being patched.
 */
#include "disk/standalone/ui/UserDialogs.h"

#include <QHeaderView>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <unistd.h>

#include "disk/dialogs/ErrorBalloon.h"
#include "disk/dialogs/PreBootKeyboardCheck.h"
#include "disk/dialogs/SevenBitEdit.h"
#include "frontend-api/ZxpFEApi.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/WindowHandle.h"
#include "ui/resources/GraphicsAssets.h"

namespace zxp::sde {

namespace {

using ui::Control;
using ui::ControlKind;
using ui::DialogTemplate;
using ui::Notification;
namespace Flag = ui::ControlFlag;

constexpr std::uint32_t kToolIcon = 133; // the tool's own icon in the asset bundle
// Applied twice, in the template and again on the edit that replaces the template's control, so
// both follow this one constant.
constexpr int kPreBootNameLimit = 20;
constexpr int kPasswordLimit = 127;
// Base of the range Windows sets aside for an application's own messages; the list refresh uses
// the first number above it, 0x8001.
constexpr std::uint32_t kWmApp = 0x8000;

// Passes the length explicitly, so the conversion does not depend on a terminating zero.
QString q(const std::string& utf8)
{
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

constexpr Control kPopupControls[] = {
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Administrator:", .rect = {7, 9, 60, 8}},
    {.id = CAdminPasswordPopup::kName, .kind = ControlKind::Edit, .rect = {70, 7, 120, 12}, .flags = Flag::ReadOnly},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"&Password:", .rect = {7, 27, 60, 8}},
    {.id = CAdminPasswordPopup::kPassword,
     .kind = ControlKind::PasswordEdit,
     .rect = {70, 25, 120, 12},
     .limit = kPasswordLimit},
    {.id = ui::IDOK,
     .kind = ControlKind::DefaultButton,
     .text = u"OK",
     .rect = {86, 46, 50, 14},
     .flags = Flag::Disabled},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {140, 46, 50, 14}},
};
constexpr DialogTemplate kPopupTemplate{
    .id = 137, .caption = u"Enter Admin Password", .size = {197, 67}, .controls = kPopupControls};

constexpr Control kNewUserControls[] = {
    {.id = CNewUserDlg::kPicture, .kind = ControlKind::Picture, .rect = {0, 0, 80, 149}},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"&Username:", .rect = {95, 9, 80, 8}},
    {.id = CNewUserDlg::kUserName, .kind = ControlKind::Edit, .rect = {178, 7, 120, 12}, .limit = kPreBootNameLimit},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"&Password:", .rect = {95, 27, 80, 8}},
    {.id = CNewUserDlg::kPassword,
     .kind = ControlKind::PasswordEdit,
     .rect = {178, 25, 120, 12},
     .limit = kPasswordLimit},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"&Confirm password:", .rect = {95, 45, 80, 8}},
    {.id = CNewUserDlg::kConfirm,
     .kind = ControlKind::PasswordEdit,
     .rect = {178, 43, 120, 12},
     .limit = kPasswordLimit},
    {.id = CNewUserDlg::kShowPassword,
     .kind = ControlKind::CheckBox,
     .text = u"&Show Password",
     .rect = {178, 59, 120, 10}},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Administrator:", .rect = {95, 77, 80, 8}},
    {.id = CNewUserDlg::kAdminName, .kind = ControlKind::Edit, .rect = {178, 75, 120, 12}, .flags = Flag::ReadOnly},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"A&dmin password:", .rect = {95, 95, 80, 8}},
    {.id = CNewUserDlg::kAdminPassword,
     .kind = ControlKind::PasswordEdit,
     .rect = {178, 93, 120, 12},
     .limit = kPasswordLimit},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Keyboard:", .rect = {95, 112, 80, 8}},
    {.id = CNewUserDlg::kKeyboardName, .kind = ControlKind::Static, .rect = {178, 112, 120, 8}},
    {.id = ui::IDOK,
     .kind = ControlKind::DefaultButton,
     .text = u"OK",
     .rect = {194, 128, 50, 14},
     .flags = Flag::Disabled},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {248, 128, 50, 14}},
};
constexpr DialogTemplate kNewUserTemplate{
    .id = 139, .caption = u"Add User", .size = {305, 149}, .controls = kNewUserControls};

// The two notes are placed at the same spot, 95,178, so at most one of them may be visible.
// OnInitDialog does the switching; the flags here only set the starting state.
constexpr Control kUserMgntControls[] = {
    {.id = CUserMgnt::kPicture, .kind = ControlKind::Picture, .rect = {0, 0, 80, 219}},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Workstation ID:", .rect = {95, 7, 70, 8}},
    {.id = CUserMgnt::kWorkstationId, .kind = ControlKind::Static, .rect = {168, 7, 200, 8}},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Workstation name:", .rect = {95, 18, 70, 8}},
    {.id = CUserMgnt::kWorkstationName, .kind = ControlKind::Static, .rect = {168, 18, 200, 8}},
    {.id = CUserMgnt::kList, .kind = ControlKind::ListView, .rect = {95, 32, 276, 110}},
    {.id = CUserMgnt::kStatus, .kind = ControlKind::Static, .rect = {95, 146, 276, 8}},
    {.id = CUserMgnt::kAdd, .kind = ControlKind::Button, .text = u"&Add", .rect = {95, 160, 60, 14}},
    {.id = CUserMgnt::kRemove,
     .kind = ControlKind::Button,
     .text = u"&Remove",
     .rect = {159, 160, 60, 14},
     .flags = Flag::Disabled},
    {.id = CUserMgnt::kChangeAdmin,
     .kind = ControlKind::Button,
     .text = u"Change Admin &Password",
     .rect = {223, 160, 100, 14},
     .flags = Flag::Hidden | Flag::Disabled},
    {.id = CUserMgnt::kChangeAdminNote,
     .kind = ControlKind::Static,
     .text = u"The Admin password can only be changed after starting the PC with the Admin pre-boot details.",
     .rect = {95, 178, 276, 16},
     .flags = Flag::WordWrap},
    {.id = CUserMgnt::kManagedNote,
     .kind = ControlKind::Static,
     .text = u"This is a managed client, you can not change the Admin password from here, please use your Enterprise "
             u"Server instead.",
     .rect = {95, 178, 222, 16},
     .flags = Flag::WordWrap | Flag::Hidden},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Close", .rect = {321, 198, 50, 14}},
};
constexpr DialogTemplate kUserMgntTemplate{
    .id = 138, .caption = u"User Management", .size = {378, 219}, .controls = kUserMgntControls};

// The tool's side picture down the dialog's left edge.
void showSidePicture(ui::Dialog& dialog, int id)
{
    dialog.setCoverBitmap(id, ui::res::GraphicsAssets::instance().bitmap(170), Qt::AlignTop | Qt::AlignLeft);
}

// The tool's own icon in the title bar of its user dialogs, big and small.
void showToolIcon(ui::Dialog& dialog)
{
    dialog.setWindowIcon(ui::res::GraphicsAssets::instance().icon(kToolIcon, ui::res::AssetLibrary::DiskTool));
}

} // namespace

// Puts the caller's sentence in front of the error's own description, while reportFailureInContext
// passes its text as the action that was being attempted. Use this one for full sentences such as
// "User 'x' could not be removed."
void reportFailure(QWidget* owner, const QString& text, std::uint32_t result)
{
    // Needs a named variable: the API receives a bare pointer, which must stay valid for the whole
    // call.
    const std::u16string leading = text.toStdU16String();
    (void)ZxpFEApi_ZxpErr_DisplayErrorMsg(ui::toHandle(owner), result, leading.c_str());
}

void reportFailureInContext(QWidget* owner, const QString& context, std::uint32_t result)
{
    const std::u16string text = context.toStdU16String();
    (void)ZxpFEApi_ZxpErr_DisplayErrorMsgCtx(ui::toHandle(owner), result, text.c_str());
}

// ---- CAdminPasswordPopup ----

CAdminPasswordPopup::CAdminPasswordPopup(const std::string& adminName, QWidget* owner)
    : ui::Dialog(kPopupTemplate, owner), m_adminName(adminName)
{}

// OK starts disabled because the field is empty. The focus is placed by hand and false is
// returned, the Windows convention for telling the dialog not to choose a focus of its own.
bool CAdminPasswordPopup::OnInitDialog()
{
    setItemText(kName, q(m_adminName));
    setLimit(kPassword, kPasswordLimit);
    enableItem(ui::IDOK, false);
    setFocusTo(kPassword);
    return false;
}

void CAdminPasswordPopup::OnCommand(int id, Notification code)
{
    if (id == kPassword && code == Notification::Changed) {
        enableItem(ui::IDOK, !itemText(kPassword).isEmpty());
        return;
    }
    Dialog::OnCommand(id, code);
}

// The password has to leave the field before the dialog ends, because OnDestroy wipes the field.
// The caller reads the member after DoModal has returned IDOK.
void CAdminPasswordPopup::OnOK()
{
    password = takeSecretText(kPassword);
    EndDialog(ui::IDOK);
}

// Also covers Cancel, where OnOK never took the text out.
void CAdminPasswordPopup::OnDestroy()
{
    wipeText(kPassword);
}

// ---- CNewUserDlg ----

CNewUserDlg::CNewUserDlg(SdeCalls& calls, const std::string& adminName, QWidget* owner, std::function<bool()> isActive)
    : ui::Dialog(kNewUserTemplate, owner), m_calls(calls), m_adminName(adminName), m_isActive(std::move(isActive))
{}

// Defined here, where PreBootKeyboardCheck is a complete type, as a unique_ptr needs that to
// delete its object.
CNewUserDlg::~CNewUserDlg() = default;

bool CNewUserDlg::OnInitDialog()
{
    showToolIcon(*this);
    showSidePicture(*this, kPicture);
    setItemText(kAdminName, q(m_adminName));
    // Names the pre-boot side can type: printable 7-bit characters only.
    m_nameEdit = new commonui::C7BitEdit;
    // From here on the name is read through m_nameEdit, not through the template's control.
    replaceControl(kUserName, m_nameEdit);
    // The replacement is a new widget, so the template's limit of 20 has to be set again.
    m_nameEdit->setMaxLength(kPreBootNameLimit);
    // OnCommand watches only the three password fields, so the name needs its own connection to
    // keep OK up to date.
    QObject::connect(m_nameEdit, &QLineEdit::textChanged, m_nameEdit, [this] { updateOk(); });
    enableItem(ui::IDOK, false);
    commonui::KeyboardCheckOptions keyboard;
    keyboard.fields = {kUserName, kPassword, kConfirm, kAdminPassword};
    keyboard.lockedToo = {kShowPassword};
    keyboard.layoutName = kKeyboardName;
    keyboard.caption = productName();
    keyboard.notSupported = sdeText(284);
    keyboard.setToDefault = sdeText(286);
    keyboard.setToUs = sdeText(289);
    keyboard.chooseAnother = sdeText(288);
    keyboard.isActive = m_isActive;
    // Read once per dialog; OnOK checks each attempt against these same values.
    m_calls.passphrasePolicy(m_policyTarget, m_policyFlags, m_policyStrength);
    m_keyboard = std::make_unique<commonui::PreBootKeyboardCheck>(*this, std::move(keyboard));
    return true;
}

// The null test covers a timer that fires before OnInitDialog has created the checker.
void CNewUserDlg::OnTimer(int id)
{
    if (m_keyboard != nullptr)
        m_keyboard->onTimer(id);
}

void CNewUserDlg::updateOk()
{
    const bool filled = m_nameEdit != nullptr && !m_nameEdit->text().isEmpty() && !itemText(kPassword).isEmpty() &&
                        !itemText(kConfirm).isEmpty() && !itemText(kAdminPassword).isEmpty();
    // The two new passwords must be equal as well as filled in: "abc" with "abd" leaves OK
    // disabled. The administrator's password is only checked for being present, since the service
    // is the one to judge it.
    enableItem(ui::IDOK, filled && itemText(kPassword) == itemText(kConfirm));
}

void CNewUserDlg::OnCommand(int id, Notification code)
{
    if ((id == kPassword || id == kConfirm || id == kAdminPassword) && code == Notification::Changed) {
        updateOk();
        return;
    }
    if (id == kShowPassword && code == Notification::Clicked) {
        // One check box governs both new-password fields; the administrator's password stays
        // hidden whatever its state.
        setPasswordHidden(kPassword, !isChecked(kShowPassword));
        setPasswordHidden(kConfirm, !isChecked(kShowPassword));
        return;
    }
    Dialog::OnCommand(id, code);
}

void CNewUserDlg::OnOK()
{
    // The pre-boot side compares names as typed there, in lower case, and takes printable ASCII only.
    const QString typed = m_nameEdit->text().toLower();
    // Tested before any password is taken out, so a rejected name leaves the password fields as
    // they were.
    if (!commonui::isPrintable7Bit(typed)) {
        ui::PromptService::messageBox(this, sdeText(201), productName(), ui::MB_OK | ui::MB_ICONERROR);
        return;
    }
    // The name is plain ASCII by now, so its UTF-8 form has one byte per character.
    const std::string name = typed.toStdString();
    SecureBuffer password = takeSecretText(kPassword);
    wipeText(kConfirm);
    if (const std::optional<std::u16string> hint =
            policyShortfall(m_calls, m_policyTarget, m_policyFlags, m_policyStrength, password)) {
        // The password is not kept for a second try: it is typed again, with the hint beside it.
        commonui::ShowErrorBalloon(item(kPassword), ui::qs(*hint));
        setFocusTo(kPassword);
        updateOk();
        return;
    }
    // Taken only after the policy check has passed, so a weak new password does not cost the user
    // the administrator's password too.
    SecureBuffer adminPassword = takeSecretText(kAdminPassword);
    const std::uint32_t result = m_calls.addUser(name, password, m_adminName, adminPassword);
    // The dialog stays open with the name still in place, but the passwords have been taken, so
    // updateOk sets OK by what the fields hold now.
    if (result != 0) {
        reportFailure(this, sdeText(223).arg(q(name)), result);
        updateOk();
        return;
    }
    ui::PromptService::messageBox(this, sdeText(253).arg(q(name)), productName(), ui::MB_OK | ui::MB_ICONINFORMATION);
    // OnDestroy calls finish as well, so finish must tolerate being called twice.
    if (m_keyboard != nullptr)
        m_keyboard->finish();
    EndDialog(ui::IDOK);
}

void CNewUserDlg::OnDestroy()
{
    if (m_keyboard != nullptr)
        m_keyboard->finish();
    for (const int id : {kPassword, kConfirm, kAdminPassword})
        wipeText(id);
}

// ---- CUserMgnt ----

CUserMgnt::CUserMgnt(SdeCalls& calls, QWidget* owner, RecordOutput output, bool managed)
    : ui::Dialog(kUserMgntTemplate, owner), m_calls(calls), m_output(std::move(output)), m_managed(managed)
{
    // Lets the list be refreshed by message 0x8001 as well as by a direct call; OnInitDialog does
    // its first fill this way.
    onMessage(kWmApp + 1, [this](ui::WPARAM, ui::LPARAM) {
        FillUserList();
        return 0;
    });
}

bool CUserMgnt::OnInitDialog()
{
    showToolIcon(*this);
    showSidePicture(*this, kPicture);
    auto* list = control<QTreeWidget>(kList);
    list->setHeaderLabels({sdeText(168), sdeText(164), sdeText(203)});
    list->setRootIsDecorated(false);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    const int width = list->viewport()->width();
    // Column 0 gets a tenth and column 1 a third of the visible width: at 400 pixels that is 40
    // and 132, with the rest left for the type.
    list->setColumnWidth(0, width / 10);
    list->setColumnWidth(1, width * 33 / 100);
    QObject::connect(list, &QTreeWidget::itemSelectionChanged, list, [this, list] {
        const QList<QTreeWidgetItem*> selected = list->selectedItems();
        // The top row can never be removed, so Remove needs a selected row with index 1 or higher.
        // OnRemoveUser repeats the same rule.
        enableItem(kRemove, !selected.isEmpty() && list->indexOfTopLevelItem(selected.front()) > 0);
    });

    // Starts from the refusing state, with the button hidden and the note shown, so a failed
    // hookInfo call leaves the password change unavailable.
    showItem(kChangeAdmin, false);
    enableItem(kChangeAdmin, false);
    showItem(kChangeAdminNote, true);
    std::array<std::uint8_t, 90> hook{};
    if (m_managed) {
        // The enterprise server owns this machine's administrator password.
        showItem(kChangeAdminNote, false);
        showItem(kManagedNote, true);
    } else if (m_calls.hookInfo(hook) == 0 && (hook[0] & 0x02) != 0) {
        // Reached only on an unmanaged machine, when the login record could be read and bit 0x02
        // of its first byte is set.
        showItem(kChangeAdmin, true);
        enableItem(kChangeAdmin, true);
        showItem(kChangeAdminNote, false);
    }
    std::array<std::uint8_t, 16> guid{};
    if (m_calls.workstationId(guid) == 0)
        setItemText(kWorkstationId, QString::fromStdString(workstationIdText(guid)));
    // Zero-filled, with one byte less offered to gethostname, so the text is terminated even if
    // the name is cut short.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0)
        setItemText(kWorkstationName, QString::fromUtf8(host));
    sendMessage(kWmApp + 1);
    return true;
}

// Rebuilds the rows, status line and buttons from a fresh read. The limit must be known first,
// since it decides how large a buffer the service is given; if it cannot be read, the default
// limit stands in.
void CUserMgnt::FillUserList()
{
    auto* list = control<QTreeWidget>(kList);
    list->clear();
    if (m_calls.userLimit(m_limit) != 0)
        m_limit = kDefaultUserLimit;
    std::vector<std::uint8_t> buffer(userListBufferSize(m_limit), 0);
    const std::uint32_t result = m_calls.userList(buffer);
    if (result != 0) {
        // Nothing was read: the status is that of no users shown, and Add stays offered.
        m_view = readUserList({}, m_limit);
        reportFailureInContext(this, sdeText(214), result);
    } else {
        m_view = readUserList(buffer, m_limit);
    }
    std::fill(buffer.begin(), buffer.end(), 0);
    // A view without an administrator's name, as after a failed read, keeps the name from before,
    // because adding, removing and changing the password all depend on it.
    if (!m_view.adminName.empty())
        m_adminName = m_view.adminName;
    for (const UserRow& row : m_view.rows) {
        QString kind;
        // The order matters: the administrator flag wins over the kind, and a row without a name
        // is an empty slot with no type. Kind 0 splits into managed (206) and normal (205), and
        // kinds 2 to 4 map to 207 to 209. Any other kind, such as 1 or 5, is shown by number
        // through text 210.
        if (row.administrator)
            kind = sdeText(204);
        else if (row.name.empty())
            kind.clear();
        else if (row.kind == 0)
            kind = sdeText(row.managed ? 206 : 205);
        else if (row.kind >= 2 && row.kind <= 4)
            kind = sdeText(205 + static_cast<int>(row.kind));
        else
            kind = sdeText(210).arg(row.kind);
        auto* item = new QTreeWidgetItem({QString::number(row.number), q(row.name), kind});
        // Hidden mark that OnRemoveUser reads back to decide whether to ask for the extra
        // confirmation.
        item->setData(0, Qt::UserRole, row.managed ? 1 : 0);
        list->addTopLevelItem(item);
    }
    if (m_view.remaining == 0) {
        setItemText(kStatus, sdeText(211).arg(m_view.shownLimit));
        enableItem(kAdd, false);
    } else {
        // One slot left has its own singular text with only the total in it. Otherwise the first
        // arg fills %1 with the slots left and the second fills %2 with the total: 3 and 10 give
        // "3 user slots remain of 10 total".
        setItemText(kStatus, m_view.remaining == 1 ? sdeText(212).arg(m_view.shownLimit)
                                                   : sdeText(213).arg(m_view.remaining).arg(m_view.shownLimit));
        enableItem(kAdd, true);
    }
    // The rows are new and none is selected yet; selecting one enables the button again.
    enableItem(kRemove, false);
}

void CUserMgnt::OnCommand(int id, Notification code)
{
    if (code == Notification::Clicked && id == kRemove) {
        OnRemoveUser();
        return;
    }
    if (code == Notification::Clicked && id == kAdd) {
        OnAddUser();
        return;
    }
    if (code == Notification::Clicked && id == kChangeAdmin) {
        OnChangeAdminPassword();
        return;
    }
    Dialog::OnCommand(id, code);
}

void CUserMgnt::OnAddUser()
{
    // Add is off while the dialog is open. After OK, FillUserList decides its state from the slots
    // left; after Cancel nothing has changed, so it is simply switched back on.
    enableItem(kAdd, false);
    CNewUserDlg add(m_calls, m_adminName, this);
    if (add.DoModal() == ui::IDOK)
        FillUserList();
    else
        enableItem(kAdd, true);
}

void CUserMgnt::OnChangeAdminPassword()
{
    CChangeAdminPwd change(m_calls, m_output, this);
    // OK here only means that both passwords were entered. The change itself happens in the
    // service call below, which reads them from the dialog object while it is still in scope.
    if (change.DoModal() != ui::IDOK)
        return;
    const std::uint32_t result = m_calls.changePassword(m_adminName, change.currentPassword, change.newPassword);
    if (result != 0) {
        reportFailure(this, sdeText(251), result);
        return;
    }
    ui::PromptService::messageBox(this, sdeText(248), productName(), ui::MB_OK | ui::MB_ICONINFORMATION);
}

void CUserMgnt::OnRemoveUser()
{
    auto* list = control<QTreeWidget>(kList);
    QTreeWidgetItem* item = list->currentItem();
    // Covers no current row, the top row (index 0) and an item that is not top-level (index -1).
    if (item == nullptr || list->indexOfTopLevelItem(item) <= 0)
        return;
    const QString name = item->text(1);
    // Only managed users bring up this question, and any answer but Yes stops before a password is
    // asked for.
    if (item->data(0, Qt::UserRole).toInt() == 1 &&
        ui::PromptService::messageBox(this, sdeText(226).arg(name), productName(), ui::MB_YESNO | ui::MB_ICONWARNING) !=
            ui::IDYES)
        return;
    CAdminPasswordPopup popup(m_adminName, this);
    if (popup.DoModal() != ui::IDOK)
        return;
    // The name comes from the row's text column, so what is shown there must remain the exact name
    // the service knows.
    const std::uint32_t result = m_calls.removeUser(name.toStdString(), m_adminName, popup.password);
    if (result != 0) {
        reportFailure(this, sdeText(230).arg(name), result);
        return;
    }
    ui::PromptService::messageBox(this, sdeText(229).arg(name), productName(), ui::MB_OK | ui::MB_ICONINFORMATION);
    enableItem(kRemove, false);
    FillUserList();
}

} // namespace zxp::sde
