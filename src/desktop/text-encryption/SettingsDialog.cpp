/*
 * Replaces nine placeholders with key editors, fills them from the host's record and writes
 * changed keys back to the user's settings. The record is shared with the caller through a
 * pointer, so a successful save is visible there at once. Each edit or radio click leads to
 * changeTest, which compares controls with record and switches the Save button; the button's
 * enabled state then serves as the "unsaved changes" flag when the dialog closes. Hot keys are
 * taken off registration while the dialog is set up and handed back in OnDestroy, after which the
 * record decides what is registered.
 */
#include "desktop/text-encryption/SettingsDialog.h"

#include "desktop/hotkeys/HotKeyRules.h"
#include "desktop/text-encryption/HotKeyEdit.h"
#include "desktop/text-encryption/TxtEncTexts.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

namespace zxp::txtenc {

namespace {

using ui::Control;
using ui::ControlKind;
namespace F = ui::ControlFlag;

// The placeholder ids must match kHotKeyControls, which lists them by hot-key entry and not in the
// order of this table: entries 0, 1, 2 are 1018, 1020, 1019 and entries 6, 7, 8 are 1009, 1011,
// 1010. The two radio buttons stand next to each other, and the first one opens their group. Save
// starts disabled, and changeTest enables it.
constexpr Control kControls[] = {
    {.id = 1029, .kind = ControlKind::GroupBox, .text = u"Hotkeys", .rect = {7, 5, 369, 160}},
    {.id = 1030, .kind = ControlKind::GroupBox, .text = u"Clipboard Encryption", .rect = {14, 17, 115, 90}},
    {.id = 1034, .kind = ControlKind::Static, .text = u"Encrypt", .rect = {20, 29, 100, 8}},
    {.id = 1009, .kind = ControlKind::Placeholder, .rect = {20, 38, 103, 13}},
    {.id = 1035, .kind = ControlKind::Static, .text = u"Decrypt", .rect = {20, 55, 100, 8}},
    {.id = 1011, .kind = ControlKind::Placeholder, .rect = {20, 64, 103, 13}},
    {.id = 1036, .kind = ControlKind::Static, .text = u"Decrypt to viewer", .rect = {20, 81, 100, 8}},
    {.id = 1010, .kind = ControlKind::Placeholder, .rect = {20, 90, 103, 13}},
    {.id = 1032, .kind = ControlKind::GroupBox, .text = u"Encrypt Window", .rect = {134, 17, 115, 90}},
    {.id = 1040, .kind = ControlKind::Static, .text = u"Encrypt", .rect = {140, 29, 100, 8}},
    {.id = 1018, .kind = ControlKind::Placeholder, .rect = {140, 38, 103, 13}},
    {.id = 1041, .kind = ControlKind::Static, .text = u"Decrypt", .rect = {140, 55, 100, 8}},
    {.id = 1020, .kind = ControlKind::Placeholder, .rect = {140, 64, 103, 13}},
    {.id = 1042, .kind = ControlKind::Static, .text = u"Decrypt to viewer", .rect = {140, 81, 100, 8}},
    {.id = 1019, .kind = ControlKind::Placeholder, .rect = {140, 90, 103, 13}},
    {.id = 1031, .kind = ControlKind::GroupBox, .text = u"Encrypt Selection", .rect = {254, 17, 115, 90}},
    {.id = 1037, .kind = ControlKind::Static, .text = u"Encrypt", .rect = {260, 29, 100, 8}},
    {.id = 1026, .kind = ControlKind::Placeholder, .rect = {260, 38, 103, 13}},
    {.id = 1038, .kind = ControlKind::Static, .text = u"Decrypt", .rect = {260, 55, 100, 8}},
    {.id = 1028, .kind = ControlKind::Placeholder, .rect = {260, 64, 103, 13}},
    {.id = 1039, .kind = ControlKind::Static, .text = u"Decrypt to viewer", .rect = {260, 81, 100, 8}},
    {.id = 1027, .kind = ControlKind::Placeholder, .rect = {260, 90, 103, 13}},
    {.id = IDC_ENABLE,
     .kind = ControlKind::Radio,
     .text = u"Enable Hotkeys",
     .rect = {14, 115, 90, 10},
     .flags = F::Group},
    {.id = IDC_DISABLE, .kind = ControlKind::Radio, .text = u"Disable Hotkeys", .rect = {14, 128, 90, 10}},
    {.id = 1033,
     .kind = ControlKind::Static,
     .text = u"Hot keys are always disabled while this window is open",
     .rect = {110, 116, 259, 20}},
    // Every program of the user's session reaches every other window of it: there is nothing to
    // elevate to, so the offer stays hidden.
    {.id = IDC_ELEVATE_HINT,
     .kind = ControlKind::Static,
     .text = u"If you encounter problems accessing the text in some windows, it may require elevation",
     .rect = {14, 144, 290, 16},
     .flags = F::Hidden},
    {.id = IDC_ELEVATE,
     .kind = ControlKind::Button,
     .text = u"Elevate",
     .rect = {309, 144, 60, 14},
     .flags = F::Hidden},
    {.id = IDC_CLEAR_ALL, .kind = ControlKind::Button, .text = u"Clear All", .rect = {7, 172, 60, 14}},
    {.id = IDC_SAVE, .kind = ControlKind::Button, .text = u"Save", .rect = {252, 172, 60, 14}, .flags = F::Disabled},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"Close", .rect = {316, 172, 60, 14}},
};

const ui::DialogTemplate& settingsTemplate()
{
    // Built once on the first call and kept until the program ends, so the returned reference
    // stays valid for every dialog made from it.
    static const ui::DialogTemplate t{
        .id = 130, .caption = u"Settings", .size = {383, 193}, .controls = kControls, .module = &txtEncResources()};
    return t;
}

} // namespace

// The host is held by value, but its settings pointer still refers to the caller's record, which
// has to outlive the dialog. That pointer must not be null, as it is used without a test; the two
// functions may be empty.
SettingsDialog::SettingsDialog(SettingsHost host, QWidget* owner)
    : Dialog(settingsTemplate(), owner), m_host(std::move(host))
{}

SettingsDialog::~SettingsDialog() = default;

HotKeyEdit* SettingsDialog::edit(int entry) const
{
    // The entry is not range-checked and must be 0 to 8. Entry 3, for example, gives control 1026,
    // the Encrypt key of the selection group.
    return control<HotKeyEdit>(kHotKeyControls[static_cast<std::size_t>(entry)]);
}

bool SettingsDialog::OnInitDialog()
{
    // The callback is set before any key is loaded, so loadControls already runs changeTest once
    // per changed edit. Those early results are provisional, because the radio buttons are not set
    // yet; the call at the end of this method settles the state of Save.
    for (const int id : kHotKeyControls) {
        auto* hotKey = new HotKeyEdit;
        replaceControl(id, hotKey);
        hotKey->onChanged = [this] { changeTest(); };
    }
    if (m_host.unregisterKeys)
        m_host.unregisterKeys();
    loadControls();
    // Must follow loadControls, which reads the record again: enabled() then gives the stored
    // switch and not an older copy.
    checkRadioButton(IDC_ENABLE, IDC_DISABLE, m_host.settings->enabled() ? IDC_ENABLE : IDC_DISABLE);
    changeTest();
    return true;
}

void SettingsDialog::loadControls()
{
    (void)hotkeys::ReadHotKeySettings(*m_host.settings);
    // Record and editor keep the modifier bits in different forms, so a key is converted on its
    // way in here and back again in controlKeys.
    for (int i = 0; i < hotkeys::kHotKeyCount; ++i)
        edit(i)->setEditorKey(hotkeys::editorFromHotKey(m_host.settings->key(i)));
}

std::array<std::uint16_t, hotkeys::kHotKeyCount> SettingsDialog::controlKeys() const
{
    // Starts with all zeros, so an entry whose control is not there counts as having no key.
    std::array<std::uint16_t, hotkeys::kHotKeyCount> keys{};
    for (int i = 0; i < hotkeys::kHotKeyCount; ++i) {
        if (const HotKeyEdit* e = edit(i))
            keys[static_cast<std::size_t>(i)] = hotkeys::hotKeyFromEditor(e->editorKey());
    }
    return keys;
}

void SettingsDialog::changeTest()
{
    // Without the dialog window there is no control to read and no Save button to switch.
    if (!windowExists())
        return;
    // The comparison is with the record and not with the last edit, so typing the stored key again
    // turns Save off.
    const auto keys = controlKeys();
    bool changed = false;
    for (int i = 0; i < hotkeys::kHotKeyCount; ++i)
        changed = changed || keys[static_cast<std::size_t>(i)] != m_host.settings->key(i);
    if (!changed) {
        const bool on = m_host.settings->enabled();
        // The switch matters only when all keys are equal. With the record on and Disable checked
        // this gives true; with neither radio button checked it gives false, so a half-set group
        // does not count as a change.
        changed = (isChecked(IDC_ENABLE) && !on) || (!isChecked(IDC_ENABLE) && isChecked(IDC_DISABLE) && on);
    }
    enableItem(IDC_SAVE, changed);
}

void SettingsDialog::OnCommand(int id, ui::Notification code)
{
    if (code == ui::Notification::Clicked) {
        switch (id) {
        case IDC_SAVE:
            save();
            return;
        case IDC_CLEAR_ALL:
            clearAll();
            return;
        case IDC_ENABLE:
        case IDC_DISABLE:
            changeTest();
            return;
        default:
            break;
        }
    }
    Dialog::OnCommand(id, code);
}

void SettingsDialog::store(const std::array<std::uint16_t, hotkeys::kHotKeyCount>& keys)
{
    // Works on a copy, so a failed write leaves the shared record as it was and changeTest still
    // sees the difference.
    hotkeys::HotKeySettings next = *m_host.settings;
    hotkeys::storeHotKeys(next, keys, isChecked(IDC_ENABLE));
    // A record that could not be written is not what is stored: Save stays on for another try.
    if (hotkeys::WriteHotKeySettings(next)) {
        *m_host.settings = next;
        enableItem(IDC_SAVE, false);
    }
}

void SettingsDialog::save()
{
    const auto keys = controlKeys();
    // Repeats are looked for among the keys as the controls show them, before anything is written;
    // on a repeat the record and the controls stay untouched.
    if (hotkeys::firstRepeatedKey(keys) >= 0) {
        ui::PromptService::messageBox(this, loadString(txt::KeysRepeated), loadString(txt::ErrorCaption),
                                      ui::MB_OK | ui::MB_ICONERROR);
        return;
    }
    store(keys);
}

void SettingsDialog::clearAll()
{
    // An empty initialiser makes nine zero keys, which are written at once, together with the
    // current radio choice. The controls are then filled from the stored record and not simply
    // blanked: if the write failed, the old keys show up again. The final changeTest brings Save
    // in line with what was really stored.
    store({});
    loadControls();
    changeTest();
}

void SettingsDialog::OnOK()
{
    // Only a Yes lets the dialog end with unsaved changes; any other answer keeps it open with the
    // edits intact.
    if (isItemEnabled(IDC_SAVE) &&
        ui::PromptService::messageBox(this, loadString(txt::CloseUnsaved), loadString(txt::CloseUnsavedCaption),
                                      ui::MB_YESNO | ui::MB_ICONQUESTION) != ui::IDYES)
        return;
    EndDialog(ui::IDOK);
}

void SettingsDialog::OnDestroy()
{
    // However the dialog is left (Close, Escape, the close box), the stored keys work again.
    if (m_host.registerKeys)
        m_host.registerKeys();
    Dialog::OnDestroy();
}

} // namespace zxp::txtenc
