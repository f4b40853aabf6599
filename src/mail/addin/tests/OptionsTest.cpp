// The options page: what a click changes, locks, Apply and Reset All, the page in the mail window's
// Tools -> Options through AddinConfig, and the "Formatted Text" question.
#include "AddinFixture.h"

#include "mail/addin/OptionsPage.h"
#include "ui/DialogTesting.h"
#include "ui/UiConstants.h"

#include <QWidget>

namespace zxp::mail::addin::testing {
namespace {

// Works on the options at three levels: the page model driven by control ids, the page object with
// a real window inside a host widget, and the event through which the host collects pages.
// Registry values are prepared before a model is built, and clicks reach the registry on apply,
// except for Reset All. The question about formatted text is tested on its own, with a
// WarningSettings value that the call updates in memory.
class OptionsTest : public AddinTest
{};

TEST_F(OptionsTest, ClicksFollowLocksAndChangeOnlyWhatTheySay)
{
    // The machine value and its Disabled partner together make the lock: the user's 0 loses to the
    // machine's 1, so the box is checked but cannot be clicked.
    platform::RegistryKey machine;
    ASSERT_EQ(machine.create(win::HKEY_LOCAL_MACHINE, kOutlookKey), win::ERROR_SUCCESS);
    ASSERT_EQ(machine.writeDword(u"ForceViewer", 1), win::ERROR_SUCCESS);
    ASSERT_EQ(machine.writeDword(u"ForceViewerDisabled", 1), win::ERROR_SUCCESS);
    setUserOption(u"ForceViewer", 0);
    OptionsPageModel page;
    EXPECT_TRUE(page.checked(ctl::ForceViewer));
    EXPECT_FALSE(page.enabled(ctl::ForceViewer));
    EXPECT_FALSE(page.click(ctl::ForceViewer)); // a locked option does not move
    // The radio buttons follow "Automatically decrypt"; "Save Decrypted" twice is one change.
    EXPECT_FALSE(page.enabled(ctl::SaveDecrypted));
    EXPECT_TRUE(page.click(ctl::AutoDecrypt));
    EXPECT_TRUE(page.enabled(ctl::SaveDecrypted));
    // Starts from the settings the first model now holds, with automatic decryption already on;
    // otherwise the radio button would still be disabled and the first click would change nothing.
    OptionsPageModel fresh(page.settings());
    EXPECT_TRUE(fresh.click(ctl::SaveDecrypted));
    EXPECT_FALSE(fresh.click(ctl::SaveDecrypted));
    EXPECT_TRUE(fresh.checked(ctl::SaveDecrypted));
    ASSERT_EQ(fresh.apply(), 0u);
    EXPECT_FALSE(fresh.changed());
    platform::RegistryKey user;
    ASSERT_EQ(user.open(win::HKEY_CURRENT_USER, kOutlookKey), win::ERROR_SUCCESS);
    EXPECT_EQ(user.readDword(u"ForceViewer"), 1u); // the locked value is written as it stands
    EXPECT_EQ(user.readDword(u"AutoSave"), 1u);
    // "Reset All" writes at once, changes no option, and stays even when the page is then cancelled.
    ASSERT_EQ(WriteWarningSettings({0, 0, 0, 0}), 0u);
    OptionsPageModel cancelled;
    EXPECT_FALSE(cancelled.click(ctl::ResetAll));
    EXPECT_FALSE(cancelled.changed());
    EXPECT_EQ(ReadWarningSettings().viewerWarning, 1u);
}

TEST_F(OptionsTest, TheMailWindowsOptionsTabAppliesThroughAddinConfig)
{
    // Stands in for the options window and counts how often the page reports a change.
    struct Site final : om::RefCounted<om::PropertyPageSite>
    {
        int changes = 0;
        HRESULT QueryInterface(const om::Guid&, void**) override { return E_NOINTERFACE; }
        HRESULT OnStatusChange() override
        {
            ++changes;
            return S_OK;
        }
    };
    om::ComPtr<om::IUnknown> config(createAddinConfig());
    om::ComPtr<om::PropertyPage> page;
    om::ComPtr<om::IPropertyPageControl> control;
    // Both interfaces come from one object, which is how a click in the control's window shows up
    // in Dirty and is stored by Apply.
    ASSERT_EQ(config->QueryInterface(om::IID_PropertyPage, page.putVoid()), S_OK);
    ASSERT_EQ(config->QueryInterface(om::IID_IPropertyPageControl, control.putVoid()), S_OK);
    std::u16string help;
    std::int32_t context = 0;
    EXPECT_EQ(page->GetPageInfo(&help, &context), hr(0x80004001));
    // The null pointer is noticed before the call answers that it is not implemented: 0x80004003
    // is E_POINTER, 0x80004001 is E_NOTIMPL.
    EXPECT_EQ(page->GetPageInfo(nullptr, &context), hr(0x80004003));
    om::ComPtr<Site> site(new Site());
    // The site has to be set before the click below, or the page would have nobody to tell of the
    // change.
    ASSERT_EQ(control->SetClientSite(site.get()), S_OK);
    QWidget options;
    om::HostWindow window = 0;
    ASSERT_EQ(control->CreateControlWindow(reinterpret_cast<om::HostWindow>(&options), &window), S_OK);
    auto* shown = reinterpret_cast<QWidget*>(window);
    ASSERT_NE(shown, nullptr);
    EXPECT_FALSE(page->Dirty());
    ASSERT_TRUE(ui::testing::clickControl(shown, ctl::ChangeSubject));
    EXPECT_TRUE(page->Dirty());
    EXPECT_EQ(site->changes, 1);
    EXPECT_FALSE(ui::testing::clickControl(shown, ctl::Defaults)); // hidden
    ASSERT_EQ(page->Apply(), S_OK);
    EXPECT_FALSE(page->Dirty());
    EXPECT_TRUE(LoadAddinSettings().on(Option::ChangeSubject));
}

TEST_F(OptionsTest, FormattedTextNoWithAlwaysAllowStillStopsAsking)
{
    WarningSettings warnings;
    ui::testing::whenModal([](QWidget* box) {
        // The tick comes first because No closes the box. It must count even though the answer is
        // No, so formatWarning drops to 0.
        ui::testing::clickControl(box, 202);
        ui::testing::clickControl(box, ui::IDNO);
    });
    EXPECT_EQ(askFormattedText(nullptr, warnings), ui::IDNO);
    EXPECT_EQ(warnings.formatWarning, 0u);
    // The first round left formatWarning at 0; a Yes with the box left unticked must bring it back
    // to 1.
    ui::testing::whenModal([](QWidget* box) { ui::testing::clickControl(box, ui::IDYES); });
    EXPECT_EQ(askFormattedText(nullptr, warnings), ui::IDYES);
    EXPECT_EQ(warnings.formatWarning, 1u);
}

TEST_F(OptionsTest, OptionsPagesAddOffersThePageByItsProgId)
{
    struct Pages final : om::RefCounted<om::PropertyPages>
    {
        std::vector<std::u16string> added;
        HRESULT result = S_OK;
        HRESULT QueryInterface(const om::Guid&, void**) override { return E_NOINTERFACE; }
        HRESULT AddProgId(const std::u16string& progId, const std::u16string& title) override
        {
            added.push_back(progId + u"|" + title);
            return result;
        }
        HRESULT AddPage(om::PropertyPage*, const std::u16string&) override { return E_NOTIMPL; }
        std::int32_t Count() override { return static_cast<std::int32_t>(added.size()); }
    };
    // The add-in must be connected before the event is raised, or nothing would answer it.
    connect();
    om::ComPtr<Pages> pages(new Pages());
    app->RaiseOptionsPagesAdd(pages.get());
    EXPECT_EQ(pages->added, std::vector<std::u16string>{u"ZentroxOutlook2007Addin.AddinConfig|Zentrox+"});
    // The same double now refuses the page. The single error expected afterwards also proves that
    // the successful round above reported nothing, and its text carries this status as 0x8004010F.
    pages->result = MAPI_E_NOT_FOUND;
    app->RaiseOptionsPagesAdd(pages.get());
    ASSERT_EQ(scripted.errors.size(), 1u);
    EXPECT_EQ(scripted.errors[0].text,
              u"Error 0x8004010F encountered whilst trying to create the Zentrox+ Property Page.");
}

} // namespace
} // namespace zxp::mail::addin::testing
