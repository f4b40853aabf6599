// The extension's entry: which hosts it installs in, what disables it, reference counting, and its
// settings in the registry.
#include "ExtensionFixture.h"

#include "mail/exchange/ext/ExtensionSettings.h"
#include "platform/registry/RegistryKey.h"

#include <chrono>
#include <thread>

using namespace zxp::exch;
using namespace zxp::exch::testing;
namespace mail = zxp::mail;
namespace win = zxp::win;

namespace {

using EntryTest = ExtensionTest;

// The major version decides first: 12 and 16 are declined quietly and offer no message events.
// Build 1572 of version 11 is declined too, but its root still hands out events, and it disables
// the extension for the process.
TEST_F(EntryTest, OnlyVersion11HostsAndRecentBuildsInstallIt)
{
    struct Case
    {
        const char* version;
        HRESULT compose;
        bool events;
        bool disables;
    };
    const Case cases[] = {
        {"11.0.8217.0", mail::S_OK, true, false},
        {"12.0.6425.0", mail::S_FALSE, false, false},
        {"16.0.0.0", mail::S_FALSE, false, false},
        {"11.0.1572.0", mail::S_FALSE, true, true}, // build 0x624: too old, said once and disabled
    };
    for (const Case& c : cases) {
        // Reloading the extension for each row gives it fresh process state, so one row's outcome
        // does not carry into the next. The notices belong to the fixture and are cleared
        // separately.
        open(c.version);
        scripted.notices.clear();
        auto compose = install(ext::EECONTEXT_SENDNOTEMESSAGE, nullptr);
        EXPECT_EQ(compose->installed, c.compose) << c.version;
        EXPECT_EQ(compose->events != nullptr, c.events) << c.version;
        EXPECT_EQ(extensionProcess().disabled, c.disables) << c.version;
        // Counted straight after the first install, before the other contexts are tried, so it
        // covers that one attempt only.
        EXPECT_EQ(scripted.notices.size(), c.disables ? 1u : 0u) << c.version;
        // These three and the compose context above are the four the extension accepts. Each
        // install's Context is a temporary that releases its interfaces at the end of the
        // statement.
        for (std::uint32_t context : {2u, 7u, 12u})
            EXPECT_EQ(install(context, nullptr)->installed, c.compose) << c.version << " " << context;
    }
    // Contexts other than the four are declined.
    open("11.0.8217.0");
    EXPECT_EQ(install(3, nullptr)->installed, mail::S_FALSE);
}

TEST_F(EntryTest, PolicyAndMissingMapiDecline)
{
    scripted.policy = 0x20;
    EXPECT_EQ(install(ext::EECONTEXT_SENDNOTEMESSAGE, nullptr)->installed, mail::S_FALSE);
    EXPECT_FALSE(extensionProcess().disabled); // policy declines without disabling
    // Cleared so that the declines below can only come from the missing MAPI function and not from
    // the policy.
    scripted.policy = 0;

    // A MAPI library without RTFSync: every context says so again and is declined.
    open("11.0.8217.0", "RTFSync");
    EXPECT_EQ(install(ext::EECONTEXT_SENDNOTEMESSAGE, nullptr)->installed, mail::S_FALSE);
    EXPECT_EQ(install(ext::EECONTEXT_READNOTEMESSAGE, nullptr)->installed, mail::S_FALSE);
    ASSERT_EQ(scripted.notices.size(), 2u);
    EXPECT_NE(scripted.notices[0].find(u"Please report 2000 to"), std::u16string::npos);
}

// Follows the reference counts by hand. install() leaves the root with one reference and
// separately holds its events, and the test then lets the events outlive the root.
TEST_F(EntryTest, AnEarlyReleaseLeavesTheRootUsable)
{
    ComPtr<mapi::MapiMessage> m = parse("From: a@example.org\r\nTo: b@example.org\r\nSubject: x\r\n\r\nbody\r\n");
    auto c = install(ext::EECONTEXT_SENDNOTEMESSAGE, m.get());
    ASSERT_EQ(c->installed, mail::S_OK);
    // The host hands the root out and takes it back: nothing may be torn down yet.
    c->root->AddRef();
    // The count falls from 2 to 1 although an events pointer is also outstanding, so references to
    // the events are not counted on the root.
    EXPECT_EQ(c->root->Release(), 1u);
    ext::IExchExtMessageEvents* again = nullptr;
    ASSERT_EQ(c->root->QueryInterface(ext::IID_IExchExtMessageEvents, reinterpret_cast<void**>(&again)), mail::S_OK);
    // The mark has to be on the message before OnRead, which copies it into the root's window
    // state. That state is checked next.
    markForEncryption(m.get());
    EXPECT_EQ(again->OnRead(c->callback), mail::S_FALSE);
    EXPECT_EQ(c->root->window().encryptOnSend, 1u);
    // The events may outlive their root: calls then do nothing.
    c->events->Release();
    // Both pointers are nulled once released, because Context's destructor releases whatever is
    // not null and would otherwise drop the same reference twice.
    c->events = nullptr;
    c->root->Release();
    c->root = nullptr;
    EXPECT_EQ(again->OnRead(c->callback), mail::S_FALSE);
    EXPECT_EQ(again->OnWriteComplete(c->callback, 0), mail::S_FALSE);
    // again is a raw pointer outside the Context, so its reference is given back by hand.
    again->Release();
}

using SettingsTest = ExtensionTest;

// Reads the registry directly, past the extension's own loading and any defaults it fills in. A
// missing key gives nullopt, which compares unequal to every number, so an unwritten value fails
// the check.
std::optional<std::uint32_t> stored(std::u16string_view name)
{
    zxp::platform::RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, kOutlookSettingsKey) != win::ERROR_SUCCESS)
        return std::nullopt;
    return key.readDword(name);
}

TEST_F(SettingsTest, DefaultsAreWrittenAndStoredValuesKept)
{
    {
        // The fixture has already stored the defaults, so the whole settings key is deleted first.
        // Only then do the values found below prove that loading wrote them.
        zxp::platform::RegistryKey root;
        ASSERT_EQ(root.create(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client"), win::ERROR_SUCCESS);
        (void)root.deleteTree(u"Outlook");
    }
    EXPECT_EQ(LoadExtensionSettings(), ExtensionSettings{});
    const std::pair<std::u16string_view, std::uint32_t> defaults[] = {
        {u"AutoDecrypt", 0},   {u"EncryptAttachments", 1}, {u"ChangeSubject", 0}, {u"ForceViewer", 0},
        {u"FormatWarning", 1}, {u"StartUpWarning", 1},     {u"DeleteWarning", 2}, {u"AutoSave", 0},
        {u"ViewerWarning", 1}, {u"PreferEncrypted", 0}};
    for (const auto& [name, value] : defaults)
        EXPECT_EQ(stored(name), value) << std::string(name.begin(), name.end());

    // DeleteWarning defaults to 2, so 0 and 1 are both values a user has set. Each must survive a
    // load followed by a save without returning to the default.
    for (std::uint32_t warning : {0u, 1u}) {
        zxp::platform::RegistryKey key;
        ASSERT_EQ(key.open(win::HKEY_CURRENT_USER, kOutlookSettingsKey, win::KEY_ALL_ACCESS), win::ERROR_SUCCESS);
        ASSERT_EQ(key.writeDword(u"DeleteWarning", warning), win::ERROR_SUCCESS);
        SaveExtensionSettings(LoadExtensionSettings());
        EXPECT_EQ(stored(u"DeleteWarning"), warning);
    }
}

TEST_F(SettingsTest, AChangeElsewhereIsSeenAndPolicyForcesPreferEncrypted)
{
    // Reads the settings once before the outside change, so that the later read has to replace a
    // value already seen.
    EXPECT_EQ(CurrentSettings().autoDecrypt, 0u);
    {
        // Another process writes the key: this one sees it at its next look.
        zxp::platform::RegistryKey key;
        ASSERT_EQ(key.open(win::HKEY_CURRENT_USER, kOutlookSettingsKey, win::KEY_ALL_ACCESS), win::ERROR_SUCCESS);
        ASSERT_EQ(key.writeDword(u"AutoDecrypt", 1), win::ERROR_SUCCESS);
    }
    // The registry tells watchers a moment later.
    for (int i = 0; i < 200 && CurrentSettings().autoDecrypt != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The loop above polls up to 200 times at 25 ms, about five seconds, and stops as soon as the
    // change shows. This check reports the failure if it never does.
    EXPECT_EQ(CurrentSettings().autoDecrypt, 1u);

    scripted.policy = 0x10000;
    auto c = install(ext::EECONTEXT_SENDNOTEMESSAGE, nullptr);
    // The policy overrides the value in the root's window only. Saving the current settings
    // afterwards must still leave 0 in the registry, so the forced choice does not outlast the
    // policy.
    EXPECT_EQ(c->root->window().preferEncrypted, 1u);
    SaveExtensionSettings(CurrentSettings());
    EXPECT_EQ(stored(u"PreferEncrypted"), 0u);
}

TEST_F(SettingsTest, ViewerFontAndHostVersion)
{
    ViewerFontSettings font;
    {
        zxp::platform::RegistryKey key;
        ASSERT_EQ(key.create(win::HKEY_CURRENT_USER, kOutlookSettingsKey), win::ERROR_SUCCESS);
        (void)key.deleteValue(u"fName");
        // A size is stored while the name has been removed, so the two are seen to be read
        // independently: the stored 20 is used, and the missing name falls back to Courier New.
        ASSERT_EQ(key.writeDword(u"fSize", 20), win::ERROR_SUCCESS);
    }
    ASSERT_TRUE(ReadViewerFontSettings(font));
    EXPECT_EQ(font.size, 20u);
    EXPECT_EQ(font.name, u"Courier New");
    EXPECT_EQ(GetOutlookMajorVersion("11.0.8217.0"), 11u);
    EXPECT_EQ(GetOutlookMajorVersion("16.0"), 16u);
    {
        zxp::platform::RegistryKey machine;
        // The machine-wide value is written only after the two version strings have been checked,
        // so their results, 11 and 16, cannot have come from it.
        ASSERT_EQ(machine.create(win::HKEY_LOCAL_MACHINE, kOutlookSettingsKey), win::ERROR_SUCCESS);
        ASSERT_EQ(machine.writeDword(u"OutlookVer", 10), win::ERROR_SUCCESS);
    }
    EXPECT_EQ(GetOutlookMajorVersion(""), 10u);
}

} // namespace
