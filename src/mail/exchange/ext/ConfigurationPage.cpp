/*
 * Shows the extension's settings as a page of check boxes and radio buttons, and stores them after
 * the sheet closes with OK. The page works on its own copy, `m_settings`: `OnInitDialog` fills the
 * controls from it and `chosen` lays the controls' state back over it. `ShowConfigurationSheet`
 * runs the page in a sheet and passes the result to `StorePageChoices`, which merges it into the
 * settings current at that moment. Reset All is the exception, as it writes to the store directly.
 */
#include "mail/exchange/ext/ConfigurationPage.h"

#include "mail/exchange/core/ExchResources.h"

namespace zxp::exch {

namespace {

using ui::Control;
using ui::ControlKind;
namespace Flag = ui::ControlFlag;

constexpr Control kControls[] = {
    {.id = kCfgAutoDecrypt,
     .kind = ControlKind::CheckBox,
     .text = u"Automatically &Decrypt Message Text",
     .rect = {7, 7, 230, 10}},
    {.id = kCfgEncryptAttachments,
     .kind = ControlKind::CheckBox,
     .text = u"Automatically Encrypt &Attachments",
     .rect = {7, 21, 230, 10}},
    {.id = kCfgChangeSubject,
     .kind = ControlKind::CheckBox,
     .text = u"&Obscure Subject (Encrypt and Send only)",
     .rect = {7, 35, 230, 10}},
    {.id = kCfgForceViewer,
     .kind = ControlKind::CheckBox,
     .text = u"&Force Recipient To Use Viewer",
     .rect = {7, 49, 230, 10}},
    {.id = 2038, .kind = ControlKind::GroupBox, .text = u"Decrypted Messages", .rect = {7, 64, 230, 40}},
    {.id = kCfgLeaveEncrypted,
     .kind = ControlKind::Radio,
     .text = u"Leave Encrypted",
     .rect = {14, 76, 200, 10},
     .flags = Flag::Group},
    {.id = kCfgSaveDecrypted, .kind = ControlKind::Radio, .text = u"Saved Decrypted", .rect = {14, 88, 200, 10}},
    {.id = kCfgDefaults, .kind = ControlKind::Button, .text = u"Defa&ults", .rect = {7, 112, 60, 14}},
    {.id = kCfgResetAll, .kind = ControlKind::Button, .text = u"Reset All", .rect = {73, 112, 60, 14}},
};
constexpr ui::DialogTemplate kTemplate{
    .id = kConfigurationPageId, .caption = u"Configuration", .size = {244, 134}, .controls = kControls};

bool g_pageOpen = false; // the host's user-interface thread only

} // namespace

// The settings are copied, so later changes to the caller's object do not reach the page.
ConfigurationPage::ConfigurationPage(const ExtensionSettings& settings)
    : ui::PropertyPage(kTemplate), m_settings(settings)
{}

// True between `OnInitDialog` and `OnDestroy`; a page that was constructed but not yet initialised
// does not count.
bool ConfigurationPage::pageOpen()
{
    return g_pageOpen;
}

bool ConfigurationPage::OnInitDialog()
{
    auto check = [this](int id, std::uint32_t on) { setCheckState(id, on != 0 ? ui::BST_CHECKED : ui::BST_UNCHECKED); };
    check(kCfgAutoDecrypt, m_settings.autoDecrypt);
    check(kCfgEncryptAttachments, m_settings.encryptAttachments);
    check(kCfgChangeSubject, m_settings.changeSubject);
    check(kCfgForceViewer, m_settings.forceViewer);
    // Any nonzero `autoSave` selects the second button, and `chosen` hands it back as 1, so a
    // stored 5 would return as 1.
    checkRadioButton(kCfgLeaveEncrypted, kCfgSaveDecrypted,
                     m_settings.autoSave != 0 ? kCfgSaveDecrypted : kCfgLeaveEncrypted);
    g_pageOpen = true;
    return true;
}

void ConfigurationPage::OnCommand(int id, ui::Notification code)
{
    // Other notifications go to the base class, so the cases below deal with clicks alone.
    if (code != ui::Notification::Clicked)
        return ui::PropertyPage::OnCommand(id, code);
    switch (id) {
    case kCfgDefaults: {
        // The controls only: nothing is stored until the sheet applies.
        const ExtensionSettings defaults;
        setCheckState(kCfgAutoDecrypt, defaults.autoDecrypt != 0 ? ui::BST_CHECKED : ui::BST_UNCHECKED);
        setCheckState(kCfgEncryptAttachments, defaults.encryptAttachments != 0 ? ui::BST_CHECKED : ui::BST_UNCHECKED);
        setCheckState(kCfgChangeSubject, defaults.changeSubject != 0 ? ui::BST_CHECKED : ui::BST_UNCHECKED);
        setCheckState(kCfgForceViewer, defaults.forceViewer != 0 ? ui::BST_CHECKED : ui::BST_UNCHECKED);
        // The radio pair goes to Leave Encrypted directly, without reading `defaults.autoSave`.
        checkRadioButton(kCfgLeaveEncrypted, kCfgSaveDecrypted, kCfgLeaveEncrypted);
        SetModified();
        break;
    }
    case kCfgResetAll: {
        // The warnings come back at once, whichever button closes the sheet.
        ExtensionSettings current = CurrentSettings();
        current.startUpWarning = current.formatWarning = current.viewerWarning = 1;
        StoreSettings(current);
        // The page's copy must follow the store, because `chosen` starts from it and would
        // otherwise return the old warning values.
        m_settings.startUpWarning = m_settings.formatWarning = m_settings.viewerWarning = 1;
        break;
    }
    case kCfgAutoDecrypt:
    case kCfgEncryptAttachments:
    case kCfgChangeSubject:
    case kCfgForceViewer:
    case kCfgLeaveEncrypted:
    case kCfgSaveDecrypted:
        SetModified();
        break;
    default:
        ui::PropertyPage::OnCommand(id, code);
    }
}

ExtensionSettings ConfigurationPage::chosen() const
{
    // Starting from the copy keeps the fields that have no control on the page, such as the three
    // warnings.
    ExtensionSettings s = m_settings;
    s.autoDecrypt = isChecked(kCfgAutoDecrypt) ? 1 : 0;
    s.encryptAttachments = isChecked(kCfgEncryptAttachments) ? 1 : 0;
    s.changeSubject = isChecked(kCfgChangeSubject) ? 1 : 0;
    s.forceViewer = isChecked(kCfgForceViewer) ? 1 : 0;
    s.autoSave = isChecked(kCfgSaveDecrypted) ? 1 : 0;
    return s;
}

bool ConfigurationPage::OnApply()
{
    // Updates the page's copy and stores nothing; writing to the store is left to
    // `StorePageChoices`.
    m_settings = chosen();
    return true;
}

void ConfigurationPage::OnDestroy()
{
    g_pageOpen = false;
}

int ShowConfigurationSheet(QWidget* owner)
{
    const std::u16string caption = LoadTextW(str::ConfigurationCaption);
    ui::PropertySheet sheet(ui::DialogTemplate{.id = 1, .caption = caption}, ui::PropertySheet::Mode::Tabbed, owner);
    auto* page = new ConfigurationPage(CurrentSettings()); // the sheet owns its pages
    sheet.AddPage(page);
    const int result = static_cast<int>(sheet.DoModal());
    // The controls are read after the dialog has ended, while `sheet` still owns the page, so this
    // must stay inside the sheet's lifetime. Any other result drops the choices.
    if (result == ui::IDOK)
        StorePageChoices(page->chosen());
    return result;
}

void StorePageChoices(const ExtensionSettings& chosen)
{
    // Only the page's five choices: the warnings may have been reset meanwhile.
    ExtensionSettings saved = CurrentSettings();
    saved.autoDecrypt = chosen.autoDecrypt;
    saved.encryptAttachments = chosen.encryptAttachments;
    saved.changeSubject = chosen.changeSubject;
    saved.forceViewer = chosen.forceViewer;
    saved.autoSave = chosen.autoSave;
    StoreSettings(saved);
}

} // namespace zxp::exch
