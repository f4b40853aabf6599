/*
 * Ties the pre-boot user who logged in to the domain account of the current process. runSsoSetup
 * makes the start-up checks in a fixed order, finds the pre-boot user's list entry through the
 * index in the hook record, and opens the dialog with that name and the domain account. In the
 * dialog, OK depends on two things: `m_validated`, which validate() sets after the domain password
 * has been accepted, and text in the pre-boot password field. OnOK then hashes both passwords and
 * sends the digests with the account record through SsoSetupCalls.
 */
#include "disk/sso/setup/SsoSetup.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "disk/dialogs/PreBootKeyboardCheck.h"
#include "formats/disk/Hash.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/GraphicsAssets.h"
#include "ui/resources/Satellite.h"

namespace zxp::sso {

namespace {

using ui::Control;
using ui::ControlKind;
using ui::DialogTemplate;
using ui::Notification;
namespace Flag = ui::ControlFlag;

// Applied twice to both password fields, in the control table and again in OnInitDialog, so both
// uses have to stay on this constant.
constexpr int kPasswordLimit = 127;
constexpr std::uint32_t kUserListTag = 0x4645554C;
// The list's head holds the tag at byte 0 and the entry count at byte 8; the entries start right
// after it.
constexpr std::size_t kUserListHead = 12;
// Within an entry loggedInUser reads a u32 at 0, the name at 4, the authentication type at 32 and
// the user index at 53.
constexpr std::size_t kUserEntrySize = 58;
// Serves both as the limit when the service gives none and as the ceiling for the one it gives.
constexpr std::uint32_t kDefaultLimit = 254;
// The two flags are bits of byte 0 of the hook record; the user index is a separate byte at
// kHookUserIndex.
constexpr std::uint8_t kHookRecovery = 0x01;
constexpr std::uint8_t kHookAdministrator = 0x02;
constexpr std::size_t kHookUserIndex = 16;

// The numbers are what ssoText() looks up, so text and number must stay paired. The placeholders
// matter as well: 138 is filled with the user name, 144 with the error number and its text.
constexpr ui::res::BuiltinString kStrings[] = {
    {130, u"Failed to read driver startup hook info"},
    {131, u"You are not logged in to Zentrox+.\n\nPerforming Full Disk Encryption management operations requires "
          u"Zentrox+ to be logged in before you can proceed."},
    {132, u"Failed to identify user, some Zentrox+ functionality may not be available."},
    {133, u"You can not set the Admin user up for Single Sign On."},
    {134, u"You can not set up Single Sign On whilst the FDE user is in recovery mode. Please restart the workstation "
          u"and log in using the normal password."},
    {135, u"Cannot get logged in user info"},
    {138, u"The FDE user '%1' is now configured to automatically log in to the desktop using the current user"},
    {139, u"Failed to configure user for Single Sign On."},
    {140, u"Your Network domain and username are too long and can not be used for Zentrox+ FDE Single Sign On."},
    {144, u"Validation failed with error %1\n%2"},
    {145, u"System Error"},
    {146, u"This computer is not joined to a Domain.\n\nZentrox+ Single Sign On requires that the computer be a member "
          u"of a Domain to perform some of its functions.\n\nAs a result, you can not use Single Sign On on this "
          u"computer."},
    {147, u"Validated"},
    {148, u"Your Domain password has been successfully validated."},
    {149, u"You are currently set up as a Single Sign On user.\nIf you are experiencing problems with automatically "
          u"logging in to the desktop, you can resync with this tool.\n\nWould you like to resync your FDE and Network "
          u"credentials?"},
    {150, u"Not Supported"},
    {153, u"Your current desktop keyboard layout is not installed for Pre-boot Authentication.\n\nYour keyboard input "
          u"will be "
          u"set to %1, the current FDE default."},
    {154, u"Your current desktop keyboard layout is not installed for Pre-boot Authentication.\n\nYour keyboard input "
          u"will be "
          u"set to US."},
    {155,
     u"The desktop keyboard layout you have selected is not installed for Pre-boot Authentication.\n\nPlease choose a "
     u"different desktop keyboard layout to continue."},
    {57344, u"Zentrox+"},
};

const ui::res::ResourceModule& resources()
{
    static const ui::res::ResourceModule module("fdesso", kStrings);
    return module;
}

// Validate and OK start disabled because both password fields start empty; OnCommand and
// updateOk() enable them later. The identifiers are the dialog's constants, through which the
// handlers reach the controls.
constexpr Control kControls[] = {
    {.id = SsoSetupDialog::kPicture, .kind = ControlKind::Picture, .rect = {0, 0, 80, 181}},
    {.id = ui::IDC_STATIC,
     .kind = ControlKind::GroupBox,
     .text = u"Current Full-Disk Encryption Pre-Boot account details",
     .rect = {95, 7, 266, 62}},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Username:", .rect = {103, 21, 70, 8}},
    {.id = SsoSetupDialog::kPreBootUser,
     .kind = ControlKind::Edit,
     .rect = {178, 19, 170, 12},
     .flags = Flag::ReadOnly},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"&Password:", .rect = {103, 37, 70, 8}},
    {.id = SsoSetupDialog::kPreBootPassword,
     .kind = ControlKind::PasswordEdit,
     .rect = {178, 35, 170, 12},
     .limit = kPasswordLimit},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Keyboard:", .rect = {103, 53, 70, 8}},
    {.id = SsoSetupDialog::kKeyboardName, .kind = ControlKind::Static, .rect = {178, 53, 170, 8}},
    {.id = ui::IDC_STATIC,
     .kind = ControlKind::GroupBox,
     .text = u"Current directory domain account details",
     .rect = {95, 75, 266, 78}},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Domain:", .rect = {103, 89, 70, 8}},
    {.id = SsoSetupDialog::kDomain, .kind = ControlKind::Edit, .rect = {178, 87, 170, 12}, .flags = Flag::ReadOnly},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Username:", .rect = {103, 105, 70, 8}},
    {.id = SsoSetupDialog::kUser, .kind = ControlKind::Edit, .rect = {178, 103, 170, 12}, .flags = Flag::ReadOnly},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Pass&word:", .rect = {103, 121, 70, 8}},
    {.id = SsoSetupDialog::kDomainPassword,
     .kind = ControlKind::PasswordEdit,
     .rect = {178, 119, 170, 12},
     .limit = kPasswordLimit},
    {.id = SsoSetupDialog::kValidate,
     .kind = ControlKind::Button,
     .text = u"&Validate",
     .rect = {298, 135, 50, 14},
     .flags = Flag::Disabled},
    {.id = ui::IDOK,
     .kind = ControlKind::DefaultButton,
     .text = u"OK",
     .rect = {257, 160, 50, 14},
     .flags = Flag::Disabled},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {311, 160, 50, 14}},
};
constexpr DialogTemplate kTemplate{
    .id = 132, .caption = u"Configure Single Sign On", .size = {368, 181}, .controls = kControls};

QString caption()
{
    return ssoText(57344);
}

int message(QWidget* owner, int id, unsigned flags)
{
    return ui::PromptService::messageBox(owner, ssoText(id), caption(), flags);
}

// Gives the same digest as credentialDigest, but starts from bytes that are already UTF-8. The
// result is a plain array that does not wipe itself, so the caller has to do it, as OnOK does.
std::array<std::uint8_t, 20> digestOf(const SecureBuffer& utf8)
{
    std::array<std::uint8_t, 20> d{};
    disk::Sha1Hash sha;
    sha.CalculateDigest(d.data(), utf8.data(), utf8.size());
    return d;
}

struct PreBootEntry
{
    std::string name;
    std::uint32_t authType = 0;
};

// The entry of the pre-boot user who logged in, read no further than the list's count, the user
// limit and the buffer allow; the name stops at its 20 bytes.
std::optional<PreBootEntry> loggedInUser(SsoSetupCalls& calls, std::uint8_t index)
{
    const std::uint32_t limit = std::min<std::uint32_t>(calls.userLimit().value_or(kDefaultLimit), kDefaultLimit);
    // With a limit of 16 this is 58 * 16 + 13 = 941 bytes, room for the 12-byte head, 16 entries
    // and one byte more.
    std::vector<std::uint8_t> list(kUserEntrySize * std::size_t{limit} + 13, 0);
    if (!calls.userList(list) || loadLe32(list.data()) != kUserListTag)
        return std::nullopt;
    // The count comes from the data itself, so it is capped by the limit and by what the buffer
    // holds after the call, which may have resized it. For 941 bytes the last bound is 929 / 58 =
    // 16.
    const std::size_t count =
        std::min<std::size_t>({loadLe32(list.data() + 8), limit, (list.size() - kUserListHead) / kUserEntrySize});
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = list.data() + kUserListHead + i * kUserEntrySize;
        // An entry whose first word is 0 is passed over even if its index matches; the first
        // remaining match wins.
        if (loadLe32(e) == 0 || e[53] != index)
            continue;
        const char* name = reinterpret_cast<const char*>(e + 4);
        // A name that fills all 20 bytes has no terminator, so the length is bounded here instead
        // of relying on one.
        return PreBootEntry{std::string(name, ::strnlen(name, 20)), loadLe32(e + 32)};
    }
    return std::nullopt;
}

} // namespace

QString ssoText(int id)
{
    return ui::qs(resources().string(static_cast<std::uint32_t>(id)));
}

SsoSetupDialog::SsoSetupDialog(SsoSetupCalls& calls, std::string preBootUser, DomainAccount account, QWidget* owner,
                               std::function<bool()> isActive)
    : ui::Dialog(kTemplate, owner), m_calls(calls), m_preBootUser(std::move(preBootUser)),
      m_account(std::move(account)), m_isActive(std::move(isActive))
{}

SsoSetupDialog::~SsoSetupDialog() = default;

// Fills the read-only account fields and sets up the keyboard check last, once the controls it is
// told about have their limits and texts. It is given both password fields and, to be locked with
// them, the Validate button.
bool SsoSetupDialog::OnInitDialog()
{
    setCoverBitmap(kPicture, ui::res::GraphicsAssets::instance().bitmap(170), Qt::AlignTop | Qt::AlignLeft);
    setLimit(kPreBootPassword, kPasswordLimit);
    setLimit(kDomainPassword, kPasswordLimit);
    setItemText(kPreBootUser, QString::fromStdString(m_preBootUser));
    setItemText(kUser, ui::qs(m_account.user));
    setItemText(kDomain, ui::qs(m_account.domain));
    commonui::KeyboardCheckOptions keyboard;
    keyboard.timerId = kKeyboardTimer;
    keyboard.fields = {kPreBootPassword, kDomainPassword};
    keyboard.lockedToo = {kValidate};
    keyboard.layoutName = kKeyboardName;
    keyboard.caption = caption();
    keyboard.notSupported = ssoText(150);
    keyboard.setToDefault = ssoText(153);
    keyboard.setToUs = ssoText(154);
    keyboard.chooseAnother = ssoText(155);
    keyboard.isActive = m_isActive;
    m_keyboard = std::make_unique<commonui::PreBootKeyboardCheck>(*this, std::move(keyboard));
    return true;
}

void SsoSetupDialog::OnTimer(int id)
{
    // The keyboard check exists only after OnInitDialog has created it, hence the null test here
    // and in the closing handlers.
    if (m_keyboard != nullptr)
        m_keyboard->onTimer(id);
}

void SsoSetupDialog::updateOk()
{
    // Off again whenever the pre-boot password is emptied: OK with an empty field would make the
    // empty password the proof.
    enableItem(ui::IDOK, m_validated && !itemText(kPreBootPassword).isEmpty());
}

void SsoSetupDialog::OnCommand(int id, Notification code)
{
    // Any change to the domain password cancels an earlier validation, so OK cannot send a
    // password that was not checked. The button's label and the field's enabled state are restored
    // too, because a successful validate() changes both.
    if (id == kDomainPassword && code == Notification::Changed) {
        m_validated = false;
        setItemText(kValidate, QStringLiteral("&Validate"));
        enableItem(kValidate, !itemText(kDomainPassword).isEmpty());
        enableItem(kDomainPassword, true);
        updateOk();
        return;
    }
    // The pre-boot password is not checked in this dialog, so editing it leaves the validation
    // standing and only decides whether OK is available.
    if (id == kPreBootPassword && code == Notification::Changed) {
        updateOk();
        return;
    }
    if (id == kValidate && code == Notification::Clicked) {
        validate();
        return;
    }
    Dialog::OnCommand(id, code);
}

// Checks the domain password through SsoSetupCalls and shows the outcome. Taking the text empties
// the field, so it is put back whatever the verdict is.
void SsoSetupDialog::validate()
{
    SecureBuffer password = takeSecretText(kDomainPassword);
    const feapi::PasswordVerdict verdict = m_calls.checkPassword(password);
    const bool valid = verdict.code == 0;
    // Put back: the field keeps what was validated (its change clears the validation).
    setItemText(kDomainPassword, QString::fromUtf8(reinterpret_cast<const char*>(password.data()),
                                                   static_cast<qsizetype>(password.size())));
    // This has to follow the restoring of the text: that change reaches OnCommand, which clears
    // `m_validated` and enables both controls again. Disabling the field afterwards keeps the
    // checked password in place until OnOK takes it.
    if (valid) {
        m_validated = true;
        enableItem(kValidate, false);
        setItemText(kValidate, ssoText(147));
        enableItem(kDomainPassword, false);
        message(this, 148, ui::MB_OK);
    } else {
        // The login system's own error number and text.
        ui::PromptService::messageBox(
            nullptr, ssoText(144).arg(QString::number(verdict.code), QString::fromStdString(verdict.text)),
            ssoText(145), ui::MB_OK);
    }
    // Needed after both outcomes, since OK also depends on the pre-boot field: a valid domain
    // password with that field empty still leaves OK disabled.
    updateOk();
}

// Sends the record and closes the dialog. It ends with IDOK on each path, including names that are
// too long and an error from the service, so that result does not mean the user was configured.
void SsoSetupDialog::OnOK()
{
    // The timer stops before the fields are emptied and a message box waits for the user, so the
    // keyboard check no longer fires in the meantime.
    KillTimer(kKeyboardTimer);
    SecureBuffer preBoot = takeSecretText(kPreBootPassword);
    SecureBuffer domain = takeSecretText(kDomainPassword);
    AuthParams record{};
    // Fails when the two names together exceed 121 characters; the service is then not called and
    // no digest is computed.
    if (!buildAuthParams(m_account.user, m_account.domain, record)) {
        message(this, 140, ui::MB_OK);
    } else {
        // The pre-boot password's digest is the proof for the service, the domain password's the
        // new credential; both have the same type, so swapping them would still compile.
        auto proof = digestOf(preBoot);
        auto windows = digestOf(domain);
        const std::uint32_t st = m_calls.setUserAuthParams(m_preBootUser, proof, windows, record);
        // Wiped right after the call, before a message box can keep this function waiting with the
        // digests in memory.
        secureWipe(proof.data(), proof.size());
        secureWipe(windows.data(), windows.size());
        if (st != 0)
            m_calls.showError(this, st, ssoText(139));
        else
            ui::PromptService::messageBox(this, ssoText(138).arg(QString::fromStdString(m_preBootUser)), caption(),
                                          ui::MB_OK | ui::MB_ICONINFORMATION);
    }
    if (m_keyboard != nullptr)
        m_keyboard->finish();
    EndDialog(ui::IDOK);
}

void SsoSetupDialog::OnCancel()
{
    if (m_keyboard != nullptr)
        m_keyboard->finish();
    EndDialog(ui::IDCANCEL);
}

// Clears the fields however the dialog ends. Cancel needs this most, because OnCancel leaves the
// typed passwords in place.
void SsoSetupDialog::OnDestroy()
{
    wipeText(kPreBootPassword);
    wipeText(kDomainPassword);
}

// Each check ends the run at its first failure with 0, and the later ones are then not asked. The
// membership is read once and used again at the end to form the domain account.
int runSsoSetup(SsoSetupCalls& calls, std::function<bool()> isActive)
{
    const DomainMembership membership = calls.membership();
    if (!membership.joined) {
        message(nullptr, 146, ui::MB_OK | ui::MB_ICONERROR);
        return 0;
    }
    if (!calls.loggedIn()) {
        message(nullptr, 131, ui::MB_OK | ui::MB_ICONERROR);
        return 0;
    }
    // The one failed check that ends the run without a message.
    if (!calls.serviceRunning())
        return 0;
    if (!calls.bindService()) {
        message(nullptr, 132, ui::MB_OK | ui::MB_ICONERROR);
        return 0;
    }
    std::array<std::uint8_t, 90> hook{};
    if (!calls.hookInfo(hook)) {
        message(nullptr, 130, ui::MB_OK | ui::MB_ICONERROR);
        return 0;
    }
    // The two needed bytes are copied out so that the whole hook record can be wiped before any
    // message box opens.
    const std::uint8_t index = hook[kHookUserIndex];
    const std::uint8_t flags = hook[0];
    secureWipe(hook.data(), hook.size());
    // The administrator's own login refuses first, then a recovery login (whose user index may
    // still read as the administrator's), then the administrator found by index.
    const int refusal = (flags & kHookAdministrator) != 0 ? 133
                        : (flags & kHookRecovery) != 0    ? 134
                        : index == 0                      ? 133
                                                          : 0;
    if (refusal != 0) {
        message(nullptr, refusal, ui::MB_OK | ui::MB_ICONERROR);
        return 0;
    }
    const auto user = loggedInUser(calls, index);
    if (!user) {
        message(nullptr, 135, ui::MB_OK | ui::MB_ICONERROR);
        return 0;
    }
    // A user who already has the single sign-on type is asked whether to resync, and anything but
    // Yes ends the run. Other types go straight to the dialog, since the question is asked only
    // when the first test holds.
    if (user->authType == kSsoAuthType && message(nullptr, 149, ui::MB_YESNO | ui::MB_ICONQUESTION) != ui::IDYES)
        return 0;
    SsoSetupDialog dialog(calls, user->name, domainAccountOf(calls.accountName(), membership), nullptr,
                          std::move(isActive));
    return dialog.DoModal();
}

} // namespace zxp::sso
