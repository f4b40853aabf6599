/*
 * Builds and runs the options sheet from the window's own mail page plus pages supplied by add-ins
 * or extensions. The constructor gathers the pages: with add-ins in use it raises an event that
 * fills a page list and wraps each entry in a hosted page, otherwise it opens an extension context
 * and creates the pages from its records. A hosted page and its add-in talk both ways: the page
 * calls Apply and Dirty, and the add-in reports changes through a site object. Extension records
 * go back to their context after the modal run, or in the destructor if the sheet never ran.
 */
#include "mail/window/OptionsSheet.h"

#include "mail/host/MailHostSettings.h"
#include "mail/host/MimeMessage.h"
#include "mail/window/MailSession.h"
#include "mail/window/MailTexts.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/WindowHandle.h"

namespace zxp::mail::window {

namespace {

using ui::Control;
using ui::ControlKind;

// Stands in for the add-in's widget: OnInitDialog looks it up by this id and swaps it out. It
// fills the whole 260 by 170 page.
constexpr int kHostedArea = 100;
constexpr Control kHostedControls[] = {
    {.id = kHostedArea, .kind = ControlKind::Placeholder, .rect = {0, 0, 260, 170}},
};

// The returned template refers to the title instead of holding a copy, so the string passed must
// outlive the page.
ui::DialogTemplate hostedTemplate(const std::u16string& title)
{
    return {.id = 2, .caption = title, .size = {260, 170}, .controls = kHostedControls};
}

constexpr int kMaildirEdit = 1001, kSendmailEdit = 1002, kIdentityEdit = 1003;
constexpr Control kMailControls[] = {
    {.id = 1011, .kind = ControlKind::Static, .text = u"&Mail folder:", .rect = {7, 9, 60, 8}},
    {.id = kMaildirEdit, .kind = ControlKind::Edit, .rect = {70, 7, 180, 12}},
    {.id = 1012, .kind = ControlKind::Static, .text = u"Se&nd with:", .rect = {7, 27, 60, 8}},
    {.id = kSendmailEdit, .kind = ControlKind::Edit, .rect = {70, 25, 180, 12}},
    {.id = 1013, .kind = ControlKind::Static, .text = u"Se&nder:", .rect = {7, 45, 60, 8}},
    {.id = kIdentityEdit, .kind = ControlKind::Edit, .rect = {70, 43, 180, 12}},
};
constexpr ui::DialogTemplate kMailTemplate{
    .id = 3, .caption = u"Mail", .size = {260, 170}, .controls = kMailControls, .module = nullptr};

// The window's own page: where the mail is, how it leaves, who sends it.
class MailPage : public ui::PropertyPage
{
public:
    explicit MailPage(MailSession& session) : ui::PropertyPage(kMailTemplate), m_session(session) {}

    bool OnInitDialog() override
    {
        const MailHostSettings& s = m_session.app().settings();
        setItemText(kMaildirEdit, QString::fromStdString(s.maildir.string()));
        setItemText(kSendmailEdit, QString::fromStdString(s.sendmail.string()));
        setItemText(kIdentityEdit, QString::fromStdString(s.identity));
        // Set after the fields are filled, so change notifications raised by the filling do not
        // mark the page as modified.
        m_ready = true;
        return true;
    }
    void OnCommand(int id, ui::Notification code) override
    {
        if (code == ui::Notification::Changed && m_ready)
            SetModified(true);
        ui::PropertyPage::OnCommand(id, code);
    }
    bool OnApply() override
    {
        // Written for the next start; the window keeps the store it has open.
        platform::RegistryKey key;
        if (key.create(win::HKEY_CURRENT_USER, kMailHostKey) != win::ERROR_SUCCESS)
            return true;
        for (auto [id, name] : {std::pair{kMaildirEdit, u"MailDir"}, std::pair{kSendmailEdit, u"Sendmail"},
                                std::pair{kIdentityEdit, u"Identity"}}) {
            const QString value = itemText(id).trimmed();
            // An empty sender skips this test and is stored below, which clears the setting.
            if (id == kIdentityEdit && !value.isEmpty() &&
                !MimeMessage::parseAddressText(value.toStdString()).has_value())
                continue; // not an address: the old sender stays
            // Folder and program keep their stored value when the field is blank: "  " trims to
            // empty and is not written. The sender is the one value that may be stored empty.
            if (!value.isEmpty() || id == kIdentityEdit)
                (void)key.writeString(name, std::u16string(ui::u16(value)));
        }
        return true;
    }

private:
    MailSession& m_session;
    bool m_ready = false;
};

} // namespace

// Handed to the add-in's control, which may hold its reference longer than the page exists. It is
// therefore counted separately and points back to the page through owner, which the page clears
// when it goes.
struct HostedOptionsPage::Site final : om::RefCounted<om::PropertyPageSite>
{
    HostedOptionsPage* owner = nullptr;
    HRESULT QueryInterface(const om::Guid& iid, void** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        if (iid != om::IID_IUnknown && iid != om::IID_PropertyPageSite)
            return E_NOINTERFACE;
        // The pointer handed out carries its own reference, which the caller has to release.
        AddRef();
        *out = static_cast<om::PropertyPageSite*>(this);
        return S_OK;
    }
    HRESULT OnStatusChange() override
    {
        // Null once the page is destroyed; a late notice is then accepted and ignored.
        if (owner != nullptr)
            owner->statusChanged();
        return S_OK;
    }
};

// PageTitle is the first base, so its string exists before PropertyPage is constructed. The
// qualified name matters: plain title would be the parameter, which may be gone while the template
// still refers to it.
HostedOptionsPage::HostedOptionsPage(om::PropertyPage* page, const std::u16string& title)
    : PageTitle{title}, ui::PropertyPage(hostedTemplate(PageTitle::title)), m_site(new Site())
{
    m_site->owner = this;
    // The ComPtr takes over this reference; page must not be null.
    page->AddRef();
    m_page = om::ComPtr<om::PropertyPage>(page);
}

HostedOptionsPage::~HostedOptionsPage()
{
    // Cleared before the release, since the control may still hold the site and call it
    // afterwards.
    m_site->owner = nullptr;
    m_site->Release();
}

bool HostedOptionsPage::OnInitDialog()
{
    om::ComPtr<om::IPropertyPageControl> control;
    if (m_page->QueryInterface(om::IID_IPropertyPageControl, control.putVoid()) != S_OK)
        return true; // a page without a window of its own still gets Apply
    (void)control->SetClientSite(m_site);
    om::HostWindow window = 0;
    // The site is set before this call, so the control can already reach it while creating its
    // window. This page's handle serves as the parent; if creation fails or the handle maps to no
    // widget, the placeholder stays.
    if (control->CreateControlWindow(reinterpret_cast<om::HostWindow>(ui::toHandle(this)), &window) == S_OK) {
        if (QWidget* widget = ui::widgetFromHandle(reinterpret_cast<WindowHandle>(window)))
            replaceControl(kHostedArea, widget);
    }
    return true;
}

bool HostedOptionsPage::OnApply()
{
    return m_page->Apply() == S_OK;
}

void HostedOptionsPage::statusChanged()
{
    // Dirty is asked on each notice, so a page can also withdraw its modified state.
    SetModified(m_page->Dirty());
}

namespace {

constexpr ui::DialogTemplate kSheetTemplate{.id = 1, .caption = u"Options"};

} // namespace

OptionsSheet::OptionsSheet(MailSession& session, QWidget* owner)
    : ui::PropertySheet(kSheetTemplate, Mode::Tabbed, owner), m_session(session)
{
    setCaption(text(kTextOptionsTitle));
    AddPage(new MailPage(session));
    plugins::PluginHost& plugins = session.plugins();
    // The list calls back here to create pages named by ProgID. The lambda holds the plugin host
    // by reference, so the session must outlive the list.
    m_pages = om::ComPtr<om::OptionsPageList>(
        new om::OptionsPageList([&plugins](const std::string& progId, om::PropertyPage** out, std::string& why) {
            return plugins.createByProgId(progId, om::IID_PropertyPage, reinterpret_cast<void**>(out), why);
        }));
    if (session.usesAddins()) {
        // Raising the event lets the add-ins fill the list, so entries and problems are read
        // afterwards.
        session.app().RaiseOptionsPagesAdd(m_pages.get());
        for (const om::OptionsPageList::Entry& entry : m_pages->entries())
            AddPage(new HostedOptionsPage(entry.page.get(), entry.title));
        m_problems = m_pages->problems();
    } else {
        m_context = session.extensions().openContext(exchext::EECONTEXT_PROPERTYSHEETS, nullptr, nullptr);
        m_records = m_context->pages(exchext::EEPS_TOOLSOPTIONS);
        for (const exchext::PropSheetPageRecord& record : m_records) {
            // Records without a create function, or whose function returns null, add no page but
            // stay in m_records and are handed back with the rest.
            if (record.create) {
                if (ui::PropertyPage* page = record.create())
                    AddPage(page);
            }
        }
    }
}

OptionsSheet::~OptionsSheet()
{
    // Covers a sheet that was built but never run; after run the context is gone and nothing is
    // freed twice.
    if (m_context)
        m_context->freePages(m_records, exchext::EEPS_TOOLSOPTIONS);
}

int OptionsSheet::run()
{
    const int result = DoModal();
    if (m_context) {
        // Waits until DoModal has returned, as the pages are in use until then. The reset
        // afterwards tells the destructor that the records were handed back.
        m_context->freePages(m_records, exchext::EEPS_TOOLSOPTIONS);
        m_context.reset();
    }
    return result;
}

void showOptions(MailSession& session, QWidget* owner)
{
    OptionsSheet sheet(session, owner);
    (void)sheet.run();
}

} // namespace zxp::mail::window
