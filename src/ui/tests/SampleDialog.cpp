/*
 * Lays out the sample dialog and supplies its handlers. The control table sets the starting state,
 * and OnCommand then keeps that state in step with what is typed and ticked. The handlers also
 * write to the log and call the optional hooks, through which a test can act at a given moment.
 */
#include "ui/tests/SampleDialog.h"

namespace zxp::ui::testing {
namespace {

using namespace SampleId;
using ControlFlag::Disabled;
using ControlFlag::Group;
using ControlFlag::Hidden;
using ControlFlag::Sorted;

// The starting flags match the rules in OnCommand: the name is empty, so OK starts Disabled, and
// Remember is unticked, so Details starts Hidden. Group marks where a new run begins: Key and
// Password form one radio set, Small and Large the next, and the flag on Algorithm closes that
// one.
constexpr Control kControls[] = {
    {.id = Prompt, .kind = ControlKind::Static, .text = u"&Name of the new key:", .rect = {7, 7, 120, 8}},
    {.id = Name, .kind = ControlKind::Edit, .rect = {130, 5, 120, 12}, .limit = 16},
    {.id = IDC_STATIC, .kind = ControlKind::Static, .text = u"Password:", .rect = {7, 23, 120, 8}},
    {.id = Password, .kind = ControlKind::PasswordEdit, .rect = {130, 21, 120, 12}},
    {.id = Remember, .kind = ControlKind::CheckBox, .text = u"&Remember", .rect = {7, 40, 120, 10}},
    {.id = IDC_STATIC, .kind = ControlKind::GroupBox, .text = u"Mode", .rect = {7, 54, 120, 40}},
    {.id = KeyRadio,
     .kind = ControlKind::Radio,
     .text = u"Use Encryption &Key",
     .rect = {12, 64, 110, 10},
     .flags = Group},
    {.id = PasswordRadio, .kind = ControlKind::Radio, .text = u"Use &Password", .rect = {12, 78, 110, 10}},
    {.id = SmallRadio, .kind = ControlKind::Radio, .text = u"Small", .rect = {135, 64, 50, 10}, .flags = Group},
    {.id = LargeRadio, .kind = ControlKind::Radio, .text = u"Large", .rect = {135, 78, 50, 10}},
    {.id = Algorithm, .kind = ControlKind::ComboBox, .rect = {190, 64, 60, 60}, .flags = Sorted | Group},
    {.id = Keys, .kind = ControlKind::ListBox, .rect = {7, 100, 120, 40}},
    {.id = Progress, .kind = ControlKind::Progress, .rect = {135, 100, 115, 10}},
    {.id = Picture, .kind = ControlKind::Picture, .rect = {135, 114, 16, 16}},
    {.id = Help, .kind = ControlKind::Hyperlink, .text = u"Help <desk>", .rect = {160, 116, 90, 10}},
    {.id = Details, .kind = ControlKind::Static, .text = u"Details", .rect = {7, 146, 243, 8}, .flags = Hidden},
    {.id = Countdown, .kind = ControlKind::Static, .rect = {7, 158, 150, 8}},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {146, 170, 50, 14}, .flags = Disabled},
    {.id = IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {200, 170, 50, 14}},
};

} // namespace

// Stands outside the unnamed namespace so that it matches the extern declaration in the header.
const DialogTemplate kSampleTemplate{
    .id = 4242, .caption = u"Zentrox+ Sample", .size = {257, 191}, .controls = kControls};

bool SampleDialog::OnInitDialog()
{
    // Logged before the hook runs, so entries the hook causes come after "init".
    log << QStringLiteral("init");
    if (onInit)
        onInit(*this);
    return true;
}

void SampleDialog::OnCommand(int id, Notification code)
{
    ++commands;
    // Works from the current text, so clearing the box disables OK again.
    if (id == Name && code == Notification::Changed)
        enableItem(IDOK, !itemText(Name).isEmpty());
    if (id == Remember && code == Notification::Clicked)
        showItem(Details, isChecked(Remember));
    log << QStringLiteral("command %1 %2").arg(id).arg(static_cast<int>(code));
    // The base handler goes last, when the item states and the log entry are already in place.
    Dialog::OnCommand(id, code);
}

void SampleDialog::OnTimer(int id)
{
    log << QStringLiteral("timer %1").arg(id);
    // The hook may be unset, and calling an empty std::function would throw.
    if (onTimer)
        onTimer(*this, id);
}

} // namespace zxp::ui::testing
