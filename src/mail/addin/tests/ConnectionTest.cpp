// The add-in object: its ribbon documents, connecting by host version and policy, its sinks, the
// settings with machine values and locks, and which wrapper an item's marks belong to.
#include "AddinFixture.h"

#include "mail/addin/AddinTexts.h"
#include "mail/addin/MailItemWrapper.h"
#include "mail/addin/RibbonDocuments.h"
#include "mail/host/om/Ribbon.h"

#include "testing/ReadRest.h"
#include "ui/resources/GraphicsAssets.h"

#include <fstream>

namespace zxp::mail::addin::testing {
namespace {

// Newlines at the end of the file are dropped, as the generated document has none there.
// Everything else is compared exactly.
std::string golden(const std::string& name)
{
    std::ifstream in(std::string(ZXP_ADDIN_GOLDEN_DIR) + "/" + name);
    std::string text = zxp::testing::readRest(in);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// The compose id is written in small letters to check that case is ignored, and the contact id
// stands for a ribbon the add-in does not fill. Each document must also be accepted by the host's
// own parser, which a comparison of texts would not show.
TEST(RibbonDocuments, MatchTheGoldenDocumentsAndRead)
{
    const struct
    {
        std::u16string id;
        std::string file;
    } cases[] = {{u"Microsoft.Outlook.Explorer", "explorer.xml"},
                 {u"microsoft.outlook.mail.compose", "compose.xml"},
                 {u"Microsoft.Outlook.Mail.Read", "read.xml"},
                 {u"Microsoft.Outlook.Contact", "other.xml"}};
    for (const auto& c : cases) {
        const std::u16string xml = ribbonDocument(c.id);
        EXPECT_EQ(platform::toUtf8Lossy(xml), golden(c.file)) << c.file;
        EXPECT_TRUE(om::parseCustomUI(xml).has_value()) << c.file;
    }
}

// The major number goes into the upper 16 bits and the minor into the lower: "12.3.1" gives
// 0x000C0003. A text without a dot gives 0, which counts as older than every supported host. In
// the last case 64 characters come before the second dot (two digits, a dot and 61 zeros), so the
// minor number is read up to the cut and is still 0.
TEST(AddinVersion, ParsesMajorAndMinor)
{
    const struct
    {
        std::u16string text;
        std::uint32_t word;
    } cases[] = {{u"12.0.4518.1014", 0x000C0000},
                 {u"16.0.0.0", 0x00100000},
                 {u"14.7", 0x000E0000}, // one dot: minor 0
                 {u"11.0.5510", 0x000B0000},
                 {u"16", 0},
                 {u"", 0},
                 {u"16." + std::u16string(61, u'0') + u".5", 0x00100000}}; // the second dot lies past the cut
    for (const auto& c : cases)
        EXPECT_EQ(CCOMConnect::parseVersion(c.text), c.word) << platform::toUtf8Lossy(c.text);
    EXPECT_EQ(CCOMConnect::parseVersion(u"12.3.1"), 0x000C0003u);
}

// Adds nothing to the fixture; the name of its own gives these tests a suite, and with it a token
// agent, of their own.
class ConnectionTest : public AddinTest
{};

// The first row is the oldest version accepted here. "11.0" is too old, "16" has no dot and
// therefore reads as version 0, and the last row has a good version but a policy that forbids the
// add-in.
TEST_F(ConnectionTest, OldHostsAndForbiddingPolicyAreRefused)
{
    const struct
    {
        std::string version;
        std::uint32_t policy;
        HRESULT expected;
    } cases[] = {{"12.0.0.0", 0, S_OK}, {"11.0", 0, E_ABORT}, {"16", 0, E_ABORT}, {"16.0.0.0", 0x20, E_ABORT}};
    for (const auto& c : cases) {
        // A copy of the fixture's settings with only the version changed, so each host works on
        // the same test folders.
        MailHostSettings settings = app->settings();
        settings.version = c.version;
        om::ComPtr<om::HostApplication> host(om::HostApplication::create(settings));
        scripted.policy = c.policy;
        om::ComPtr<CCOMConnect> a(new CCOMConnect());
        EXPECT_EQ(a->OnConnection(host.get(), om::ext_cm_Startup, nullptr), c.expected) << c.version;
        if (c.expected == S_OK) {
            EXPECT_NE(a->sinkCookie(CCOMConnect::SinkItemSend), kNotConnected);
            (void)a->OnDisconnection(om::ext_dm_HostShutdown);
        } else {
            // A refusal must leave nothing connected, so every row is checked and no disconnection
            // is needed afterwards.
            for (std::size_t row = 0; row < CCOMConnect::kSinkCount; ++row)
                EXPECT_EQ(a->sinkCookie(static_cast<CCOMConnect::SinkRow>(row)), kNotConnected);
        }
    }
}

// The host as the add-in sees it, with the event connections a test names refused.
struct RefusingApplication final : om::RefCounted<om::_Application>
{
    // The double keeps a plain pointer to the host and holds it by a reference taken here and
    // released in the destructor.
    explicit RefusingApplication(om::HostApplication* host) : inner(host) { inner->AddRef(); }
    ~RefusingApplication() override { inner->Release(); }
    HRESULT QueryInterface(const om::Guid& iid, void** out) override
    {
        if (iid != om::IID_IUnknown && iid != om::IID__Application)
            return E_NOINTERFACE;
        AddRef();
        *out = static_cast<om::_Application*>(this);
        return S_OK;
    }
    std::u16string Version() override { return inner->Version(); }
    HRESULT CreateMailItem(om::_MailItem** out) override { return inner->CreateMailItem(out); }
    HRESULT GetItemFromID(const std::u16string& id, om::_MailItem** out) override
    {
        return inner->GetItemFromID(id, out);
    }
    HRESULT ActiveInspectorItem(om::_MailItem** out) override { return inner->ActiveInspectorItem(out); }
    HRESULT AdviseApplicationEvents(om::ApplicationEvents* sink, std::uint32_t* cookie) override
    {
        // With a refusal set, the host is not asked at all and the cookie is not written; S_OK
        // means the call goes through.
        return applicationRefusal != S_OK ? applicationRefusal : inner->AdviseApplicationEvents(sink, cookie);
    }
    HRESULT UnadviseApplicationEvents(std::uint32_t cookie) override
    {
        return inner->UnadviseApplicationEvents(cookie);
    }
    HRESULT ActiveExplorer(om::_Explorer** out) override { return inner->ActiveExplorer(out); }
    HRESULT ActiveInspector(om::_Inspector** out) override { return inner->ActiveInspector(out); }
    om::HostWindow ActiveWindow() override { return inner->ActiveWindow(); }
    HRESULT AdviseInspectorsEvents(om::InspectorsEvents* sink, std::uint32_t* cookie) override
    {
        return inner->AdviseInspectorsEvents(sink, cookie);
    }
    HRESULT UnadviseInspectorsEvents(std::uint32_t cookie) override { return inner->UnadviseInspectorsEvents(cookie); }
    HRESULT AdviseExplorerEvents(om::ExplorerEvents* sink, std::uint32_t* cookie) override
    {
        // Refused separately from the application's events, because the add-in reports a failure
        // here in its own way.
        return explorerRefusal != S_OK ? explorerRefusal : inner->AdviseExplorerEvents(sink, cookie);
    }
    HRESULT UnadviseExplorerEvents(std::uint32_t cookie) override { return inner->UnadviseExplorerEvents(cookie); }

    om::HostApplication* inner;
    HRESULT applicationRefusal = S_OK, explorerRefusal = S_OK;
};

// A refused event connection is reported with the status that refused it: the main window's
// selection events by their own report and then the general one, the others by the general one.
// A main window that is not ready yet (invalid argument) is no fault worth its own report.
TEST_F(ConnectionTest, RefusedEventConnectionsAreReportedWithTheirStatus)
{
    // The host needs a main window, which the double passes on, for the explorer's events to have
    // a source.
    openExplorer();
    struct Case
    {
        const char* what;
        HRESULT application, explorer;
        std::vector<std::pair<std::uint32_t, std::u16string>> reports;
    };
    const std::u16string general = loadText(str::MessageEventsFailed);
    // The expected reports are listed in the order they must appear. The main window's failure
    // gives two with the same status, the particular one first; with the invalid-argument status
    // only the general one is left.
    const Case cases[] = {
        {"everything connects", S_OK, S_OK, {}},
        {"the application's events refused", hr(0x80040201), S_OK, {{0x80040201, general}}},
        {"the main window's events refused",
         S_OK,
         hr(0x80004005),
         {{0x80004005, formatText(str::SelectionEventsFailed, 0x80004005u)}, {0x80004005, general}}},
        {"the main window not ready", S_OK, MAPI_E_INVALID_PARAMETER, {{0x80070057, general}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The scripted services are shared by all the cases, so reports of the case before would
        // be counted again.
        scripted.errors.clear();
        om::ComPtr<RefusingApplication> host(new RefusingApplication(app.get()));
        host->applicationRefusal = c.application;
        host->explorerRefusal = c.explorer;
        om::ComPtr<CCOMConnect> a(new CCOMConnect());
        EXPECT_EQ(a->OnConnection(host.get(), om::ext_cm_Startup, nullptr), S_OK);
        // ASSERT, because the loop below indexes the recorded errors by the expected count.
        ASSERT_EQ(scripted.errors.size(), c.reports.size());
        for (std::size_t i = 0; i < c.reports.size(); ++i) {
            EXPECT_EQ(scripted.errors[i].status, c.reports[i].first) << i;
            EXPECT_EQ(scripted.errors[i].text, c.reports[i].second) << i;
        }
        // The add-in stays connected with what did connect.
        EXPECT_NE(a->sinkCookie(CCOMConnect::SinkNewInspector), kNotConnected);
        (void)a->OnDisconnection(om::ext_dm_HostShutdown);
    }
}

// The main window is opened before connecting, so that its folder events are among the sinks that
// have to be undone.
TEST_F(ConnectionTest, DisconnectionUndoesEverySinkAndEveryWrapper)
{
    openExplorer();
    connect();
    EXPECT_FALSE(addin->noExplorer());
    for (auto row : {CCOMConnect::SinkItemSend, CCOMConnect::SinkNewInspector, CCOMConnect::SinkOptionsPagesAdd,
                     CCOMConnect::SinkItemLoad, CCOMConnect::SinkQuit, CCOMConnect::SinkFolderSwitch})
        EXPECT_NE(addin->sinkCookie(row), kNotConnected);
    om::ComPtr<om::_MailItem> item;
    ASSERT_EQ(app->CreateMailItem(item.put()), S_OK);
    // Creating an item in the host is enough for the add-in to wrap it; the test does not register
    // it.
    ASSERT_EQ(addin->wrappers().size(), 1u);
    ASSERT_EQ(addin->OnDisconnection(om::ext_dm_UserClosed), S_OK);
    for (std::size_t row = 0; row < CCOMConnect::kSinkCount; ++row)
        EXPECT_EQ(addin->sinkCookie(static_cast<CCOMConnect::SinkRow>(row)), kNotConnected);
    EXPECT_TRUE(addin->wrappers().empty());
    // An item loaded after the add-in left is not followed.
    om::ComPtr<om::_MailItem> later;
    ASSERT_EQ(app->CreateMailItem(later.put()), S_OK);
    EXPECT_TRUE(addin->wrappers().empty());
    // Clears the pointer so that TearDown does not disconnect the same add-in a second time.
    addin = {};
}

// Covers how a wrapper is found: by the item object itself, by the stored message's entry id, and
// not at all for an item the add-in never saw loaded.
TEST_F(ConnectionTest, MarksBelongToTheirOwnItem)
{
    connect();
    om::ComPtr<om::_MailItem> first, second, loose;
    ASSERT_EQ(app->CreateMailItem(first.put()), S_OK);
    ASSERT_EQ(app->CreateMailItem(second.put()), S_OK);
    // Two unsaved compose items: neither has an entry id, and each keeps its own mark.
    addin->SetItemFlag(first.get(), kMarkEncryptOnSend, true);
    EXPECT_EQ(addin->GetItemFlag(first.get(), kMarkEncryptOnSend), 1);
    // 7 is a default no mark could have by itself, so getting it back proves that the second
    // item's mark was never set.
    EXPECT_EQ(addin->GetItemFlag(second.get(), kMarkEncryptOnSend, 7), 7);
    // The same stored message loaded twice: its object first, else the later wrapper.
    ASSERT_EQ(first->put_Body(u"text"), S_OK);
    ASSERT_EQ(first->Save(), S_OK);
    om::ComPtr<om::_MailItem> again;
    ASSERT_EQ(app->GetItemFromID(first->EntryID(), again.put()), S_OK);
    EXPECT_EQ(addin->FindWrapper(nullptr, first.get())->item(), first.get());
    EXPECT_EQ(addin->FindWrapper(nullptr, again.get())->item(), again.get());
    // Passing the wrapper already found as the first argument makes the search go past it, to the
    // other wrapper of the same stored message.
    EXPECT_EQ(addin->FindWrapper(addin->FindWrapper(nullptr, again.get()), again.get())->item(), first.get());
    // An item the add-in never saw has no wrapper: its mark reads the caller's default.
    (void)addin->OnDisconnection(om::ext_dm_HostShutdown);
    // Created while no add-in is connected. The connect() that follows makes a new add-in object,
    // which does not take up items loaded earlier, so setting the mark below has no effect.
    ASSERT_EQ(app->CreateMailItem(loose.put()), S_OK);
    connect();
    addin->SetItemFlag(loose.get(), kMarkForceViewer, true);
    EXPECT_EQ(addin->GetItemFlag(loose.get(), kMarkForceViewer, 0), 0);
}

// The policy only supplies the first state of the button. Once the user has clicked, drawing the
// ribbon again must not bring the default back.
TEST_F(ConnectionTest, EncryptOnSendPolicyDefaultsOnceAndTheUsersToggleHolds)
{
    scripted.policy = kPolicyEncryptOnSendDefault;
    connect();
    om::ComPtr<om::_MailItem> item;
    ASSERT_EQ(app->CreateMailItem(item.put()), S_OK);
    om::ComPtr<om::RibbonHost> ribbon = ribbonOf(item.get());
    ASSERT_TRUE(ribbon);
    // The second control of the first group is the encrypt-on-send button; it is pressed here
    // although nobody has clicked it.
    EXPECT_TRUE(ribbon->model().tabs.at(0).children.at(0).children.at(1).pressed);
    ASSERT_EQ(ribbon->Click(u"EncryptOnSendButton"), S_OK); // the user switches it off
    EXPECT_EQ(addin->GetItemFlag(item.get(), kMarkEncryptOnSend), 0);
    // Invalidate and Refresh make the ribbon ask the add-in for its states again, the moment at
    // which a default applied each time would overwrite the user's choice.
    ASSERT_EQ(ribbon->Invalidate(), S_OK);
    (void)ribbon->Refresh();
    EXPECT_EQ(addin->GetItemFlag(item.get(), kMarkEncryptOnSend), 0);
    EXPECT_FALSE(ribbon->model().tabs.at(0).children.at(0).children.at(1).pressed);
}

// Checks the order in which values count: a locked machine value, then the user's value, then the
// machine value, then the built-in default. A lock is a second value with "Disabled" after the
// option's name, and it works only when it is not 0.
TEST_F(ConnectionTest, SettingsFollowMachineValuesAndLocks)
{
    struct Case
    {
        const char* what;
        // Tells a machine key that does not exist from one that exists but is empty; both must
        // lead to the built-in default.
        bool machineKey;
        std::vector<std::pair<std::u16string, std::uint32_t>> machine, user;
        Option option;
        int value;
        bool locked;
    };
    // In the two AutoSave rows the user's value is 1 both times, and only AutoDecrypt decides
    // whether it takes effect: with 0 the loaded value is 0, with 1 it is 1.
    const Case cases[] = {
        {"no value anywhere: attachments encrypted", false, {}, {}, Option::EncryptAttachments, 1, false},
        {"no value anywhere: the subject kept", false, {}, {}, Option::ChangeSubject, 0, false},
        {"a machine lock turns attachments off for good",
         true,
         {{u"EncryptAttachments", 0}, {u"EncryptAttachmentsDisabled", 1}},
         {{u"EncryptAttachments", 1}},
         Option::EncryptAttachments,
         0,
         true},
        {"empty machine key: built-in default", true, {}, {}, Option::EncryptAttachments, 1, false},
        {"machine value, user overrides",
         true,
         {{u"ChangeSubject", 1}},
         {{u"ChangeSubject", 0}},
         Option::ChangeSubject,
         0,
         false},
        {"lock 1 makes the machine value final",
         true,
         {{u"ForceViewer", 1}, {u"ForceViewerDisabled", 1}},
         {{u"ForceViewer", 0}},
         Option::ForceViewer,
         1,
         true},
        {"lock 0 is no lock",
         true,
         {{u"ForceViewer", 1}, {u"ForceViewerDisabled", 0}},
         {{u"ForceViewer", 0}},
         Option::ForceViewer,
         0,
         false},
        {"AutoSave needs AutoDecrypt", true, {}, {{u"AutoSave", 1}, {u"AutoDecrypt", 0}}, Option::AutoSave, 0, false},
        {"AutoSave with AutoDecrypt", true, {}, {{u"AutoSave", 1}, {u"AutoDecrypt", 1}}, Option::AutoSave, 1, false},
    };
    for (const Case& c : cases) {
        platform::RegistryKey hklm, hkcu;
        // The parent key is created first so that there is an open key to delete from. Both
        // Outlook trees are removed before each case, as values of the case before would otherwise
        // still count; that there may be nothing to delete is why the result is ignored.
        ASSERT_EQ(hklm.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client"), win::ERROR_SUCCESS);
        (void)hklm.deleteTree(u"Outlook");
        ASSERT_EQ(hkcu.create(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client"), win::ERROR_SUCCESS);
        (void)hkcu.deleteTree(u"Outlook");
        if (c.machineKey) {
            platform::RegistryKey key;
            ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, kOutlookKey), win::ERROR_SUCCESS);
            for (const auto& [name, value] : c.machine)
                ASSERT_EQ(key.writeDword(name, value), win::ERROR_SUCCESS);
        }
        for (const auto& [name, value] : c.user)
            setUserOption(name, value);
        const AddinSettings s = LoadAddinSettings();
        EXPECT_EQ(s[c.option].value, c.value) << c.what;
        EXPECT_EQ(s[c.option].locked(), c.locked) << c.what;
    }
    // A string where a number belongs is no value at all, never a misread one.
    platform::RegistryKey user;
    ASSERT_EQ(user.create(win::HKEY_CURRENT_USER, kOutlookKey), win::ERROR_SUCCESS);
    // Replaces the number 1 that the last case left under this name, so the 0 expected below comes
    // from the string being ignored and not from a value that was missing all along.
    ASSERT_EQ(user.writeString(u"AutoDecrypt", u"1"), win::ERROR_SUCCESS);
    EXPECT_EQ(LoadAddinSettings()[Option::AutoDecrypt].value, 0);
    // Saving writes the effective values, locked ones included; Reset All sets every warning.
    AddinSettings s = LoadAddinSettings();
    s[Option::CreateZXPM].value = 1;
    // Saving writes the options that were not changed too: AutoDecrypt, until now a string, can be
    // read as the number 0 afterwards.
    ASSERT_EQ(SaveAddinSettings(s), 0u);
    EXPECT_EQ(user.readDword(u"CreateZXPM"), 1u);
    EXPECT_EQ(user.readDword(u"AutoDecrypt"), 0u);
    // All four warnings are switched off first, so that the sum of 4 below, one for each, can only
    // come from the reset.
    ASSERT_EQ(WriteWarningSettings({0, 0, 0, 0}), 0u);
    ASSERT_EQ(ResetWarnings(), 0u);
    const WarningSettings w = ReadWarningSettings();
    EXPECT_EQ(w.formatWarning + w.deleteWarning + w.viewerWarning + w.startUpWarning, 4u);
}

} // namespace
} // namespace zxp::mail::addin::testing

namespace zxp::mail::addin::testing {
namespace {

TEST_F(ConnectionTest, RibbonImagesComeFromTheAssetBundleAsPng)
{
    connect();
    // Calls the add-in as the ribbon does: the image's name goes in as the call's text, and the
    // picture comes back in the same call object. The output is overwritten on failure too, so no
    // earlier picture remains in it.
    auto load = [&](const std::u16string& name, std::vector<std::uint8_t>* png) {
        om::RibbonCall call;
        call.textResult = name;
        const HRESULT result = addin->Invoke(DISPID_LoadImage, call);
        *png = call.imageResult;
        return result;
    };
    std::vector<std::uint8_t> png;
    ASSERT_TRUE(ui::res::GraphicsAssets::instance().load(ZXP_ASSET_BUNDLE));
    EXPECT_EQ(load(u"encryptNOW", &png), S_OK);
    // ASSERT, because the next check reads bytes 1 to 3, where a PNG file has the letters "PNG"
    // after its first byte; the whole signature is 8 bytes long.
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    // 0x80070002 is the system's file-not-found status. A name the add-in does not know gives it
    // silently, whereas a known name missing from the bundle gives the same status and also a
    // message box.
    EXPECT_EQ(load(u"Unknown", &png), hr(0x80070002));
    EXPECT_TRUE(scripted.boxes.empty());
    // A known image the bundle lacks is named in a message.
    ui::res::GraphicsAssets::instance().unload();
    // The name is known but the bundle has just been unloaded, so this load must fail and leave
    // exactly one box.
    EXPECT_EQ(load(u"KeyIssue", &png), hr(0x80070002));
    ASSERT_EQ(scripted.boxes.size(), 1u);
    EXPECT_EQ(scripted.boxes[0].text, u"Failed to load image \"KeyIssue\".");
    ui::res::GraphicsAssets::instance().reset();
}

} // namespace
} // namespace zxp::mail::addin::testing
