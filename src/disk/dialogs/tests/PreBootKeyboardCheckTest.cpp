// The pre-boot keyboard check over a scripted layout source, ticked by hand: what it forces at the
// start, how a switch of layout empties and locks the fields, when it warns, and which layout it
// gives back.
#include <gtest/gtest.h>

#include <QLineEdit>

#include "disk/dialogs/PreBootKeyboardCheck.h"
#include "ui/PromptScript.h"
#include "ui/QtText.h"

namespace zxp::commonui {
namespace {

using feapi::keys::InputLayouts;
using feapi::keys::LayoutHandle;

constexpr std::uint32_t kUs = 0x00000409;
constexpr std::uint32_t kGerman = 0x00000407;
constexpr std::uint32_t kFrench = 0x0000040C;
constexpr std::uint32_t kRussian = 0x00000419;
constexpr std::uint32_t kGreek = 0x00000408;

class Layouts final : public InputLayouts
{
public:
    struct Layout
    {
        std::uint32_t klid;
        bool loaderHas;
        bool inSession;
    };
    std::vector<Layout> layouts = {{kUs, true, true},
                                   {kGerman, true, true},
                                   {kFrench, true, false},
                                   {kRussian, false, true},
                                   {kGreek, false, true}};
    std::uint32_t loaderDefault = kGerman;
    std::uint32_t now = kUs;
    std::vector<std::uint32_t> activated;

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
    LayoutHandle fromKlid(std::uint32_t klid) override
    {
        const Layout* l = find(handle(klid));
        return l != nullptr && l->inSession ? handle(klid) : nullptr;
    }
    std::uint32_t loaderDefaultKlid() override { return loaderDefault; }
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
};

constexpr int kName = 10;
constexpr int kPassword = 11;
constexpr int kShow = 12;
constexpr int kLayoutText = 13;
constexpr int kTimer = 0x4E455755;

constexpr ui::Control kControls[] = {
    {.id = kName, .kind = ui::ControlKind::Edit, .rect = {7, 7, 100, 12}},
    {.id = kPassword, .kind = ui::ControlKind::PasswordEdit, .rect = {7, 23, 100, 12}},
    {.id = kShow, .kind = ui::ControlKind::CheckBox, .text = u"Show", .rect = {7, 39, 100, 10}},
    {.id = kLayoutText, .kind = ui::ControlKind::Static, .rect = {7, 53, 100, 8}},
    {.id = ui::IDOK, .kind = ui::ControlKind::DefaultButton, .text = u"OK", .rect = {7, 65, 50, 14}},
};
constexpr ui::DialogTemplate kTemplate{.id = 1, .caption = u"Typing", .size = {120, 85}, .controls = kControls};

struct Rig
{
    explicit Rig(Layouts& layouts, bool fallbackToUs = false) : dialog(kTemplate)
    {
        dialog.Create();
        KeyboardCheckOptions options;
        options.fallbackToUs = fallbackToUs;
        options.fields = {kName, kPassword};
        options.lockedToo = {kShow};
        options.layoutName = kLayoutText;
        options.isActive = [this] { return active; };
        check = std::make_unique<PreBootKeyboardCheck>(dialog, options, layouts);
        defaults = options;
    }
    ~Rig()
    {
        check.reset();
        dialog.DestroyWindow();
    }
    void type() { dialog.control<QLineEdit>(kName)->setText("typed"); }
    bool tick() { return check->onTimer(kTimer); }
    QString name(std::uint32_t klid) const
    {
        return ui::qs(feapi::keys::keyboardLayoutDisplayName(klid).value_or(u""));
    }

    ui::Dialog dialog;
    bool active = true;
    std::unique_ptr<PreBootKeyboardCheck> check;
    KeyboardCheckOptions defaults;
};

TEST(PreBootKeyboardCheck, AnUnsupportedLayoutIsReplacedAtTheStart)
{
    struct Case
    {
        const char* what;
        std::uint32_t start;
        bool defaultInSession;
        bool fallbackToUs;
        std::uint32_t forced; // 0: nothing forced
    };
    const Case cases[] = {
        {"supported", kGerman, true, false, 0},
        {"loader default in the session", kRussian, true, false, kGerman},
        {"loader default not in the session", kRussian, false, false, kUs},
        {"always US", kRussian, true, true, kUs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Layouts layouts;
        layouts.now = c.start;
        layouts.layouts[1].inSession = c.defaultInSession;
        ui::ScriptedPrompts prompts;
        Rig rig(layouts, c.fallbackToUs);
        rig.check->start();
        if (c.forced == 0) {
            EXPECT_TRUE(prompts.shown().empty());
            EXPECT_FALSE(rig.check->forcing());
            EXPECT_TRUE(layouts.activated.empty());
            EXPECT_EQ(rig.dialog.itemText(kLayoutText), rig.name(c.start));
        } else {
            ASSERT_EQ(prompts.shown().size(), 1u);
            EXPECT_EQ(prompts.shown()[0].text,
                      c.forced == kUs ? rig.defaults.setToUs : rig.defaults.setToDefault.arg(rig.name(kGerman)));
            EXPECT_EQ(layouts.activated, std::vector<std::uint32_t>{c.forced});
            EXPECT_TRUE(rig.check->switched());
            EXPECT_EQ(rig.dialog.itemText(kLayoutText), rig.name(c.forced));
        }
        EXPECT_TRUE(rig.dialog.hasTimer(kTimer));
        EXPECT_EQ(rig.dialog.timerInterval(kTimer), 500);
    }
}

TEST(PreBootKeyboardCheck, ASwitchEmptiesTheFieldsAndLocksThemWhileUnsupported)
{
    Layouts layouts;
    ui::ScriptedPrompts prompts;
    Rig rig(layouts);
    rig.check->start();

    // Typing before the first tick is emptied by it: the last layout seen starts empty.
    rig.type();
    ASSERT_TRUE(rig.tick());
    EXPECT_TRUE(rig.dialog.itemText(kName).isEmpty());
    EXPECT_TRUE(rig.dialog.isItemEnabled(kName));

    // The same layout again: nothing happens.
    rig.type();
    rig.tick();
    EXPECT_EQ(rig.dialog.itemText(kName), "typed");

    struct Step
    {
        std::uint32_t layout;
        bool enabled;
        bool warned;
    };
    const Step steps[] = {
        {kRussian, false, true}, // away from a supported layout: warned once
        {kGreek, false, false},  // a second unsupported one: no second warning
        {kGerman, true, false},  // back: fields on, warning re-armed
        {kRussian, false, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.layout);
        prompts.clear();
        rig.type();
        rig.dialog.enableItem(ui::IDOK, true);
        layouts.now = s.layout;
        ASSERT_TRUE(rig.tick());
        EXPECT_TRUE(rig.dialog.itemText(kName).isEmpty());
        for (const int id : {kName, kPassword, kShow})
            EXPECT_EQ(rig.dialog.isItemEnabled(id), s.enabled) << id;
        EXPECT_FALSE(rig.dialog.isItemEnabled(ui::IDOK));
        EXPECT_EQ(rig.dialog.itemText(kLayoutText), s.enabled ? rig.name(s.layout) : rig.defaults.notSupported);
        EXPECT_EQ(prompts.shown().size(), s.warned ? 1u : 0u);
        EXPECT_TRUE(rig.dialog.hasTimer(kTimer)) << "re-armed after every tick";
    }

    // While another window is active the ticks compare nothing.
    rig.active = false;
    layouts.now = kGerman;
    rig.type();
    rig.tick();
    EXPECT_EQ(rig.dialog.itemText(kName), "typed");
    EXPECT_FALSE(rig.check->onTimer(42)) << "other timers are not the check's";
}

// The pre-boot side defaults to the layout the fields were last typed with: the one the check put
// in place of an unsupported one, never the unsupported one it replaced.
TEST(PreBootKeyboardCheck, ThePreBootLayoutIsTheOneTheFieldsWereTypedWith)
{
    const struct
    {
        const char* what;
        std::uint32_t start;
        std::vector<std::uint32_t> switches; // a tick after each
        std::uint32_t preBoot;
    } cases[] = {
        {"a supported layout", kGerman, {}, kGerman},
        {"an unsupported one replaced, before the first tick", kRussian, {}, kUs},
        {"an unsupported one replaced, after the first tick", kRussian, {kUs}, kUs},
        {"then switched to a supported one", kRussian, {kUs, kGerman}, kGerman},
        {"then to an unsupported one, which locks the fields", kRussian, {kUs, kGreek}, kUs},
        {"a supported layout, then an unsupported one", kGerman, {kGerman, kRussian}, kGerman},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Layouts layouts;
        layouts.now = c.start;
        ui::ScriptedPrompts prompts;
        Rig rig(layouts, true);
        rig.check->start();
        for (const std::uint32_t layout : c.switches) {
            layouts.now = layout;
            rig.tick();
        }
        rig.check->stop(); // leaving the page gives the user's own layout back first
        EXPECT_EQ(rig.check->preBootKlid(), c.preBoot);
    }
}

TEST(PreBootKeyboardCheck, TheUsersOwnLayoutComesBack)
{
    Layouts layouts;
    layouts.now = kRussian;
    ui::ScriptedPrompts prompts;
    Rig rig(layouts);
    rig.check->start();
    ASSERT_EQ(layouts.now, kGerman);

    // Leaving the dialog gives the user's layout back; coming back forces again until the first tick.
    rig.check->onActivation(false);
    EXPECT_EQ(layouts.now, kRussian);
    rig.check->onActivation(true);
    EXPECT_EQ(layouts.now, kGerman);

    // The first tick takes the forced layout as seen but keeps the user's as the one to give back;
    // away and back again, the forced layout returns and the fields stay open, untouched.
    rig.tick();
    EXPECT_FALSE(rig.check->forcing());
    rig.type();
    const std::size_t boxes = prompts.shown().size();
    rig.check->onActivation(false);
    EXPECT_EQ(layouts.now, kRussian);
    rig.check->onActivation(true);
    EXPECT_EQ(layouts.now, kGerman) << "the forced layout comes back with the window";
    rig.tick();
    EXPECT_TRUE(rig.dialog.isItemEnabled(kName));
    EXPECT_EQ(rig.dialog.control<QLineEdit>(kName)->text(), "typed");
    EXPECT_EQ(prompts.shown().size(), boxes) << "no warning";

    // A layout the user picks while the window is theirs stays theirs when they leave and return.
    layouts.now = kFrench;
    rig.tick();
    rig.check->onActivation(false);
    rig.check->onActivation(true);
    EXPECT_EQ(layouts.now, kFrench);

    // A forced layout still active at the end is replaced by the user's.
    Layouts second;
    second.now = kGreek;
    Rig other(second);
    other.check->start();
    ASSERT_EQ(second.now, kGerman);
    other.check->finish();
    EXPECT_EQ(second.now, kGreek);
    EXPECT_FALSE(other.dialog.hasTimer(kTimer));
}

} // namespace
} // namespace zxp::commonui
