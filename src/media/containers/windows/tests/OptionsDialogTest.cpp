/*
 * Works OptionsDialog through its controls and checks both what it shows for an entry and what it
 * writes back. The dialog operates on the caller's own ListEntry: settings and preferred letter
 * are stored on OK and left alone on Cancel. The tests therefore open the dialog on an entry, act
 * on the controls, press a button and read the same entry again. The constructor's second argument
 * is a bit mask of the letters in use, counted from A at bit 0.
 */
#include <gtest/gtest.h>

#include <QComboBox>

#include <cstring>
#include <string>

#include "media/containers/windows/OptionsDialog.h"
#include "ui/DialogTesting.h"

namespace zxp::vdman {
namespace {

using ui::testing::clickControl;
using ui::testing::cutTexts;
using ui::testing::mnemonicClashes;

ListEntry entry(std::uint32_t protection, const char16_t* preferred, bool mounted, bool automount, bool autoUnmount,
                bool force)
{
    ListEntry e;
    e.info.protection = protection;
    e.info.keyId = 0x12AB;
    e.info.keySubId = 0x7;
    e.info.mounted = mounted ? 1 : 0;
    std::memcpy(e.info.preferredDrive, preferred, std::char_traits<char16_t>::length(preferred) * 2);
    e.settings.automount = automount ? 1 : 0;
    e.settings.autoUnmount = autoUnmount ? 1 : 0;
    e.settings.forceUnmount = force ? 1 : 0;
    return e;
}

std::u16string preferredOf(const ListEntry& e)
{
    return std::u16string(e.info.preferredDrive);
}

// Runs the dialog modelessly, lets `act` work its controls, then presses `button`.
bool run(OptionsDialog& dialog, const std::function<void(OptionsDialog&)>& act, int button = ui::IDOK)
{
    dialog.Create();
    // Rows that touch nothing pass an empty function, and calling that would throw.
    if (act)
        act(dialog);
    return clickControl(&dialog, button);
}

TEST(OptionsDialog, ShowsTheEntryAndListsEveryLetterWithThoseInUse)
{
    ListEntry e = entry(1, u"f:\\", false, true, true, true);
    OptionsDialog dialog(e, (1u << 3) | (1u << 5), nullptr);
    dialog.Create();
    // Eight hex digits of keyId are followed by four of keySubId: 0x12AB and 0x7 give 000012AB and
    // 0007.
    EXPECT_EQ(dialog.itemText(optid::Encryption), QStringLiteral("Encryption Key : 000012AB0007"));
    EXPECT_TRUE(dialog.isChecked(optid::Automount));
    EXPECT_TRUE(dialog.isItemEnabled(optid::Automount));
    EXPECT_TRUE(dialog.isChecked(optid::ForceUnmount));
    EXPECT_TRUE(dialog.isItemEnabled(optid::ForceUnmount));
    ASSERT_EQ(dialog.count(optid::DriveList), 24); // Auto, D..Z
    EXPECT_EQ(dialog.entryText(optid::DriveList, 0), QStringLiteral("Auto"));
    EXPECT_EQ(dialog.entryText(optid::DriveList, 1), QStringLiteral("D: (In Use)"));
    EXPECT_EQ(dialog.entryText(optid::DriveList, 2), QStringLiteral("E:"));
    EXPECT_EQ(dialog.entryText(optid::DriveList, 3), QStringLiteral("F: (In Use)")); // its own letter, mounted
    // Auto takes index 0 and D index 1, so F is at 3; the stored lower-case letter must still find
    // it.
    EXPECT_EQ(dialog.curSel(optid::DriveList), 3);
    EXPECT_TRUE(cutTexts(&dialog).isEmpty()) << cutTexts(&dialog).join(u'\n').toStdString();
    EXPECT_TRUE(mnemonicClashes(&dialog).isEmpty()) << mnemonicClashes(&dialog).join(u'\n').toStdString();
    dialog.DestroyWindow();
}

TEST(OptionsDialog, WhatOkStoresAndWhetherItChanged)
{
    struct Case
    {
        const char* name;
        ListEntry before;
        std::function<void(OptionsDialog&)> act;
        bool changed;
        bool automount, autoUnmount, force;
        std::u16string preferred;
    };
    const Case cases[] = {
        {"nothing touched", entry(1, u"E:\\", false, true, true, false), {}, false, true, true, false, u"E:\\"},
        {"the letter stored, in another case", entry(1, u"e:\\", false, false, false, false),
         [](OptionsDialog& d) { d.setCurSel(optid::DriveList, 2); }, false, false, false, false, u"e:\\"},
        {"Auto empties the letter", entry(1, u"E:\\", false, false, false, false),
         [](OptionsDialog& d) { d.setCurSel(optid::DriveList, 0); }, true, false, false, false, u""},
        {"a letter chosen", entry(1, u"", false, false, false, false),
         [](OptionsDialog& d) { d.setCurSel(optid::DriveList, 23); }, true, false, false, false, u"Z:\\"},
        {"a password container never automounts",
         entry(2, u"", false, true, false, false),
         {},
         true,
         false,
         false,
         false,
         u""},
        {"forced only with auto-unmount", entry(1, u"", false, false, true, true),
         [](OptionsDialog& d) { clickControl(&d, optid::AutoUnmount); }, true, false, false, false, u""},
        {"force chosen", entry(1, u"", false, false, false, false),
         [](OptionsDialog& d) {
             // Auto-unmount has to be clicked first, as the force box is disabled while it is off.
             clickControl(&d, optid::AutoUnmount);
             clickControl(&d, optid::ForceUnmount);
         },
         true, false, true, true, u""},
        {"a mounted container keeps its letter",
         entry(1, u"G:\\", true, false, false, false),
         {},
         false,
         false,
         false,
         false,
         u"G:\\"},
    };
    for (const Case& c : cases) {
        // The row is const and the dialog writes into its entry, so it works on a copy, which is
        // declared first in order to outlive the dialog.
        ListEntry e = c.before;
        OptionsDialog dialog(e, 0, nullptr);
        ASSERT_TRUE(run(dialog, c.act)) << c.name;
        EXPECT_EQ(dialog.endCode(), ui::IDOK) << c.name;
        EXPECT_EQ(dialog.changed(), c.changed) << c.name;
        EXPECT_EQ(e.settings.automount != 0, c.automount) << c.name;
        EXPECT_EQ(e.settings.autoUnmount != 0, c.autoUnmount) << c.name;
        EXPECT_EQ(e.settings.forceUnmount != 0, c.force) << c.name;
        EXPECT_EQ(preferredOf(e), c.preferred) << c.name;
    }
}

TEST(OptionsDialog, PasswordAndMountedStatesLockTheirControls)
{
    // Combines password protection, the mounted state and force without auto-unmount, so that one
    // entry disables the automount box, the drive list and the force box together.
    ListEntry e = entry(2, u"H:\\", true, true, false, true);
    OptionsDialog dialog(e, 0, nullptr);
    dialog.Create();
    EXPECT_EQ(dialog.itemText(optid::Encryption), QStringLiteral("Password"));
    EXPECT_FALSE(dialog.isItemEnabled(optid::Automount));
    EXPECT_FALSE(dialog.isChecked(optid::Automount));
    EXPECT_FALSE(dialog.isItemEnabled(optid::ForceUnmount)); // auto-unmount is off
    EXPECT_FALSE(dialog.isItemEnabled(optid::DriveList));
    // The disabled list still shows the stored letter, without the "(In Use)" suffix because the
    // mask passed here is 0.
    EXPECT_EQ(dialog.entryText(optid::DriveList, dialog.curSel(optid::DriveList)), QStringLiteral("H:"));
    EXPECT_EQ(dialog.itemText(optid::Note),
              QStringLiteral("The default drive cannot be changed while the Virtual Disk is mounted"));
    ASSERT_TRUE(clickControl(&dialog, ui::IDCANCEL));
    EXPECT_EQ(dialog.endCode(), ui::IDCANCEL);
    // The box was shown unchecked, yet the entry still holds 1: the password rule reaches the
    // entry on OK, not when the dialog opens.
    EXPECT_EQ(e.settings.automount, 1); // Cancel changes nothing
    EXPECT_EQ(e.settings.forceUnmount, 1);
}

} // namespace
} // namespace zxp::vdman
