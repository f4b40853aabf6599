/*
 * Runs the full-disk and add-user password dialogs modally against a fake set of keyboard layouts,
 * with the message boxes captured for checking. A test sets the dialog's fields, queues its typing
 * and clicking through whenModal, and then calls DoModal, which returns once those steps have
 * ended the dialog. The checks afterwards cover the result code, the boxes shown, the layout id
 * handed back and the layout left active in the session. The typed text has to match a SHA-1
 * digest that the test prepares from UTF-8 bytes.
 */
#include "enterprise/dialogs/ConfirmFdeStart.h"
#include "common/Sha1.h"
#include "enterprise/dialogs/EsResources.h"
#include "enterprise/dialogs/tests/FakeKeyboardLayouts.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"
#include "ui/QtText.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <cstring>

namespace zxp::enterprise::dialogs {
namespace {

using testing::FakeLayouts;
using Dlg = CConfirmFDEStart;

// SHA-1 fills 20 of the 32 bytes and the last 12 keep the 0xEE filler, so a dialog that compared
// the whole array could not count on a match for the right password.
std::array<std::uint8_t, 32> expected(const char* utf8)
{
    std::array<std::uint8_t, 32> d{};
    d.fill(0xEE); // only the first 20 bytes count
    CSHA1::Digest(utf8, std::strlen(utf8), d.data());
    return d;
}

// Runs the dialog and types each password in turn, pressing OK after each.
int run(Dlg& dlg, const std::vector<QString>& passwords)
{
    // The steps have to be queued before DoModal, since that call blocks until the dialog ends.
    ui::testing::whenModal([&](QWidget*) {
        QCoreApplication::processEvents(); // the guard's start
        for (const QString& p : passwords) {
            // An earlier password may already have ended the dialog; the rest of the list is then
            // not typed.
            if (!dlg.isRunning())
                break;
            dlg.control<QLineEdit>(Dlg::Password)->setText(p);
            ui::testing::clickControl(&dlg, ui::IDOK);
        }
        // -2 is neither IDOK nor IDCANCEL, so a dialog that should have closed by now gives a
        // failed check in the caller instead of blocking the run.
        if (dlg.isRunning())
            dlg.EndDialog(-2);
    });
    return dlg.DoModal();
}

TEST(ConfirmFdeStartTest, TheUtf8PasswordMatchesOnTheDigestsFirstTwentyBytes)
{
    FakeLayouts layouts;
    ui::ScriptedPrompts prompts;
    Dlg dlg(nullptr, &layouts);
    dlg.userName = QStringLiteral("jdoe");
    dlg.postponementsLeft = 2;
    // Eight characters but ten bytes, as the two umlauts take two bytes each in UTF-8; a digest
    // over Latin-1 text would not match.
    dlg.expectedDigest = expected("p\xC3\xA4ssw\xC3\xB6rd");
    EXPECT_EQ(run(dlg, {QStringLiteral("wrong"), QString::fromUtf8("p\xC3\xA4ssw\xC3\xB6rd")}), ui::IDOK);
    EXPECT_EQ(dlg.keyboardLayoutId, 0x409u);
    // The session starts on 0x409, which the loader has, so the guard shows nothing and the single
    // box belongs to the wrong password.
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text, esString(26));
    EXPECT_EQ(dlg.itemText(Dlg::PostponeText), ui::formatText(esString(48), {2}));
    EXPECT_TRUE(dlg.control<QLineEdit>(Dlg::Password)->text().isEmpty());
}

TEST(ConfirmFdeStartTest, ThreeWrongPasswordsPostpone)
{
    for (std::uint8_t left : {std::uint8_t{0}, std::uint8_t{2}}) {
        SCOPED_TRACE(left);
        FakeLayouts layouts;
        ui::ScriptedPrompts prompts;
        Dlg dlg(nullptr, &layouts);
        dlg.postponementsLeft = left;
        dlg.expectedDigest = expected("right");
        // The third failure has to end the dialog: if a fourth try were allowed, "right" would
        // match and give IDOK.
        EXPECT_EQ(run(dlg, {"a", "b", "c", "right"}), ui::IDCANCEL);
        // Three "incorrect" boxes, and the reminder only while postponements are left.
        ASSERT_EQ(prompts.shown().size(), left != 0 ? 4u : 3u);
        if (left != 0)
            EXPECT_EQ(prompts.shown()[3].text, ui::formatText(esString(48), {2}));
        else
            EXPECT_TRUE(dlg.item(Dlg::PostponeText)->font().bold());
        EXPECT_EQ(dlg.itemText(Dlg::PostponeText), left != 0 ? ui::formatText(esString(48), {2}) : esString(47));
    }
}

TEST(ConfirmFdeStartTest, PostponingGivesBackTheLayoutTheGuardForced)
{
    FakeLayouts layouts;
    layouts.activeLayout = 0x40C; // the loader has no map for it: US is forced
    ui::ScriptedPrompts prompts;
    Dlg dlg(nullptr, &layouts);
    dlg.cancelCaption = esString(14);
    dlg.expectedDigest = expected("right");
    // Cancel is pressed before a guard tick has run. A tick would take the forced layout over as
    // the current one, and closing would then leave 0x409 active.
    ui::testing::whenModal([&](QWidget*) {
        QCoreApplication::processEvents();
        EXPECT_EQ(layouts.activeLayout, LayoutHandle{0x409});
        EXPECT_EQ(dlg.itemText(Dlg::LayoutName), QStringLiteral("United States"));
        EXPECT_EQ(dlg.itemText(ui::IDCANCEL), QStringLiteral("&Postpone"));
        ui::testing::clickControl(&dlg, ui::IDCANCEL);
    });
    EXPECT_EQ(dlg.DoModal(), ui::IDCANCEL);
    EXPECT_EQ(layouts.activeLayout, LayoutHandle{0x40C});
    EXPECT_FALSE(dlg.guard().switched());
    ASSERT_FALSE(prompts.shown().empty());
    EXPECT_EQ(prompts.shown()[0].text, esString(64));
}

} // namespace
} // namespace zxp::enterprise::dialogs

namespace zxp::enterprise::dialogs {
namespace {

TEST(AddFdeUserTest, ConfirmsTheSentPasswordUnderTheLoadersDefaultLayout)
{
    FakeLayouts layouts;
    layouts.activeLayout = 0x40C; // French: the loader's default, German, is forced
    ui::ScriptedPrompts prompts;
    CAddFDEUserDlg dlg(nullptr, &layouts);
    dlg.userName = QStringLiteral("jdoe");
    dlg.expectedDigest = expected("Pa55word");
    ui::testing::whenModal([&](QWidget*) {
        QCoreApplication::processEvents();
        EXPECT_EQ(layouts.activeLayout, LayoutHandle{0x407});
        EXPECT_EQ(dlg.itemText(CAddFDEUserDlg::LayoutName), QStringLiteral("German"));
        EXPECT_EQ(dlg.itemText(CAddFDEUserDlg::UserName), QStringLiteral("jdoe"));
        EXPECT_FALSE(dlg.isItemEnabled(ui::IDOK));
        // OK is disabled while the box is empty, so the text has to go in before the click.
        dlg.control<QLineEdit>(CAddFDEUserDlg::Password)->setText(QStringLiteral("Pa55word"));
        ui::testing::clickControl(&dlg, ui::IDOK);
    });
    EXPECT_EQ(dlg.DoModal(), ui::IDOK);
    EXPECT_EQ(dlg.keyboardLayoutId, 0x407u);
    ASSERT_EQ(prompts.shown().size(), 1u);
    // The one box is the guard's notice about the forced layout; the right password adds none.
    EXPECT_EQ(prompts.shown()[0].text, ui::formatText(esString(165), {u"German"}));

    // Three wrong passwords end it like Cancel, with nobody added and no other box.
    FakeLayouts other;
    ui::ScriptedPrompts again;
    CAddFDEUserDlg wrong(nullptr, &other);
    // This session starts on 0x409, which needs no forcing, so the three boxes counted below come
    // from the wrong passwords alone.
    wrong.expectedDigest = expected("Pa55word");
    ui::testing::whenModal([&](QWidget*) {
        QCoreApplication::processEvents();
        for (const char* p : {"a", "b", "c"}) {
            wrong.control<QLineEdit>(CAddFDEUserDlg::Password)->setText(QString::fromLatin1(p));
            ui::testing::clickControl(&wrong, ui::IDOK);
        }
        if (wrong.isRunning())
            wrong.EndDialog(-2);
    });
    EXPECT_EQ(wrong.DoModal(), ui::IDCANCEL);
    EXPECT_EQ(again.shown().size(), 3u);
}

} // namespace
} // namespace zxp::enterprise::dialogs
