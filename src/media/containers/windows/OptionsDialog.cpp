/*
 * Shows the mount options of one list entry and writes the user's choices back into that same
 * entry when OK is pressed. OnInitDialog translates the stored flags and drive root into control
 * states, OnCommand keeps the two unmount radios in step with their check box, and OnOK translates
 * the controls back and notes whether a value differed. Drive letters travel as numbers counted
 * from A = 0, which serve as list item data and as bit positions in the mask of used letters. The
 * entry is held by reference and must outlive the dialog.
 */
#include "media/containers/windows/OptionsDialog.h"

#include "media/containers/VdManTexts.h"
#include "ui/QtText.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace zxp::vdman {

namespace {

using ui::Control;
using ui::ControlKind;
using ui::IDC_STATIC;
using ui::IDCANCEL;
using ui::IDOK;
using ui::ControlFlag::Disabled;
using ui::ControlFlag::Group;
using ui::ControlFlag::ReadOnly;
using ui::ControlFlag::WordWrap;

constexpr int kProtectedByPassword = 2;
constexpr int kFirstLetter = 3; // D
constexpr int kLastLetter = 25; // Z

constexpr Control kControls[] = {
    {.id = IDC_STATIC, .kind = ControlKind::GroupBox, .text = u"Default Drive Assignment", .rect = {7, 7, 246, 62}},
    {.id = IDC_STATIC, .kind = ControlKind::Static, .text = u"&Drive Letter", .rect = {14, 21, 60, 8}},
    {.id = optid::DriveList, .kind = ControlKind::ComboBox, .rect = {78, 19, 80, 120}},
    {.id = optid::Note,
     .kind = ControlKind::Static,
     .text = u"Choosing a specific drive letter does not guarantee the letter is available for use and in such "
             u"cases the Virtual Disk will be assigned the first free drive letter.",
     .rect = {14, 37, 232, 28},
     .flags = WordWrap},
    {.id = IDC_STATIC, .kind = ControlKind::GroupBox, .text = u"When logging in to Zentrox+", .rect = {7, 74, 246, 26}},
    {.id = optid::Automount,
     .kind = ControlKind::CheckBox,
     .text = u"Automatically &Mount This Volume",
     .rect = {14, 85, 232, 10}},
    {.id = IDC_STATIC,
     .kind = ControlKind::GroupBox,
     .text = u"When logging out from Zentrox+",
     .rect = {7, 105, 246, 54}},
    {.id = optid::AutoUnmount,
     .kind = ControlKind::CheckBox,
     .text = u"Automatically &Unmount This Volume",
     .rect = {14, 116, 232, 10}},
    {.id = optid::TryUnmount,
     .kind = ControlKind::Radio,
     .text = u"&Attempt To Unmount This Volume",
     .rect = {24, 130, 222, 10},
     .flags = Group},
    {.id = optid::ForceUnmount,
     .kind = ControlKind::Radio,
     .text = u"&Forcibly Unmount This Volume",
     .rect = {24, 143, 222, 10}},
    {.id = IDC_STATIC, .kind = ControlKind::GroupBox, .text = u"Volume Information", .rect = {7, 164, 246, 30}},
    {.id = IDC_STATIC, .kind = ControlKind::Static, .text = u"Encryption", .rect = {14, 177, 60, 8}},
    {.id = optid::Encryption, .kind = ControlKind::Edit, .rect = {78, 175, 168, 12}, .flags = ReadOnly},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {149, 201, 50, 14}},
    {.id = IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {203, 201, 50, 14}},
};

const ui::DialogTemplate kTemplate{
    .id = 135, .caption = u"Mount Options", .size = {260, 222}, .controls = kControls, .module = &managerResources()};

// Folds ASCII a to z and leaves other characters alone, so the result does not depend on a locale.
char16_t upper(char16_t c)
{
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

} // namespace

// Turns a root into its letter number: "k:\" is folded to K and gives 10. Null, an empty string, a
// missing colon or a first character that is not a letter gives -1. The empty check stands before
// the read of root[1], which would otherwise lie behind the terminator. What follows the colon is
// ignored.
int driveNumberOf(const char16_t* root)
{
    if (root == nullptr || root[0] == u'\0' || root[1] != u':')
        return -1;
    const char16_t letter = upper(root[0]);
    return letter >= u'A' && letter <= u'Z' ? letter - u'A' : -1;
}

OptionsDialog::OptionsDialog(ListEntry& entry, DriveMask inUse, QWidget* owner)
    : ui::Dialog(kTemplate, owner), m_entry(entry), m_inUse(inUse)
{}

bool OptionsDialog::OnInitDialog()
{
    const VirtualDiskMountSettings& s = m_entry.settings;
    bool automount = s.automount != 0;
    setCheckState(optid::AutoUnmount, s.autoUnmount != 0 ? ui::BST_CHECKED : ui::BST_UNCHECKED);
    checkRadioButton(optid::TryUnmount, optid::ForceUnmount,
                     s.forceUnmount != 0 ? optid::ForceUnmount : optid::TryUnmount);
    // The radios can be chosen only while auto-unmount is ticked; OnCommand repeats this rule on
    // each click of the box.
    enableItem(optid::TryUnmount, s.autoUnmount != 0);
    enableItem(optid::ForceUnmount, s.autoUnmount != 0);

    if (m_entry.info.protection == kProtectedByPassword) {
        // A password cannot be asked for at login, so such a container is never mounted then.
        enableItem(optid::Automount, false);
        // OnOK reads the box back, so a password entry stored with automount 1 becomes 0 on OK and
        // counts as changed.
        automount = false;
        setItemText(optid::Encryption, ui::qs(managerText(txt::OptionsPassword)));
    } else {
        setItemText(optid::Encryption,
                    ui::formatText(ui::qs(managerText(txt::OptionsKey)), {m_entry.info.keyId, m_entry.info.keySubId}));
    }
    setCheckState(optid::Automount, automount ? ui::BST_CHECKED : ui::BST_UNCHECKED);

    // Item data 0 stands for no preference in OnOK. The letters start at 3, so the value cannot be
    // mistaken for a drive.
    addString(optid::DriveList, ui::qs(managerText(txt::OptionsAuto)), 0);
    const int preferred = driveNumberOf(m_entry.info.preferredDrive);
    // The automatic entry stays selected when the loop meets no match, as with an empty preference
    // (-1) or a letter below D.
    setCurSel(optid::DriveList, 0);
    for (int number = kFirstLetter; number <= kLastLetter; ++number) {
        std::u16string text{static_cast<char16_t>(u'A' + number), u':'};
        // A used letter is marked but can still be chosen. A mask of 1u << 4 marks E:, since 4
        // counts from A = 0.
        if ((m_inUse & (1u << number)) != 0)
            text += u" (" + managerText(txt::OptionsInUse) + u")";
        const int index = addString(optid::DriveList, ui::qs(text), static_cast<std::uint64_t>(number));
        if (number == preferred)
            setCurSel(optid::DriveList, index);
    }
    if (m_entry.info.mounted != 0) {
        enableItem(optid::DriveList, false);
        setItemText(optid::Note, ui::qs(managerText(txt::OptionsMounted)));
    }
    return true;
}

void OptionsDialog::OnCommand(int id, ui::Notification code)
{
    if (id == optid::AutoUnmount && code == ui::Notification::Clicked) {
        const bool on = isChecked(optid::AutoUnmount);
        enableItem(optid::TryUnmount, on);
        enableItem(optid::ForceUnmount, on);
    }
    ui::Dialog::OnCommand(id, code);
}

void OptionsDialog::OnOK()
{
    m_changed = false;
    VirtualDiskMountSettings& s = m_entry.settings;
    // Compares truth values, not bytes: a stored 2 with a ticked box is left as 2 and is no
    // change.
    const auto take = [this](std::uint8_t& stored, bool value) {
        if ((stored != 0) != value) {
            stored = value ? 1 : 0;
            m_changed = true;
        }
    };
    const bool autoUnmount = isChecked(optid::AutoUnmount);
    take(s.automount, isChecked(optid::Automount));
    take(s.autoUnmount, autoUnmount);
    // Forced unmount means something only with auto-unmount; kept alone, the login pass would still
    // force the container off at logout although the user switched unmounting off.
    take(s.forceUnmount, autoUnmount && isChecked(optid::ForceUnmount));

    const int selection = curSel(optid::DriveList);
    // No selection (a negative index) is treated like the automatic entry. Item data 10 becomes
    // the root "K:\".
    const std::uint64_t number = selection >= 0 ? itemData(optid::DriveList, selection) : 0;
    std::u16string root;
    if (number != 0)
        root = std::u16string(1, static_cast<char16_t>(u'A' + number)) + u":\\";
    if (!sameIgnoringCase(root, fieldText(m_entry.info.preferredDrive))) {
        // The copy below writes no terminator, so the field is zeroed first. An empty root then
        // leaves the field empty, which is how the automatic choice is stored.
        std::memset(m_entry.info.preferredDrive, 0, sizeof m_entry.info.preferredDrive);
        std::copy(root.begin(), root.end(), m_entry.info.preferredDrive);
        m_changed = true;
    }
    EndDialog(IDOK);
}

} // namespace zxp::vdman
