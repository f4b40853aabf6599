/*
 * Shows the add-in's options and holds option changes in a model until they are applied. A click
 * passes from OnCommand to the model, which changes a setting or refuses, and refresh then sets
 * the controls from the model. The page runs in a tabbed sheet or as a child window made by
 * AddinConfig, which reports changes to the host's page site and answers its Dirty and Apply
 * calls. A separate dialog asks before formatting is dropped and leaves its answer in the caller's
 * warning settings.
 */
#include "mail/addin/OptionsPage.h"

#include "mail/addin/AddinTexts.h"
#include "ui/Dialog.h"
#include "ui/QtText.h"
#include "ui/UiConstants.h"

#include <QPointer>
#include <QWidget>

#include <atomic>

namespace zxp::mail::addin {

namespace {

using ui::Control;
using ui::ControlKind;
namespace Flag = ui::ControlFlag;

// Dialog numbers, a separate range from the control numbers: 214 is also ctl::ChangeSubject, and
// 221 is also a separator on the page.
constexpr int kPageId = 214;
constexpr int kFormattedTextId = 221;

// Each rect is left, top, width, height in the units of the template's size: Defaults starts at
// 178 and is 14 high, so it ends at 192 inside the page's 196. The Group flag on Leave Encrypted
// starts the radio group that Save Decrypted belongs to. Controls with a ctl number are the ones
// the model knows.
constexpr Control kPageControls[] = {
    {.id = 224, .kind = ControlKind::Static, .text = u"Encrypting", .rect = {7, 7, 60, 8}},
    {.id = 219, .kind = ControlKind::Separator, .rect = {70, 11, 170, 1}},
    {.id = ctl::EncryptAttachments,
     .kind = ControlKind::CheckBox,
     .text = u"Automatically encrypt attachments",
     .rect = {14, 20, 220, 10}},
    {.id = ctl::ChangeSubject,
     .kind = ControlKind::CheckBox,
     .text = u"Obscure subject (Encrypt and send only)",
     .rect = {14, 33, 220, 10}},
    {.id = ctl::ForceViewer,
     .kind = ControlKind::CheckBox,
     .text = u"Force recipient to use viewer",
     .rect = {14, 46, 220, 10}},
    {.id = ctl::CreateZXPM,
     .kind = ControlKind::CheckBox,
     .text = u"Mobile device compatibility",
     .rect = {14, 59, 220, 10}},
    {.id = 225, .kind = ControlKind::Static, .text = u"Decrypting", .rect = {7, 76, 60, 8}},
    {.id = 220, .kind = ControlKind::Separator, .rect = {70, 80, 170, 1}},
    {.id = ctl::AutoDecrypt,
     .kind = ControlKind::CheckBox,
     .text = u"Automatically decrypt message text",
     .rect = {14, 89, 220, 10}},
    {.id = ctl::AfterDecrypting,
     .kind = ControlKind::Static,
     .text = u"After decrypting messages",
     .rect = {24, 103, 200, 8}},
    {.id = ctl::LeaveEncrypted,
     .kind = ControlKind::Radio,
     .text = u"Leave Encrypted",
     .rect = {34, 114, 180, 10},
     .flags = Flag::Group},
    {.id = ctl::SaveDecrypted, .kind = ControlKind::Radio, .text = u"Save Decrypted", .rect = {34, 126, 180, 10}},
    {.id = 226, .kind = ControlKind::Static, .text = u"Warning messages", .rect = {7, 143, 70, 8}},
    {.id = 221, .kind = ControlKind::Separator, .rect = {80, 147, 160, 1}},
    {.id = ctl::ResetAll, .kind = ControlKind::Button, .text = u"Reset All", .rect = {14, 156, 60, 14}},
    {.id = ctl::Defaults,
     .kind = ControlKind::Button,
     .text = u"Defaults",
     .rect = {100, 178, 50, 14},
     .flags = Flag::Hidden},
};
constexpr ui::DialogTemplate kPageTemplate{
    .id = kPageId, .caption = u"Options", .size = {248, 196}, .controls = kPageControls};

// The answer buttons carry IDYES and IDNO as their control numbers, so OnCommand can pass the
// clicked id straight on as the dialog's result. It reads check box 202 by number.
constexpr Control kFormattedControls[] = {
    {.id = 204,
     .kind = ControlKind::Static,
     .text = u"Please note that encrypting a formatted message\nwill remove all formatting in the message\nleaving "
             u"it as plain text.\n\nDo you wish to continue?",
     .rect = {37, 7, 183, 42}},
    {.id = 202, .kind = ControlKind::CheckBox, .text = u"&Always allow this", .rect = {37, 52, 120, 10}},
    {.id = ui::IDYES, .kind = ControlKind::DefaultButton, .text = u"&Yes", .rect = {116, 64, 50, 14}},
    {.id = ui::IDNO, .kind = ControlKind::Button, .text = u"&No", .rect = {170, 64, 50, 14}},
};
constexpr ui::DialogTemplate kFormattedTemplate{
    .id = kFormattedTextId, .caption = u"Formatted Text", .size = {227, 82}, .controls = kFormattedControls};

// Maps the five check boxes to their options. The radio buttons are not looked up here, since both
// stand for AutoSave and differ only in the value they set.
Option optionOf(int id)
{
    switch (id) {
    case ctl::EncryptAttachments:
        return Option::EncryptAttachments;
    case ctl::ChangeSubject:
        return Option::ChangeSubject;
    case ctl::ForceViewer:
        return Option::ForceViewer;
    case ctl::CreateZXPM:
        return Option::CreateZXPM;
    case ctl::AutoDecrypt:
        return Option::AutoDecrypt;
    default:
        return Option::AutoSave;
    }
}

} // namespace

bool OptionsPageModel::click(int id)
{
    switch (id) {
    case ctl::EncryptAttachments:
    case ctl::ChangeSubject:
    case ctl::ForceViewer:
    case ctl::CreateZXPM:
    case ctl::AutoDecrypt: {
        if (!enabled(id))
            return false;
        AddinSetting& s = m_settings[optionOf(id)];
        // Toggles between 0 and 1; any nonzero value counts as on, so a stored 2 becomes 0.
        s.value = s.value != 0 ? 0 : 1;
        return m_changed = true;
    }
    case ctl::LeaveEncrypted:
    case ctl::SaveDecrypted: {
        const int wanted = id == ctl::SaveDecrypted ? 1 : 0;
        // Clicking the radio button already chosen is no change: with AutoSave at 1, Save
        // Decrypted returns false and the page is not marked as modified.
        if (!enabled(id) || m_settings[Option::AutoSave].value == wanted)
            return false;
        m_settings[Option::AutoSave].value = wanted;
        return m_changed = true;
    }
    case ctl::ResetAll:
        (void)ResetWarnings();
        // False leaves m_changed as it was, so option clicks made earlier still wait to be
        // applied.
        return false;
    case ctl::Defaults:
        return m_changed = true;
    default:
        return false;
    }
}

bool OptionsPageModel::checked(int id) const
{
    switch (id) {
    case ctl::LeaveEncrypted:
        // The two radio buttons test for exactly 0 and 1; with another stored value neither is
        // shown as chosen.
        return m_settings[Option::AutoSave].value == 0;
    case ctl::SaveDecrypted:
        return m_settings[Option::AutoSave].value == 1;
    case ctl::EncryptAttachments:
    case ctl::ChangeSubject:
    case ctl::ForceViewer:
    case ctl::CreateZXPM:
    case ctl::AutoDecrypt:
        return m_settings.on(optionOf(id));
    default:
        return false;
    }
}

bool OptionsPageModel::enabled(int id) const
{
    switch (id) {
    case ctl::LeaveEncrypted:
    case ctl::SaveDecrypted:
    case ctl::AfterDecrypting:
        // The choice of what happens after decrypting needs automatic decryption to be on and
        // neither option to be locked. Switching AutoDecrypt off therefore greys out both radio
        // buttons and their heading, while the AutoSave value is kept for when it is switched on
        // again.
        return !m_settings[Option::AutoDecrypt].locked() && m_settings.on(Option::AutoDecrypt) &&
               !m_settings[Option::AutoSave].locked();
    case ctl::EncryptAttachments:
    case ctl::ChangeSubject:
    case ctl::ForceViewer:
    case ctl::CreateZXPM:
    case ctl::AutoDecrypt:
        return !m_settings[optionOf(id)].locked();
    default:
        return true;
    }
}

std::uint32_t OptionsPageModel::apply()
{
    const std::uint32_t result = SaveAddinSettings(m_settings);
    m_changed = false;
    return result;
}

OptionsPage::OptionsPage() : ui::PropertyPage(kPageTemplate)
{
    setWindowTitle(ui::qs(loadText(str::OptionsLabel)));
}

void OptionsPage::embed(QWidget* parent)
{
    setParent(parent);
    beginWindow();
    // Called directly because no sheet drives the page here; it loads the settings and fills the
    // controls.
    OnInitDialog();
}

bool OptionsPage::OnInitDialog()
{
    // Starts again from the saved settings, dropping whatever the model held since the page was
    // constructed.
    m_model = OptionsPageModel();
    showItem(ctl::Defaults, false);
    refresh();
    return true;
}

void OptionsPage::refresh()
{
    for (int id : {ctl::EncryptAttachments, ctl::ChangeSubject, ctl::ForceViewer, ctl::CreateZXPM, ctl::AutoDecrypt,
                   ctl::LeaveEncrypted, ctl::SaveDecrypted}) {
        setCheckState(id, m_model.checked(id) ? ui::BST_CHECKED : ui::BST_UNCHECKED);
        enableItem(id, m_model.enabled(id));
    }
    enableItem(ctl::AfterDecrypting, m_model.enabled(ctl::AfterDecrypting));
}

void OptionsPage::OnCommand(int id, ui::Notification code)
{
    if (code != ui::Notification::Clicked)
        return ui::PropertyPage::OnCommand(id, code);
    const bool changed = m_model.click(id);
    // Runs after refused clicks too, so a control that flipped itself goes back to the model's
    // state. It also updates the radio buttons when AutoDecrypt was toggled.
    refresh();
    if (changed) {
        SetModified(true);
        if (m_onChange)
            m_onChange();
    }
}

bool OptionsPage::OnApply()
{
    (void)m_model.apply();
    return true;
}

bool OptionsPage::OnKillActive()
{
    if (m_model.changed())
        (void)m_model.apply();
    return true;
}

void showOptionsSheet(WindowHandle owner)
{
    ui::PropertySheet sheet(ui::DialogTemplate{.id = kPageId, .caption = u"Zentrox+"}, ui::PropertySheet::Mode::Tabbed,
                            ui::widgetFromHandle(owner));
    sheet.setWindowTitle(ui::qs(loadText(str::ProductName)));
    sheet.AddPage(new OptionsPage());
    (void)sheet.DoModal();
}

namespace {

class FormattedTextDialog final : public ui::Dialog
{
public:
    FormattedTextDialog(WarningSettings& warnings, QWidget* owner)
        : ui::Dialog(kFormattedTemplate, owner), m_warnings(warnings)
    {}

protected:
    void OnCommand(int id, ui::Notification code) override
    {
        if (code == ui::Notification::Clicked && (id == ui::IDYES || id == ui::IDNO)) {
            // Stored for No as well as Yes: ticked gives 0, unticked gives 1. It is set only in
            // the caller's struct, which must outlive the dialog; saving it is left to the caller.
            m_warnings.formatWarning = isChecked(202) ? 0 : 1;
            EndDialog(id);
            return;
        }
        ui::Dialog::OnCommand(id, code);
    }

private:
    WarningSettings& m_warnings;
};

} // namespace

int askFormattedText(WindowHandle owner, WarningSettings& warnings)
{
    FormattedTextDialog dialog(warnings, ui::widgetFromHandle(owner));
    const int answer = dialog.DoModal();
    // Any result other than IDYES counts as No, so closing the dialog another way does not agree
    // to losing the formatting.
    return answer == ui::IDYES ? ui::IDYES : ui::IDNO;
}

// ---- the page as the mail window's Tools -> Options tab ----

namespace {

class AddinConfig final : public om::RefCounted<om::PropertyPage>, public om::IPropertyPageControl
{
public:
    HRESULT QueryInterface(const om::Guid& iid, void** out) override
    {
        if (out == nullptr)
            return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        // The two interfaces are separate bases at different addresses, so each pointer needs its
        // own cast. IUnknown is answered through PropertyPage each time, because COM compares that
        // pointer to tell whether two interfaces belong to one object.
        if (iid == om::IID_IUnknown || iid == om::IID_PropertyPage)
            *out = static_cast<om::PropertyPage*>(this);
        else if (iid == om::IID_IPropertyPageControl)
            *out = static_cast<om::IPropertyPageControl*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // Both bases declare the reference calls; these overrides send them to one shared count.
    std::uint32_t AddRef() override { return om::RefCounted<om::PropertyPage>::AddRef(); }
    std::uint32_t Release() override { return om::RefCounted<om::PropertyPage>::Release(); }

    HRESULT GetPageInfo(std::u16string* helpFile, std::int32_t* helpContext) override
    {
        return helpFile != nullptr && helpContext != nullptr ? hr(0x80004001) /* E_NOTIMPL */
                                                             : hr(0x80004003) /* E_POINTER */;
    }
    bool Dirty() override
    {
        OptionsPage* page = m_page.data(); // one read of the guarded pointer
        // Without a window there are no edits, so the page is not dirty.
        return page != nullptr && page->model().changed();
    }
    HRESULT Apply() override
    {
        if (m_page == nullptr)
            return S_OK;
        // The model returns 0 for success; any other status reaches the host as a failed call.
        return m_page->model().apply() == 0 ? S_OK : MAPI_E_CALL_FAILED;
    }
    HRESULT SetClientSite(om::PropertyPageSite* site) override
    {
        // The new site is referenced before the old one is released, so passing the same site
        // again cannot drop its last reference in between. Null just clears the site.
        if (site != nullptr)
            site->AddRef();
        if (m_site != nullptr)
            m_site->Release();
        m_site = site;
        return S_OK;
    }
    HRESULT CreateControlWindow(om::HostWindow parent, om::HostWindow* window) override
    {
        if (window == nullptr)
            return hr(0x80004003);
        // A repeated call returns the existing window. If the parent has destroyed it, the guarded
        // pointer reads null and a new page is made.
        if (m_page == nullptr) {
            auto* page = new OptionsPage();
            m_page = page;
            page->embed(reinterpret_cast<QWidget*>(parent));
            // Capturing this is sound because the destructor deletes the page, so the callback
            // cannot outlive the object. The site is looked up at each change and may be set
            // before or after the window is made.
            page->setOnChange([this] {
                if (m_site != nullptr)
                    (void)m_site->OnStatusChange();
            });
        }
        *window = reinterpret_cast<om::HostWindow>(static_cast<QWidget*>(m_page.data()));
        return S_OK;
    }

private:
    ~AddinConfig() override
    {
        if (m_site != nullptr)
            m_site->Release();
        // The pointer is null if the parent already destroyed the page, and deleting null does
        // nothing.
        delete m_page.data();
    }
    om::PropertyPageSite* m_site = nullptr;
    // The window; goes with this object, unless its parent window took it down first.
    QPointer<OptionsPage> m_page;
};

} // namespace

om::IUnknown* createAddinConfig()
{
    return static_cast<om::PropertyPage*>(new AddinConfig());
}

} // namespace zxp::mail::addin
