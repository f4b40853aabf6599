/*
 * Shows a proxy record in a modal sheet with one page, where settings can be changed on screen but
 * are not saved. The page copies the record into its members when it opens. After that, a click on
 * one of its three main check boxes reads the controls into the members, works out which fields
 * are usable and writes the members back. OK runs the same read with the port checked. The record
 * is held by const reference, so it must outlive the sheet.
 */
#include "enterprise/dialogs/SettingsSheet.h"

#include "enterprise/dialogs/EsResources.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

#include <QLineEdit>

namespace zxp::enterprise::dialogs {

using ui::Control;
using ui::ControlKind;
using namespace ui::ControlFlag;
using Page = CZXPLoySettings_Network_Page;

namespace {

// The labels carry ids of their own, because applyEnabling greys them together with their boxes.
constexpr Control kNetworkControls[] = {
    {.id = Page::UseSystemDefault,
     .kind = ControlKind::CheckBox,
     .text = u"Use system default settings",
     .rect = {7, 7, 239, 10}},
    {.id = Page::ProxyGroup, .kind = ControlKind::GroupBox, .text = u"Proxy Server", .rect = {7, 22, 239, 124}},
    {.id = Page::UseProxy, .kind = ControlKind::CheckBox, .text = u"Use a proxy server", .rect = {14, 36, 225, 10}},
    {.id = Page::AddressLabel, .kind = ControlKind::Static, .text = u"Address:", .rect = {24, 54, 44, 8}},
    {.id = Page::Address, .kind = ControlKind::Edit, .rect = {70, 52, 169, 13}},
    {.id = Page::PortLabel, .kind = ControlKind::Static, .text = u"Port:", .rect = {24, 72, 44, 8}},
    {.id = Page::Port, .kind = ControlKind::Edit, .rect = {70, 70, 50, 13}, .flags = Number},
    {.id = Page::RequiresAuthentication,
     .kind = ControlKind::CheckBox,
     .text = u"My proxy requires authentication",
     .rect = {14, 92, 225, 10}},
    {.id = Page::UserLabel, .kind = ControlKind::Static, .text = u"Username:", .rect = {24, 110, 44, 8}},
    {.id = Page::User, .kind = ControlKind::Edit, .rect = {70, 108, 169, 13}},
    {.id = Page::PasswordLabel, .kind = ControlKind::Static, .text = u"Password:", .rect = {24, 128, 44, 8}},
    {.id = Page::Password, .kind = ControlKind::PasswordEdit, .rect = {70, 126, 169, 13}},
};

// The page's caption (and tab text) is the resource's own; "%s" is the program's name.
constexpr ui::DialogTemplate kNetworkTemplate{
    .id = Page::kTemplateId, .caption = u"%s - Password", .size = {253, 153}, .controls = kNetworkControls};

constexpr ui::DialogTemplate kSheetTemplate{.id = 0, .caption = u"Zentrox+ Enterprise Deployment Client - Settings"};

// Works on a copy, because the templates are constexpr while the resource module is only known at
// run time.
template <typename Base> ui::DialogTemplate withModule(const Base& base)
{
    ui::DialogTemplate t = base;
    t.module = &esResources();
    return t;
}

const ui::DialogTemplate& networkTemplate()
{
    static const ui::DialogTemplate t = withModule(kNetworkTemplate);
    return t;
}

const ui::DialogTemplate& sheetTemplate()
{
    static const ui::DialogTemplate t = withModule(kSheetTemplate);
    return t;
}

constexpr int kPortMax = 65535;

} // namespace

// Eight bullets whatever the stored length, so the row does not show how long the password is.
const QString CZXPLoySettings_Network_Page::kStoredPasswordMark = QString(8, QChar(0x25CF));

CZXPLoySettings_Network_Page::CZXPLoySettings_Network_Page(const ClientProxySettings& proxy)
    : PropertyPage(networkTemplate()), m_proxy(proxy)
{
    // The resource's caption leaves the program's name to be filled in, as the password dialog's
    // does; the sheet takes the page's title for its tab when the page is added.
    setWindowTitle(windowTitle().replace(QStringLiteral("%s"), esString(kAppTitle)));
}

bool CZXPLoySettings_Network_Page::OnInitDialog()
{
    address = ui::qs(m_proxy.address);
    if (m_proxy.flags & ClientProxySettings::kProxyInUse) {
        useProxy = 1;
        // The minimum is taken unsigned, before the cast: 70000 becomes 65535, and so does
        // 4294967295 instead of turning into -1.
        port = static_cast<int>(std::min<std::uint32_t>(m_proxy.port, kPortMax));
    }
    if (m_proxy.flags & ClientProxySettings::kUseSystem)
        useSystemDefault = 1;
    if (!m_proxy.user.empty() || !m_proxy.password.empty()) {
        requiresAuthentication = 1;
        if (!m_proxy.user.empty())
            userName = ui::qs(m_proxy.user);
        passwordStored = !m_proxy.password.empty();
    }
    // A placeholder is not part of the box's text, so the bullets are not read back as a password.
    if (auto* box = control<QLineEdit>(Password); box != nullptr && passwordStored)
        box->setPlaceholderText(kStoredPasswordMark);
    // The order matters: applyEnabling reads the controls back into the members, so the loaded
    // values must be in the controls first, or empty boxes would overwrite them. The port is set
    // here because fillControls leaves it out.
    setItemInt(Port, port);
    fillControls();
    applyEnabling();
    return true;
}

void CZXPLoySettings_Network_Page::OnCommand(int id, ui::Notification code)
{
    if (code == ui::Notification::Clicked && (id == UseProxy || id == RequiresAuthentication || id == UseSystemDefault))
        applyEnabling();
    PropertyPage::OnCommand(id, code);
}

bool CZXPLoySettings_Network_Page::readControls(bool validate)
{
    useSystemDefault = isChecked(UseSystemDefault) ? 1 : 0;
    useProxy = isChecked(UseProxy) ? 1 : 0;
    requiresAuthentication = isChecked(RequiresAuthentication) ? 1 : 0;
    address = itemText(Address);
    userName = itemText(User);

    const QString text = itemText(Port).trimmed();
    bool number = false;
    const qlonglong value = text.toLongLong(&number);
    const bool inRange = number && value >= 0 && value <= kPortMax;
    // The other members are already updated at this point; only port keeps its last good value
    // when the text is bad.
    if (inRange) {
        port = static_cast<int>(value);
        return true;
    }
    if (!validate)
        return false;
    // A number out of range, such as 70000, gets the first message; an empty box, or digits too
    // long for 64 bits, gets the second.
    const QString message = number ? QStringLiteral("Enter an integer between 0 and %1.").arg(kPortMax)
                                   : QStringLiteral("Enter an integer.");
    ui::PromptService::messageBox(this, message, esString(kAppTitle), ui::MB_OK | ui::MB_ICONEXCLAMATION);
    setFocusTo(Port);
    return false;
}

void CZXPLoySettings_Network_Page::fillControls()
{
    setCheckState(UseSystemDefault, useSystemDefault ? ui::BST_CHECKED : ui::BST_UNCHECKED);
    setCheckState(UseProxy, useProxy ? ui::BST_CHECKED : ui::BST_UNCHECKED);
    setCheckState(RequiresAuthentication, requiresAuthentication ? ui::BST_CHECKED : ui::BST_UNCHECKED);
    // Setting a line edit's text moves its cursor, so equal text is left alone. Right after
    // readControls the two are equal.
    if (itemText(Address) != address)
        setItemText(Address, address);
    if (itemText(User) != userName)
        setItemText(User, userName);
}

void CZXPLoySettings_Network_Page::applyEnabling()
{
    // A port being typed is left as it stands; it is checked on OK.
    (void)readControls(false);
    enableItem(UseProxy, useSystemDefault == 0);
    // The check boxes nest: with the system default off, the proxy on and authentication off,
    // address and port are usable and the credentials greyed. Ticking the system default greys the
    // rest but keeps their ticks, so the earlier choice returns when it is cleared.
    const bool proxyPart = useSystemDefault == 0 && useProxy != 0;
    for (int id : {Port, Address, AddressLabel, PortLabel, RequiresAuthentication})
        enableItem(id, proxyPart);
    const bool credentials = proxyPart && requiresAuthentication != 0;
    for (int id : {User, Password, UserLabel, PasswordLabel})
        enableItem(id, credentials);
    fillControls();
}

bool CZXPLoySettings_Network_Page::OnKillActive()
{
    return readControls(true);
}

void CZXPLoySettings_Network_Page::OnDestroy()
{
    // Whatever was typed into the password box goes with the page.
    wipeText(Password);
}

CZXPLoySettingsSheet::CZXPLoySettingsSheet(const ClientProxySettings& proxy, QWidget* parent)
    : PropertySheet(sheetTemplate(), Mode::Tabbed, parent),
      m_page(std::make_unique<CZXPLoySettings_Network_Page>(proxy))
{
    setCaption(esString(kAppTitle) + QStringLiteral(" - Settings"));
    AddPage(m_page.get());
}

CZXPLoySettingsSheet::~CZXPLoySettingsSheet()
{
    // The page goes before the sheet's widget does.
    m_page.reset();
}

bool CZXPLoySettingsSheet::OnInitDialog()
{
    const bool result = PropertySheet::OnInitDialog();
    showItem(ui::ID_APPLY_NOW, false);
    return result;
}

void RunClientSettings(const ClientProxySettings& proxy, QWidget* parent)
{
    // The result is dropped because OK and Cancel leave the same behind: edits live in the page's
    // members and go with the sheet.
    CZXPLoySettingsSheet sheet(proxy, parent);
    (void)sheet.DoModal();
}

} // namespace zxp::enterprise::dialogs
