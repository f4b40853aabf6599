/*
 * Drives the password edit and the password dialog with simulated keys and clicks and compares the
 * SHA-1 digests they hand out with digests computed here. The edit is tested alone first; the
 * dialog tests then type into its two edits and read the OK button, the end code and the members
 * filled in on OK. A modal loop blocks its caller, so each script is registered with whenModal
 * before the dialog opens. In the last test a worker thread makes the request while the test's
 * thread pumps events for the dialog.
 */
#include "enterprise/dialogs/PasswordDialog.h"
#include "common/Sha1.h"
#include "enterprise/dialogs/SecureEdit.h"
#include "ui/DialogTesting.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zxp::enterprise::dialogs {
namespace {

using Dlg = CGenericPasswordDlg;

// Hashes the characters alone, without a terminator, so the expected value does not depend on the
// edit's own digest code.
std::vector<std::uint8_t> sha1Of(std::string_view text)
{
    std::vector<std::uint8_t> d(CSHA1::kDigestSize);
    CSHA1::Digest(text.data(), text.size(), d.data());
    return d;
}

// GetTextDigest writes into the caller's buffer, which must hold kDigestSize bytes.
std::vector<std::uint8_t> digestOf(const CSecureEditCtrl& edit)
{
    std::vector<std::uint8_t> d(CSHA1::kDigestSize);
    edit.GetTextDigest(d.data());
    return d;
}

TEST(SecureEditTest, KeepsPrintableAsciiAtTheEndAndShowsBulletsOrTheText)
{
    CSecureEditCtrl edit;
    int changes = 0;
    edit.onChanged = [&] { ++changes; };
    QTest::keyClicks(&edit, QStringLiteral("abc"));
    EXPECT_EQ(changes, 3);
    // The mask is one U+25CF per character, while the digest still comes from the real text.
    EXPECT_EQ(edit.text(), QString(3, QChar(0x25CF)));
    EXPECT_EQ(digestOf(edit), sha1Of("abc"));
    // The visible text is read only after UpdateDisplay, so the new masking has been applied by
    // then.
    edit.setMasked(false);
    edit.UpdateDisplay();
    EXPECT_EQ(edit.text(), QStringLiteral("abc"));
    EXPECT_EQ(digestOf(edit), sha1Of("abc"));

    // Nothing but typing at the end and Backspace changes it: not other characters (a U+0141
    // is no "A"), not editing keys, clicks or paste.
    QApplication::clipboard()->setText(QStringLiteral("pasted"));
    // Counted from zero again, so a single accepted key or click below would show up in the check
    // for 0.
    changes = 0;
    // U+0141 has the low byte 0x41, which is "A": an edit that cut the code down to eight bits
    // would take it for a letter. U+0007 stands for the control characters.
    for (char16_t c : {u'\u0141', u'\u00E9', u'\u20AC', u'\u0007'}) {
        QKeyEvent key(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(QChar(c)));
        QCoreApplication::sendEvent(&edit, &key);
    }
    for (Qt::Key key : {Qt::Key_Delete, Qt::Key_Left, Qt::Key_Home, Qt::Key_Up, Qt::Key_PageUp})
        QTest::keyClick(&edit, key);
    QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(&edit, Qt::Key_A, Qt::ControlModifier);
    QTest::mouseClick(&edit, Qt::LeftButton, {}, QPoint(2, 2));
    QTest::mouseClick(&edit, Qt::MiddleButton, {}, QPoint(2, 2));
    QTest::mouseDClick(&edit, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(edit.count(), 3u);
    EXPECT_EQ(edit.cursorPosition(), 3);
    EXPECT_FALSE(edit.hasSelectedText());
    // Typed after Home, Left and the clicks, the "d" still lands at the end, which shows that none
    // of them moved the insertion point.
    QTest::keyClicks(&edit, QStringLiteral("d"));
    EXPECT_EQ(edit.text(), QStringLiteral("abcd"));

    // Two more Backspaces than there are characters. The count is 5: one for the "d" and four for
    // the deletions; the last two find the edit empty and report no change.
    for (int i = 0; i < 6; ++i)
        QTest::keyClick(&edit, Qt::Key_Backspace);
    EXPECT_EQ(changes, 5);
    EXPECT_EQ(edit.count(), 0u);
    EXPECT_EQ(digestOf(edit), sha1Of(""));
    EXPECT_TRUE(edit.text().isEmpty());
}

// Runs the dialog modally, `act` acting on it while it is up; the end code.
int runWith(Dlg& dlg, const std::function<void(Dlg&)>& act)
{
    // Registered first because DoModal does not return while the dialog is up. If `act` leaves it
    // running, it is ended with -2 so the test cannot hang and the caller can tell this from a
    // button's code.
    ui::testing::whenModal([&](QWidget*) {
        act(dlg);
        if (dlg.isRunning())
            dlg.EndDialog(-2);
    });
    return dlg.DoModal();
}

TEST(GenericPasswordDialogTest, OkFollowsTheConfirmationAndThePolicy)
{
    constexpr std::uint32_t Length = 0x01, Upper = 0x04, Digit = 0x10;
    // Without flags, OK needs only a non-empty password and an identical confirmation, case
    // included. With the three flags and strength 8, "Password1" passes with 9 characters,
    // "password1" lacks the capital, and "Pass1" has only 5 characters.
    struct Case
    {
        const char* password;
        const char* confirmation;
        std::uint32_t flags;
        std::uint32_t strength;
        bool ok;
    } cases[] = {
        {"", "", 0, 0, false},
        {"abc", "", 0, 0, false},
        {"abc", "abc", 0, 0, true},
        {"abc", "abC", 0, 0, false},
        {"Password1", "Password1", Length | Upper | Digit, 8, true},
        {"password1", "password1", Length | Upper | Digit, 8, false},
        {"Pass1", "Pass1", Length | Upper | Digit, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.password) + " / " + c.confirmation);
        Dlg dlg;
        dlg.policyFlags = c.flags;
        dlg.policyStrength = c.strength;
        dlg.targetScore = c.flags != 0 ? 100 : 0;
        bool enabled = false;
        const int result = runWith(dlg, [&](Dlg& d) {
            EXPECT_FALSE(d.isItemEnabled(ui::IDOK));
            // The quality bar belongs to the policy: it shows only when there are flags to
            // satisfy.
            EXPECT_EQ(d.isItemShown(Dlg::QualityBar), c.flags != 0);
            QTest::keyClicks(d.passwordEdit(), QString::fromLatin1(c.password));
            QTest::keyClicks(d.confirmEdit(), QString::fromLatin1(c.confirmation));
            // Read before the click, because a successful OK ends the dialog.
            enabled = d.isItemEnabled(ui::IDOK);
            if (c.flags != 0) {
                EXPECT_FALSE(d.item(Dlg::QualityText)->toolTip().isEmpty());
            }
            ui::testing::clickControl(&d, ui::IDOK);
        });
        EXPECT_EQ(enabled, c.ok);
        // A click on a disabled OK does nothing, so the refused cases come back with the -2 from
        // runWith.
        EXPECT_EQ(result, c.ok ? ui::IDOK : -2);
        if (c.ok) {
            // The digest is a member of the dialog object and can still be read after DoModal,
            // unlike the typed text, which is checked to be gone below.
            EXPECT_EQ(std::vector<std::uint8_t>(dlg.passwordDigest.data(), dlg.passwordDigest.data() + 20),
                      sha1Of(c.password));
        }
        // Whatever was typed is gone with the dialog.
        EXPECT_EQ(dlg.passwordEdit()->count(), 0u);
        EXPECT_EQ(dlg.confirmEdit()->count(), 0u);
        EXPECT_TRUE(dlg.passwordEdit()->text().isEmpty());
    }
}

TEST(GenericPasswordDialogTest, WithoutCancelOnlyOkEndsIt)
{
    Dlg dlg;
    dlg.cancelAllowed = false;
    dlg.offerAutoLogin = true;
    // The box is both offered and ticked in advance. The script never touches it, so useAutoLogin
    // at the end comes from this tick alone.
    dlg.policyOptions = kPolicyOfferAutoLogin | kPolicyAutoLoginTicked;
    bool stillUp = false;
    const int result = runWith(dlg, [&](Dlg& d) {
        EXPECT_FALSE(d.isItemShown(ui::IDCANCEL));
        EXPECT_TRUE(d.isChecked(Dlg::UseAutoLogin));
        QTest::keyClick(&d, Qt::Key_Escape);
        d.close();
        // Taken after both Escape and close(), and before the OK that really ends the dialog.
        stillUp = d.isRunning();
        QTest::keyClicks(d.passwordEdit(), QStringLiteral("pw"));
        QTest::keyClicks(d.confirmEdit(), QStringLiteral("pw"));
        ui::testing::clickControl(&d, ui::IDOK);
    });
    EXPECT_TRUE(stillUp);
    EXPECT_EQ(result, ui::IDOK);
    EXPECT_TRUE(dlg.useAutoLogin);
}

TEST(GenericPasswordDialogTest, TheEnrolmentWorkerGetsTheDigestAndTheAutoLoginCredential)
{
    KeyFilePasswordRequest request;
    request.serial = 0x1234;
    request.offerAutoLogin = true;
    std::vector<std::uint8_t> stored;
    std::uint32_t storedFor = 0;
    bool enabled = false;
    AutoLoginCalls calls;
    // The credential is copied as 20 bytes during the call, so the test does not rely on the
    // pointer afterwards. Returning 0 reports success.
    calls.update = [&](std::uint32_t serial, const std::uint8_t* credential) {
        storedFor = serial;
        stored.assign(credential, credential + 20);
        return 0u;
    };
    calls.enable = [&](bool on) { return enabled = on; };

    ui::testing::whenModal([](QWidget* w) {
        auto* dlg = dynamic_cast<Dlg*>(w);
        // A failed ASSERT leaves only this lambda, not the test.
        ASSERT_NE(dlg, nullptr);
        QTest::keyClicks(dlg->passwordEdit(), QStringLiteral("s3cret"));
        QTest::keyClicks(dlg->confirmEdit(), QStringLiteral("s3cret"));
        ui::testing::clickControl(dlg, Dlg::UseAutoLogin);
        ui::testing::clickControl(dlg, ui::IDOK);
    });
    // Written by the worker and polled by this thread, hence atomic.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        RunKeyFilePasswordRequest(request, calls);
        done = true;
    });
    QElapsedTimer clock;
    clock.start();
    // The dialog needs this thread's event loop, so a plain join here would leave the worker
    // waiting for a dialog that cannot run. The loop gives up after 60 seconds.
    while (!done && clock.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The request and the captured variables are read only after the join, when the worker can no
    // longer write them.
    worker.join();
    EXPECT_EQ(request.result, ui::IDOK);
    ASSERT_EQ(request.digest.size(), 20u);
    EXPECT_EQ(std::vector<std::uint8_t>(request.digest.data(), request.digest.data() + 20), sha1Of("s3cret"));
    EXPECT_EQ(stored, sha1Of("s3cret"));
    EXPECT_EQ(storedFor, 0x1234u);
    EXPECT_TRUE(enabled);
}

} // namespace
} // namespace zxp::enterprise::dialogs
