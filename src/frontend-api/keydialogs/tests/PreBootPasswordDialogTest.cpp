/*
 * Runs the pre-boot password dialog against an in-memory table of keyboard layouts and a scripted
 * recorder of message boxes. The fixture installs both fakes, opens the dialog and fires its
 * layout timer by hand; a test then changes the layout in use, ticks, and checks the fields, the
 * OK button and the messages. The dialog reads and switches layouts through the installed
 * InputLayouts object, so the fake has to be in place before a dialog opens. One test adds fake
 * logind and portal services, and the last one enters through the exported function.
 */
#include "frontend-api/keydialogs/PreBootPasswordDialog.h"
#include "frontend-api/TokenCalls.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/dialogs/QualityBar.h"
#include "testing/Capabilities.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"
#include "ui/session/tests/FakeLogind.h"

#include <QApplication>
#include <QLabel>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

using namespace zxp::feapi;
using namespace zxp::feapi::keys;
namespace code = zxp::feapi::code;
using namespace zxp::ui;
using zxp::ui::testing::clickControl;
using zxp::ui::testing::whenModal;

namespace {

constexpr std::uint32_t kUs = 0x0409;
constexpr std::uint32_t kGerman = 0x0407;
constexpr std::uint32_t kFrench = 0x040C;
constexpr std::uint32_t kRussian = 0x0419;
constexpr std::uint32_t kGreek = 0x0408;

// A session's layouts: which the loader has, which the session can switch to, which is in use.
class FakeLayouts final : public InputLayouts
{
public:
    struct Layout
    {
        std::uint32_t klid;
        bool loaderHas;
        bool inSession;
    };
    // Construction makes this object the source of layouts and keeps the one it replaces, which
    // the destructor puts back so that later tests in the process are unaffected.
    FakeLayouts() { m_previous = setInputLayouts(this); }
    ~FakeLayouts() override { setInputLayouts(m_previous); }

    // One row for each mix the tests need: US and German work in both places, French is known to
    // the loader but not offered by the session, and Russian and Greek are the reverse. Tests
    // reach US as row 0 and German as row 1, so keep those two in place.
    std::vector<Layout> layouts = {{kUs, true, true},
                                   {kGerman, true, true},
                                   {kFrench, true, false},
                                   {kRussian, false, true},
                                   {kGreek, false, true}};
    std::uint32_t loaderDefault = kGerman;
    std::uint32_t now = kUs;
    std::vector<std::uint32_t> activated;

    // The layout number itself, cast to the handle type, serves as the handle. It is only compared
    // here, never dereferenced.
    static LayoutHandle handle(std::uint32_t klid) { return reinterpret_cast<LayoutHandle>(std::uintptr_t(klid)); }
    const Layout* find(LayoutHandle h) const
    {
        for (const Layout& l : layouts)
            if (handle(l.klid) == h)
                return &l;
        return nullptr;
    }

    bool isAvailable(LayoutHandle h) override
    {
        const Layout* l = find(h);
        return l != nullptr && l->loaderHas;
    }
    std::uint32_t klidOf(LayoutHandle h) override
    {
        const Layout* l = find(h);
        return l != nullptr ? l->klid : 0;
    }
    // Null when the session cannot switch to the layout, even if the loader has it: French
    // (0x040C) gives null, German (0x0407) its handle. Clearing inSession on the German row is how
    // a test makes the loader's default unreachable.
    LayoutHandle fromKlid(std::uint32_t klid) override
    {
        const Layout* l = find(handle(klid));
        return l != nullptr && l->inSession ? handle(klid) : nullptr;
    }
    std::uint32_t loaderDefaultKlid() override { return loaderDefault; }
    // Handed out without looking at the table, so a session lacking US shows up only when
    // activate() refuses it.
    LayoutHandle usKeyboard() override { return handle(kUs); }
    LayoutHandle current() override { return handle(now); }
    bool activate(LayoutHandle h) override
    {
        const Layout* l = find(h);
        if (l == nullptr || !l->inSession)
            return false;
        now = l->klid;
        activated.push_back(now);
        return true;
    }

private:
    InputLayouts* m_previous = nullptr;
};

// The dialog as the window the user works in, or not.
class TestDialog : public PreBootPasswordDialog
{
public:
    using PreBootPasswordDialog::PreBootPasswordDialog;
    bool active = true;
    // The flag is set before the event is delivered, so activeNow() already gives the new answer
    // while the dialog handles the change. No window manager takes part, and the real focus does
    // not matter.
    void setActive(bool a)
    {
        active = a;
        QEvent e(QEvent::ActivationChange);
        changeEvent(&e);
    }

protected:
    bool activeNow() const override { return active; }
};

class PreBootPasswordDialogTest : public ::testing::Test
{
protected:
    // The layout check needs the event loop, so returning without processing events would let a
    // test see the dialog before any switch or message.
    std::unique_ptr<TestDialog> open(PreBootOptions o = {})
    {
        auto d = std::make_unique<TestDialog>(std::move(o));
        EXPECT_TRUE(d->Create());
        QApplication::processEvents(); // the layout check after the first show
        return d;
    }
    static void tick(TestDialog& d) { EXPECT_TRUE(d.fireTimer(kLayoutWatchTimer)); }

    FakeLayouts layouts;
    ScriptedPrompts prompts;
};

// The cases trace the choice: a layout the loader has is kept; otherwise US is taken if
// fallbackToUs is set, else the loader's default, and US again if the session cannot switch to
// that default. Russian with German out of the session therefore ends on US.
TEST_F(PreBootPasswordDialogTest, TheLayoutCheckSwitchesAnUnsupportedLayoutOnce)
{
    struct Case
    {
        const char* label;
        std::uint32_t start;
        bool fallbackToUs;
        bool loaderDefaultInSession;
        const char* message; // start of the message shown, null for none
        std::uint32_t icon;
        std::uint32_t typedIn; // the layout in use afterwards
    };
    const Case cases[] = {
        {"supported", kGerman, false, true, nullptr, 0, kGerman},
        {"unsupported, US fallback", kRussian, true, true, "Your current desktop keyboard layout is not supported",
         MB_ICONINFORMATION, kUs},
        {"unsupported, loader default", kRussian, false, true,
         "Your current desktop keyboard layout is not installed for Pre-boot Authentication.\n\nYour keyboard input "
         "will be "
         "set to German",
         MB_ICONWARNING, kGerman},
        {"unsupported, loader default not in the session", kRussian, false, false,
         "Your current desktop keyboard layout is not installed for Pre-boot Authentication.\n\nYour keyboard input "
         "will be "
         "set to US.",
         MB_ICONWARNING, kUs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The fakes are shared by all the cases, so what the previous one left, including a German
        // row switched off, has to be reset before the next dialog opens.
        prompts.clear();
        layouts.now = c.start;
        layouts.activated.clear();
        layouts.layouts[1].inSession = c.loaderDefaultInSession;
        auto d = open(PreBootOptions{.fallbackToUs = c.fallbackToUs});
        ASSERT_EQ(prompts.shown().size(), c.message ? 1u : 0u);
        if (c.message) {
            EXPECT_TRUE(prompts.shown()[0].text.startsWith(QString::fromUtf8(c.message)))
                << prompts.shown()[0].text.toStdString();
            EXPECT_EQ(prompts.shown()[0].icon(), c.icon);
            EXPECT_EQ(prompts.shown()[0].caption, QStringLiteral("Zentrox+"));
        }
        EXPECT_EQ(layouts.now, c.typedIn);
        EXPECT_EQ(d->switched(), c.message != nullptr);
        EXPECT_TRUE(d->hasTimer(kLayoutWatchTimer));
        EXPECT_EQ(d->timerInterval(kLayoutWatchTimer), 500);
        // The first tick must accept the layout now in use: the field is enabled and the message
        // count stays as it was, so the watch does not warn about a layout the check has already
        // replaced.
        tick(*d);
        EXPECT_TRUE(d->isItemEnabled(PreBootPasswordDialog::Password));
        EXPECT_FALSE(d->itemText(PreBootPasswordDialog::LayoutName).isEmpty());
        EXPECT_EQ(prompts.shown().size(), c.message ? 1u : 0u);
    }
}

// Each step changes the layout and ticks once. Russian warns; Greek follows with no supported
// layout between, so it is refused silently; German enables the fields and arms the warning again;
// the second Greek warns.
TEST_F(PreBootPasswordDialogTest, UnsupportedLayoutsRefuseInputAndWarnOnceUntilASupportedOneIsChosen)
{
    auto d = open();
    tick(*d);
    d->setItemText(PreBootPasswordDialog::Password, QStringLiteral("abc"));
    d->setItemText(PreBootPasswordDialog::Confirm, QStringLiteral("abc"));
    ASSERT_TRUE(d->isItemEnabled(IDOK));

    struct Step
    {
        std::uint32_t layout;
        bool enabled;
        bool warns;
    };
    const Step steps[] = {
        {kRussian, false, true}, {kGreek, false, false}, {kGerman, true, false}, {kGreek, false, true}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.layout);
        prompts.clear();
        layouts.now = s.layout;
        tick(*d);
        EXPECT_TRUE(d->itemText(PreBootPasswordDialog::Password).isEmpty());
        EXPECT_TRUE(d->itemText(PreBootPasswordDialog::Confirm).isEmpty());
        EXPECT_EQ(d->isItemEnabled(PreBootPasswordDialog::Password), s.enabled);
        EXPECT_EQ(d->isItemEnabled(PreBootPasswordDialog::Confirm), s.enabled);
        // Nothing is typed again during the steps, so OK stays disabled for German too, although
        // its fields are enabled.
        EXPECT_FALSE(d->isItemEnabled(IDOK));
        if (!s.enabled) {
            EXPECT_EQ(d->itemText(PreBootPasswordDialog::LayoutName), QStringLiteral("Not Supported"));
        }
        ASSERT_EQ(prompts.shown().size(), s.warns ? 1u : 0u);
        if (s.warns) {
            EXPECT_TRUE(prompts.shown()[0].text.startsWith(
                QStringLiteral("The desktop keyboard layout you have selected is not supported by Zentrox+.")));
        }
    }
}

// With row 0 closed, activate() refuses US and Russian stays in use. The dialog must then not
// report a switch, and the next tick treats the layout like any other unsupported one.
TEST_F(PreBootPasswordDialogTest, ASubstituteThatCannotBeHadLeavesInputRefused)
{
    layouts.layouts[0].inSession = false; // US cannot be switched to in this session
    layouts.now = kRussian;
    prompts.answer(IDOK);
    prompts.answer(IDOK);
    auto d = open(PreBootOptions{.fallbackToUs = true});
    EXPECT_FALSE(d->switched());
    tick(*d);
    EXPECT_FALSE(d->isItemEnabled(PreBootPasswordDialog::Password));
    EXPECT_EQ(d->itemText(PreBootPasswordDialog::LayoutName), QStringLiteral("Not Supported"));
}

TEST_F(PreBootPasswordDialogTest, TheSubstituteHoldsOnlyWhileTheDialogIsActive)
{
    layouts.now = kRussian;
    prompts.answer(IDOK);
    auto d = open(PreBootOptions{.fallbackToUs = true});
    tick(*d);
    ASSERT_EQ(layouts.now, kUs);
    // Losing activation puts the user's Russian layout back in use and clears switched();
    // regaining it applies US again. The tick afterwards shows that input is still accepted after
    // the round trip.
    d->setActive(false);
    EXPECT_EQ(layouts.now, kRussian);
    EXPECT_FALSE(d->switched());
    d->setActive(true);
    EXPECT_EQ(layouts.now, kUs);
    EXPECT_TRUE(d->switched());
    tick(*d);
    EXPECT_TRUE(d->isItemEnabled(PreBootPasswordDialog::Password));
}

// Both policy passwords have eight letters and differ only in the capital A: abcdefgh lacks the
// upper case letter that the flags 0x0D (1 + 4 + 8) ask for, Abcdefgh has it. Without a policy
// equality alone decides, with case significant and an empty pair refused.
TEST_F(PreBootPasswordDialogTest, OkNeedsTheSamePasswordTwiceAndThePolicy)
{
    struct Case
    {
        const char* label;
        bool policy;
        const char* password;
        const char* confirm;
        bool ok;
    };
    // Policy 0x01 | 0x04 | 0x08: a minimum length, upper and lower case letters.
    const Case cases[] = {
        {"empty", false, "", "", false},
        {"different", false, "abc", "abd", false},
        {"case differs", false, "abc", "ABC", false},
        {"same, no policy", false, "abc", "abc", true},
        {"same, policy not met", true, "abcdefgh", "abcdefgh", false},
        {"same, policy met", true, "Abcdefgh", "Abcdefgh", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto d = open(PreBootOptions{.policyGiven = c.policy, .policyFlags = 0x0D, .policyStrength = 8});
        EXPECT_EQ(d->targetScore() != 0, c.policy);
        EXPECT_EQ(d->isItemShown(PreBootPasswordDialog::Quality), c.policy);
        tick(*d);
        d->setItemText(PreBootPasswordDialog::Password, QString::fromUtf8(c.password));
        d->setItemText(PreBootPasswordDialog::Confirm, QString::fromUtf8(c.confirm));
        EXPECT_EQ(d->isItemEnabled(IDOK), c.ok);
        if (c.policy) {
            EXPECT_GT(d->qualityBar()->quality(), 0);
        }
    }
}

TEST_F(PreBootPasswordDialogTest, EscapeOnlyWhenCancelIsAllowed)
{
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        auto d = open(PreBootOptions{.cancelAllowed = allowed});
        d->OnCancel();
        // The end code is -1 while the dialog is still open, so a refused Escape must leave it at
        // that.
        EXPECT_EQ(d->endCode(), allowed ? IDCANCEL : -1);
    }
}

TEST_F(PreBootPasswordDialogTest, TheEndOfTheSessionIsRefusedAndTheUserToldWhy)
{
    auto d = open();
    prompts.answer(IDOK);
    EXPECT_FALSE(d->endSessionQuery());
    QApplication::processEvents();
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text,
              QStringLiteral("Please complete this step before shutting down or logging off the user."));
    EXPECT_EQ(prompts.shown()[0].icon(), MB_ICONERROR);
    EXPECT_LT(d->endCode(), 0);
}

// A power-off or restart through logind, and a log-off on a Wayland desktop, never ask the
// session's programs: logind and the desktop's portal hold them off while the dialog is open, and
// only then.
TEST_F(PreBootPasswordDialogTest, LogindAndTheDesktopHoldOffTheEndOfTheSessionWhileTheDialogIsOpen)
{
    zxp::ui::testing::FakeLogind logind;
    zxp::ui::testing::FakeInhibitPortal portal;
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ASSERT_TRUE(logind.start());
    ASSERT_TRUE(portal.start());
    // What the desktop shows beside its refusal; the message box's text is for the user alone.
    const QString why = QStringLiteral("A mandatory Zentrox+ transaction is in progress.");
    const struct
    {
        const char* what;
        bool cancelAllowed;
        std::function<void(TestDialog&)> end;
        bool heldAfter;
    } cases[] = {
        {"refused Escape", false, [](TestDialog& d) { d.OnCancel(); }, true},
        {"cancelled", true, [](TestDialog& d) { d.OnCancel(); }, false},
        {"closed by its owner", false, [](TestDialog& d) { d.DestroyWindow(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both fakes live through all the cases and keep their earlier entries, so the count
        // before opening is also the index of this dialog's own inhibitor: 0, 1, then 2. The
        // portal's list grows in step, one request for each dialog.
        const std::size_t before = logind.inhibitors().size();
        auto d = open(PreBootOptions{.cancelAllowed = c.cancelAllowed});
        const auto inhibitors = logind.inhibitors();
        ASSERT_EQ(inhibitors.size(), before + 1);
        EXPECT_EQ(inhibitors.back().what, QStringLiteral("shutdown"));
        EXPECT_EQ(inhibitors.back().mode, QStringLiteral("block"));
        EXPECT_EQ(inhibitors.back().why, why);
        EXPECT_TRUE(logind.held(before));
        auto requests = portal.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().flags, 1u) << "log-off";
        EXPECT_EQ(requests.back().reason, why);
        EXPECT_FALSE(requests.back().closed);
        c.end(*d);
        // The refused Escape must leave both holds in place, whereas cancelling or destroying the
        // window must drop them before the object itself is gone.
        EXPECT_EQ(logind.released(before, c.heldAfter ? 200 : 5000), !c.heldAfter);
        EXPECT_EQ(portal.requests().back().closed, !c.heldAfter);
        // Destroying the object must release whatever is left, which for the refused Escape is the
        // first release.
        d.reset();
        EXPECT_TRUE(logind.released(before)) << "the block outlived the dialog";
        EXPECT_TRUE(portal.requests().back().closed) << "the log-off hold outlived the dialog";
    }
}

TEST_F(PreBootPasswordDialogTest, TheUserNameIsShownAsTextInBold)
{
    // Names and leads carry markup and entities on purpose: the label must show them letter for
    // letter, with the double space kept, and only the name may be bold. A caller's lead is joined
    // to the name by one space.
    const struct
    {
        const char* what;
        PreBootOptions options;
        QString shown, bold;
    } cases[] = {
        {"the library's lead",
         {.userName = u"<i>kim</i>"},
         QStringLiteral("  New pre-boot user name being added is: <i>kim</i>"),
         QStringLiteral("<i>kim</i>")},
        {"a caller's lead",
         {.userName = u"jo  &amp; co", .userLead = u"Set <b>the</b> password for"},
         QStringLiteral("Set <b>the</b> password for jo  &amp; co"),
         QStringLiteral("jo  &amp; co")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = open(c.options);
        const auto* line = d->control<QLabel>(PreBootPasswordDialog::UserLine);
        ASSERT_NE(line, nullptr);
        const zxp::ui::testing::ShownText shown = zxp::ui::testing::shownText(line);
        EXPECT_EQ(shown.text, c.shown);
        EXPECT_EQ(shown.boldRuns, QStringList{c.bold});
    }
}

// Through the export: the UTF-8 buffer rule, the digest over exactly the UTF-8 bytes and the layout.
TEST_F(PreBootPasswordDialogTest, TheSkipNoteIsBoldAndOnlyShownWhenAsked)
{
    for (bool asked : {false, true}) {
        SCOPED_TRACE(asked);
        auto d = open(PreBootOptions{.showSkipNote = asked});
        EXPECT_EQ(d->isItemShown(PreBootPasswordDialog::SkipNote), asked);
        auto* note = d->control<QLabel>(PreBootPasswordDialog::SkipNote);
        ASSERT_NE(note, nullptr);
        EXPECT_TRUE(note->font().bold());
    }
}

// The size counts UTF-8 bytes including the closing zero, not characters: two characters of two
// bytes each need 2 * 2 + 1 = 5, so 4 is too small.
TEST_F(PreBootPasswordDialogTest, ThePasswordBufferMustHoldTheTextAndItsZero)
{
    struct Case
    {
        const char* label;
        QString password;
        std::uint32_t size;
        std::uint32_t result;
    };
    const Case cases[] = {
        {"ten characters, ten bytes", QStringLiteral("abcdefghij"), 10, code::BufferTooSmall},
        {"ten characters, eleven bytes", QStringLiteral("abcdefghij"), 11, 0},
        {"two characters, four UTF-8 bytes", QStringLiteral("\u00e4\u00f6"), 4, code::BufferTooSmall},
        {"two characters, five bytes", QStringLiteral("\u00e4\u00f6"), 5, 0},
    };
    layouts.now = kGerman;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Set up before the call, because the export blocks in its modal dialog until the callback
        // clicks OK.
        whenModal([&](QWidget* w) {
            QApplication::processEvents();
            auto* d = static_cast<PreBootPasswordDialog*>(w);
            d->setItemText(PreBootPasswordDialog::Password, c.password);
            d->setItemText(PreBootPasswordDialog::Confirm, c.password);
            clickControl(d, IDOK);
        });
        std::array<std::uint8_t, 20> digest{};
        std::array<char, 16> out{};
        // The filler makes an untouched buffer recognisable after a call that fails.
        out.fill('#');
        std::uint32_t klid = 0;
        const std::uint32_t r = ZxpFEApi_FDEPassSet(nullptr, u"kim", 0, 0, 0, nullptr, nullptr, nullptr, digest.data(),
                                                    out.data(), c.size, &klid);
        EXPECT_EQ(r, c.result);
        const QByteArray utf8 = c.password.toUtf8();
        std::array<std::uint8_t, 20> expected{};
        passwordDigest(reinterpret_cast<const std::uint8_t*>(utf8.constData()), std::size_t(utf8.size()),
                       expected.data());
        EXPECT_EQ(digest, expected); // written first, also when the password does not fit
        if (r == 0) {
            EXPECT_EQ(QByteArray(out.data()), utf8);
            EXPECT_EQ(klid, kGerman);
        } else {
            EXPECT_EQ(out[0], '#');
            EXPECT_EQ(klid, 0u);
        }
    }
}

} // namespace
