// The portable-reader password dialogs offscreen: the unlock dialog's texts and lock through a run
// of wrong passwords, its shake, and the chooser's OK under a passphrase policy and its limit.
#include <gtest/gtest.h>

#include <QApplication>

#include "base/codes/DetectorCodes.h"
#include "media/drive-detector/core/DetectorTexts.h"
#include "media/drive-detector/core/RoamConfigure.h"
#include "media/drive-detector/windows/PasswordDialogs.h"
#include "testing/TestEnvironment.h"
#include "ui/DialogTesting.h"
#include "ui/QtText.h"

namespace zxp::rdd {
namespace {

namespace code = codes::detector;
using ui::IDCANCEL;
using ui::IDOK;
using ui::testing::clickControl;
using ui::testing::whenModal;

// One pass over the event queue, so that what Create posted has run before the texts are checked.
void settle()
{
    QCoreApplication::processEvents();
}

// Stands in for the crypto core's SHA-1: the text itself, cut or padded to 20 bytes.
std::uint32_t fakeHash(std::string_view utf8, SecureBuffer& digest)
{
    digest = SecureBuffer(20);
    // "wrong" fills the first five bytes. Texts that agree in their first 20 bytes would give the
    // same digest, so the passwords in these tests differ earlier.
    std::copy_n(utf8.begin(), std::min<std::size_t>(utf8.size(), 20), digest.data());
    return 0;
}

TEST(AskPasswordDialogTest, WrongPasswordsCountDownShakeAndLock)
{
    zxp::testing::ScopedTestEnvironment env;
    // Shared by the two lambdas below: check counts it down and the next query reports it, as a
    // drive would that keeps its own count. It goes 3, 2, 1, 0.
    std::uint8_t left = 3;
    std::uint32_t wrong = 0;
    std::vector<std::uint32_t> states;
    AskPasswordCalls calls;
    calls.hash = fakeHash;
    calls.query = [&](std::uint8_t& limit, std::uint8_t& l) {
        limit = 3;
        l = left;
        return 0u;
    };
    calls.check = [&](const SecureBuffer&) {
        // The first two answers are WrongPassword; the third brings the count to 0 and answers
        // TooManyAttempts.
        --left;
        return left == 0 ? code::TooManyAttempts : code::WrongPassword;
    };
    calls.driveState = [&](std::uint32_t s) { states.push_back(s); };
    AskPasswordDialog d(u"Drive E:", u"Enter the password of drive E:", calls, wrong, nullptr);
    d.Create(false);
    settle();
    EXPECT_TRUE(d.itemText(pwid::Info).isEmpty()) << "a full count says nothing the first time";
    EXPECT_FALSE(d.isItemEnabled(IDOK));

    d.setItemText(pwid::Entry, QStringLiteral("wrong"));
    EXPECT_TRUE(d.isItemEnabled(IDOK));
    // Taken before OnOK, because the shake moves the window and the offsets below are measured
    // from here.
    const QPoint start = d.pos();
    d.OnOK();
    EXPECT_EQ(d.itemText(pwid::Info), QStringLiteral("Incorrect password.\n\nYou have 2 password attempts."));
    EXPECT_TRUE(d.itemText(pwid::Entry).isEmpty()) << "the typed text does not stay in the edit";
    ASSERT_TRUE(d.shaking());
    std::vector<int> xs;
    // The timer is fired by hand, so the test does not depend on real time. Six steps move the
    // window 10 pixels left and back three times, ending where it began.
    while (d.shaking() && d.fireTimer(1))
        xs.push_back(d.pos().x() - start.x());
    EXPECT_EQ(xs, (std::vector<int>{-10, 0, -10, 0, -10, 0}));
    EXPECT_EQ(d.pos(), start);

    d.setItemText(pwid::Entry, QStringLiteral("wrong"));
    d.OnOK();
    EXPECT_TRUE(d.itemText(pwid::Info).startsWith(QStringLiteral("You only have 1 more password attempt")));
    d.setItemText(pwid::Entry, QStringLiteral("wrong"));
    d.OnOK();
    EXPECT_TRUE(d.itemText(pwid::Info).startsWith(QStringLiteral("Zentrox+ Roam has been disabled")));
    // Just the lock reports a drive state; the two wrong passwords before it reported none.
    EXPECT_EQ(states, (std::vector<std::uint32_t>{21}));
    for (const int c : {pwid::Entry, pwid::ShowTyping, static_cast<int>(IDOK)})
        EXPECT_FALSE(d.isItemEnabled(c)) << c;
    EXPECT_TRUE(d.isItemEnabled(IDCANCEL));
}

TEST(AskPasswordDialogTest, WithoutALimitTheThirdWrongPasswordLocksAndTheRightOneOpens)
{
    zxp::testing::ScopedTestEnvironment env;
    std::uint32_t wrong = 0;
    AskPasswordCalls calls;
    calls.hash = fakeHash;
    calls.query = [](std::uint8_t& limit, std::uint8_t& l) {
        // A limit of 0 means that the drive keeps no count, so the lock has to come from the
        // dialog's own count in wrong.
        limit = l = 0;
        return 0u;
    };
    SecureBuffer right;
    ASSERT_EQ(fakeHash("right", right), 0u);
    // Answers 0 for the digest of "right" and WrongPassword otherwise, without ever saying
    // TooManyAttempts.
    calls.check = [&](const SecureBuffer& digest) {
        return std::equal(digest.data(), digest.data() + digest.size(), right.data()) ? 0u : code::WrongPassword;
    };
    {
        AskPasswordDialog d(u"E:", u"", calls, wrong, nullptr);
        d.Create(false);
        settle();
        for (int i = 0; i < 3; ++i) {
            d.setItemText(pwid::Entry, QStringLiteral("nope"));
            d.OnOK();
        }
        EXPECT_EQ(d.itemText(pwid::Info),
                  QStringLiteral("Too many password attempts. Disconnect the drive and try again."));
        EXPECT_FALSE(d.isItemEnabled(pwid::Entry));
    }
    // The count belongs to the caller and outlives the dialog, so it is put back for the second
    // dialog to start unlocked.
    wrong = 0;
    AskPasswordDialog d(u"E:", u"", calls, wrong, nullptr);
    // Set up before DoModal, which does not return until the dialog ends. The ASSERT leaves just
    // this lambda, not the test.
    whenModal([](QWidget* box) {
        auto* dialog = dynamic_cast<AskPasswordDialog*>(box);
        ASSERT_NE(dialog, nullptr);
        dialog->setItemText(pwid::Entry, QStringLiteral("right"));
        EXPECT_TRUE(clickControl(box, IDOK));
    });
    EXPECT_EQ(d.DoModal(), IDOK);
}

TEST(ChoosePasswordDialogTest, APolicyKeepsOkDisabledUntilMetAndConfirmed)
{
    zxp::testing::ScopedTestEnvironment env;
    ChoosePasswordParams p;
    p.caption = detectorText(334);
    p.hash = fakeHash;
    // The two bits that score can set in met.
    p.policy.flags = 0x3;
    p.policy.strength = 40;
    // Met: the first quality at 8 characters, the second with a digit.
    p.policy.score = [](const std::u16string& password, std::uint32_t& met) {
        met = (password.size() >= 8 ? 1u : 0u) |
              (password.find_first_of(u"0123456789") != std::u16string::npos ? 2u : 0u);
        return static_cast<std::uint32_t>(password.size() * 5);
    };
    p.policy.scoreText = [] { return std::u16string(u"Strong"); };
    p.policy.hint = [](std::uint32_t met) { return met == 3 ? std::u16string(u"ok") : std::u16string(u"more"); };
    ChoosePasswordDialog d(p, nullptr);
    d.Create(false);
    EXPECT_EQ(d.resourceId(), 150u);
    EXPECT_TRUE(d.isItemShown(pwid::Quality));
    struct Step
    {
        const char* password;
        const char* confirm;
        bool ok;
    };
    // short1 has a digit but 6 characters and 30 points; longenough has 50 points but no digit;
    // the third row meets the policy with 55 points and met 3 but is confirmed wrongly; the last
    // passes.
    const Step steps[] = {
        {"short1", "short1", false},
        {"longenough", "longenough", false},
        {"longenough1", "longenough2", false},
        {"longenough1", "longenough1", true},
    };
    // The steps reuse one dialog, and the last one leaves a valid pair in the fields for the OnOK
    // below.
    for (const Step& s : steps) {
        d.setItemText(pwid::Entry, QString::fromUtf8(s.password));
        d.setItemText(pwid::Confirm, QString::fromUtf8(s.confirm));
        EXPECT_EQ(d.isItemEnabled(IDOK), s.ok) << s.password << " / " << s.confirm;
    }
    // The box starts unticked without a policy maximum; ticked, the typed limit counts.
    EXPECT_FALSE(d.isChecked(pwid::LimitCheck));
    EXPECT_TRUE(clickControl(&d, pwid::LimitCheck));
    // 99 is above what the dialog accepts, and limit() gives 15 instead.
    d.setItemText(pwid::LimitValue, QStringLiteral("99"));
    d.OnOK();
    EXPECT_EQ(d.limit(), 15);
    SecureBuffer expected;
    ASSERT_EQ(fakeHash("longenough1", expected), 0u);
    EXPECT_TRUE(std::equal(d.digest().begin(), d.digest().end(), expected.data()));
    EXPECT_TRUE(d.itemText(pwid::Entry).isEmpty());
    EXPECT_TRUE(d.itemText(pwid::Confirm).isEmpty());
}

TEST(ChoosePasswordDialogTest, ConfigureOffersEnableChangeOrRemove)
{
    zxp::testing::ScopedTestEnvironment env;
    struct Case
    {
        bool has, disabled;
        const char* ok;
        bool remove;
    };
    // With no password there is nothing to remove; a disabled password can be enabled again or
    // removed; one in use can be changed or removed.
    for (const Case c : {Case{false, false, "&Enable", false}, Case{true, true, "&Enable", true},
                         Case{true, false, "&Change", true}}) {
        ChoosePasswordParams p;
        p.configure = true;
        p.hasPassword = c.has;
        p.passwordDisabled = c.disabled;
        p.policyMaximum = 4;
        p.limit = 2;
        ChoosePasswordDialog d(p, nullptr);
        d.Create(false);
        EXPECT_EQ(d.resourceId(), 152u);
        EXPECT_EQ(d.itemText(IDOK), QString::fromUtf8(c.ok));
        EXPECT_EQ(d.isItemEnabled(pwid::Remove), c.remove);
        // A policy maximum fixes that a limit applies: no box, the value within 1..4.
        EXPECT_FALSE(d.isItemShown(pwid::LimitCheck));
        EXPECT_TRUE(d.isItemShown(pwid::LimitStatic));
        EXPECT_EQ(d.itemInt(pwid::LimitValue), 2);
    }
    ChoosePasswordParams p;
    p.configure = true;
    p.hasPassword = true;
    std::array<std::uint8_t, 20> digest{};
    // Filled with 7 so that the clearing shows: an array of zeros would pass even if
    // chooseRoamPassword left it alone.
    digest.fill(7);
    std::uint8_t limit = 0;
    whenModal([](QWidget* box) { EXPECT_TRUE(clickControl(box, pwid::Remove)); });
    EXPECT_EQ(chooseRoamPassword(MessageHost{}, 'E', p, digest, limit), kConfigureRemove);
    EXPECT_EQ(digest, (std::array<std::uint8_t, 20>{})) << "no digest leaves with another answer";
}

} // namespace
} // namespace zxp::rdd
