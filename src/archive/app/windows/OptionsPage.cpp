/*
 * Shows the archive settings in a fixed dialog layout and turns the controls back into settings.
 * OnInitDialog puts the real spin box in place and then fills the page through show; chosen does
 * the reverse, reading the controls into a copy of the stored settings. Changes live in the
 * controls alone until OnApply stores them in m_settings and hands them to the callback.
 */
#include "archive/app/windows/OptionsPage.h"

#include "archive/app/windows/DisplayEdit.h"

#include <QSpinBox>

#include <utility>

namespace zxp::archive::app {

namespace {

using ui::Control;
using ui::ControlKind;
namespace Flag = ui::ControlFlag;

// The three radio buttons have consecutive ids, 1009 to 1011, and checkRadioButton is given that
// range, so a new choice has to keep them together. The period's entry is a placeholder that
// OnInitDialog replaces with the spin box.
constexpr Control kControls[] = {
    {.id = 1158, .kind = ControlKind::GroupBox, .text = u"When File Already Exists", .rect = {7, 7, 230, 52}},
    {.id = kOptReplace,
     .kind = ControlKind::Radio,
     .text = u"&Replace Existing File",
     .rect = {14, 19, 200, 10},
     .flags = Flag::Group},
    {.id = kOptAsk, .kind = ControlKind::Radio, .text = u"As&k Me What To Do", .rect = {14, 31, 200, 10}},
    {.id = kOptLeave,
     .kind = ControlKind::Radio,
     .text = u"&Leave The Existing File In Place",
     .rect = {14, 43, 200, 10}},
    {.id = 1159, .kind = ControlKind::GroupBox, .text = u"Key Transfers", .rect = {7, 63, 230, 40}},
    {.id = kOptToFile,
     .kind = ControlKind::CheckBox,
     .text = u"Always &Save Generated Updates To File, Not Archive",
     .rect = {14, 75, 218, 10}},
    {.id = kOptPrompt,
     .kind = ControlKind::CheckBox,
     .text = u"&Prompt Me If There Are Updates For My Key-File",
     .rect = {14, 87, 218, 10}},
    {.id = kOptRefresh,
     .kind = ControlKind::CheckBox,
     .text = u"When Archive Shared, Refresh &Every",
     .rect = {7, 112, 150, 10}},
    {.id = kOptPeriod, .kind = ControlKind::Placeholder, .rect = {160, 110, 36, 14}},
    {.id = 1045, .kind = ControlKind::Static, .text = u"Mins", .rect = {200, 113, 30, 8}},
    {.id = kOptDefaults, .kind = ControlKind::Button, .text = u"&Defaults", .rect = {187, 130, 50, 14}},
};
constexpr ui::DialogTemplate kTemplate{
    .id = kOptionsPageId, .caption = u"Options", .size = {244, 150}, .controls = kControls};

} // namespace

OptionsPage::OptionsPage(const ops::ArchiveSettings& settings, Apply apply)
    : ui::PropertyPage(kTemplate), m_settings(settings), m_apply(std::move(apply))
{}

bool OptionsPage::OnInitDialog()
{
    auto* spin = new DisplaySpinBox;
    spin->setRange(1, 30);
    spin->display()->enableCustomColours();
    // The box's frame in the same colours as its display.
    spin->setPalette(spin->display()->palette());
    // Has to come before show, which looks the spin box up by this id and silently skips the
    // period when it finds none.
    replaceControl(kOptPeriod, spin);
    show(m_settings);
    return true;
}

void OptionsPage::show(const ops::ArchiveSettings& s)
{
    // Any value other than replace or ask is shown as Leave, and chosen then reads it back as 2.
    const int choice = s.exists == ops::kExistsReplace ? kOptReplace
                       : s.exists == ops::kExistsAsk   ? kOptAsk
                                                       : kOptLeave;
    checkRadioButton(kOptReplace, kOptLeave, choice);
    setCheckState(kOptToFile, s.toFile != 0 ? ui::BST_CHECKED : ui::BST_UNCHECKED);
    setCheckState(kOptPrompt, s.prompt != 0 ? ui::BST_CHECKED : ui::BST_UNCHECKED);
    setCheckState(kOptRefresh, s.refresh != 0 ? ui::BST_CHECKED : ui::BST_UNCHECKED);
    if (auto* spin = control<QSpinBox>(kOptPeriod))
        spin->setValue(ops::usablePeriod(s.period));
    enableItem(kOptPeriod, s.refresh != 0);
}

void OptionsPage::OnCommand(int id, ui::Notification code)
{
    if (code != ui::Notification::Clicked)
        return;
    switch (id) {
    case kOptDefaults: {
        // The defaults are the initial values of a new ArchiveSettings. They go to the controls
        // only; m_settings keeps the old values until OnApply, so leaving the sheet without
        // applying changes nothing.
        ops::ArchiveSettings defaults;
        defaults.showAll = m_settings.showAll; // not on the page
        show(defaults);
        SetModified();
        break;
    }
    case kOptRefresh:
        // Follows the check box at once, the same rule show applies when it fills the page.
        enableItem(kOptPeriod, isChecked(kOptRefresh));
        SetModified();
        break;
    case kOptReplace:
    case kOptAsk:
    case kOptLeave:
    case kOptToFile:
    case kOptPrompt:
        SetModified();
        break;
    default:
        break;
    }
}

ops::ArchiveSettings OptionsPage::chosen() const
{
    // Starting from the stored settings carries along what the page has no control for, such as
    // showAll.
    ops::ArchiveSettings s = m_settings;
    s.exists = isChecked(kOptReplace) ? ops::kExistsReplace : isChecked(kOptAsk) ? ops::kExistsAsk : 2;
    s.toFile = isChecked(kOptToFile) ? 1 : 0;
    s.prompt = isChecked(kOptPrompt) ? 1 : 0;
    s.refresh = isChecked(kOptRefresh) ? 1 : 0;
    // The spin box holds its value within 1 to 30, so the narrowing to eight bits loses nothing.
    // Without a spin box the stored period stays.
    if (const auto* spin = control<QSpinBox>(kOptPeriod))
        s.period = static_cast<std::uint8_t>(spin->value());
    return s;
}

bool OptionsPage::OnApply()
{
    // Stored before the callback runs, so the page's own copy is current even when no callback was
    // given, and a later Defaults or chosen starts from the applied values.
    m_settings = chosen();
    // OK and Apply alike: the values are kept for this user now, so a sheet cancelled afterwards
    // loses nothing that was applied.
    if (m_apply)
        m_apply(m_settings, true);
    return true;
}

} // namespace zxp::archive::app
