// The menus and toolbar the window hands to extensions, the window-side application events and the
// options page collection, without a window.
#include "mail/host/exchext/ExchangeExtension.h"
#include "mail/host/om/HostApplication.h"
#include "mail/host/om/OptionsPages.h"

#include <gtest/gtest.h>

namespace zxp::mail {
namespace {

using namespace exchext;

// Builds a bar holding a Tools popup, which in turn gets an extension's popup, and makes its
// lookups and changes through the bar to show that they reach nested menus.
TEST(CommandModelTest, MenuFindsChangesAndRemovesCommandsInPopups)
{
    MenuModel bar;
    auto tools = std::make_shared<MenuModel>();
    tools->append({EECMDID_ToolsOptions, u"&Options...", false, false, MFS_ENABLED, nullptr});
    bar.append({0, u"&Tools", false, false, MFS_ENABLED, tools});
    const auto before = bar.generation();

    // Starts at 9 so that the 0 expected below can only come from findCommand writing it.
    std::size_t position = 9;
    ASSERT_EQ(bar.findCommand(EECMDID_ToolsOptions, &position), tools.get());
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(bar.findCommand(0), nullptr); // separators and popups have no command

    // An extension's popup goes in before the anchor; its items are found through the bar.
    auto popup = std::make_shared<MenuModel>();
    // Goes in at index 0 and pushes Options to 1, which the last check confirms. The popup is
    // still empty here; it is shared by pointer, so the items appended next are reachable through
    // the bar.
    tools->insert(position, {0, u"&Zentrox+", false, false, MFS_ENABLED, popup});
    popup->append({0x4001, u"Encrypt &Now", false, false, MFS_ENABLED, nullptr});
    popup->append({0, {}, true, false, MFS_ENABLED, nullptr});
    popup->append({0x4002, u"&Encrypt on Send", false, true, MFS_ENABLED, nullptr});
    // An index past the end is taken as the end: with three items present, 100 puts this one at
    // index 3.
    popup->insert(100, {0x4003, u"Past the end", false, false, MFS_ENABLED, nullptr});
    EXPECT_EQ(popup->items().back().id, 0x4003u);
    // Changes inside nested popups raise the bar's own generation too, so a window need only watch
    // the bar.
    EXPECT_GT(bar.generation(), before);

    EXPECT_TRUE(bar.setState(0x4002, MFS_CHECKED));
    EXPECT_EQ(bar.state(0x4002), MFS_CHECKED);
    // An unknown command makes setState answer false and leaves state without a value.
    EXPECT_FALSE(bar.setState(0x4999, MFS_GRAYED));
    EXPECT_FALSE(bar.state(0x4999));
    const auto changed = bar.generation();
    // True means that the command was found, not that something changed; the unchanged generation
    // tells the two apart.
    EXPECT_TRUE(bar.setState(0x4002, MFS_CHECKED));
    EXPECT_EQ(bar.generation(), changed); // no change, nothing to redraw
    EXPECT_TRUE(bar.remove(0x4003));
    EXPECT_FALSE(bar.remove(0x4003));
    // Four items less the removed one; the separator counts as an item.
    EXPECT_EQ(popup->size(), 3u);
    ASSERT_EQ(bar.findCommand(EECMDID_ToolsOptions, &position), tools.get());
    EXPECT_EQ(position, 1u);
}

// Bitmaps are addressed by the index addBitmap returns, buttons by their command id.
TEST(CommandModelTest, ToolbarKeepsBitmapsAndButtonStatesByCommand)
{
    ToolbarModel toolbar(EETBID_STANDARD);
    EXPECT_EQ(toolbar.addBitmap(174), 0);
    EXPECT_EQ(toolbar.addBitmap(176), 1);
    EXPECT_EQ(toolbar.bitmapResource(1), 176u);
    // One past the last index and a negative index both give no resource instead of a wrong one.
    EXPECT_FALSE(toolbar.bitmapResource(2));
    EXPECT_FALSE(toolbar.bitmapResource(-1));

    // A button placed past the end leaves separators in the gap, which no command finds.
    toolbar.setButton(3, {1, 0x4002, TBSTATE_ENABLED, TBSTYLE_CHECK, 0, -1});
    // Index 3 in an empty toolbar makes four buttons: separators at 0 to 2 and the real one at 3.
    ASSERT_EQ(toolbar.buttons().size(), 4u);
    EXPECT_EQ(toolbar.buttons()[0].fsStyle, TBSTYLE_SEP);
    EXPECT_EQ(toolbar.button(0), nullptr);
    EXPECT_FALSE(toolbar.enableButton(0, false));

    EXPECT_TRUE(toolbar.checkButton(0x4002, true));
    EXPECT_TRUE(toolbar.enableButton(0x4002, false));
    // The state goes from ENABLED to ENABLED with CHECKED, and then to CHECKED alone, so disabling
    // a button keeps its check mark.
    EXPECT_EQ(toolbar.button(0x4002)->fsState, TBSTATE_CHECKED);
    EXPECT_FALSE(toolbar.checkButton(0x4999, true));
}

struct PageDouble final : om::RefCounted<om::PropertyPage>
{
    HRESULT QueryInterface(const om::Guid& iid, void** out) override
    {
        if (iid != om::IID_IUnknown && iid != om::IID_PropertyPage)
            return E_NOINTERFACE;
        AddRef();
        *out = static_cast<om::PropertyPage*>(this);
        return S_OK;
    }
    // The page gives no title of its own; the one expected below is the text passed to AddProgId.
    HRESULT GetPageInfo(std::u16string*, std::int32_t*) override { return E_NOTIMPL; }
    bool Dirty() override { return false; }
    HRESULT Apply() override { return S_OK; }
};

// RaiseOptionsPagesAdd calls the sink, the sink calls AddProgId, and the list asks the creator
// function given to it for the page.
TEST(CommandModelTest, OptionsPagesAddResolvesProgIdsAndReportsFailures)
{
    // Declared before the list because the creator holds a reference to it.
    int asked = 0;
    om::ComPtr<om::OptionsPageList> pages(
        new om::OptionsPageList([&](const std::string& progId, om::PropertyPage** out, std::string& why) -> HRESULT {
            ++asked;
            if (progId != "Good.Page") {
                why = progId + ": no class registered";
                return REGDB_E_CLASSNOTREG;
            }
            *out = new PageDouble();
            return S_OK;
        }));
    struct Adder : om::ApplicationEvents
    {
        HRESULT result = S_OK;
        void OptionsPagesAdd(om::PropertyPages* p) override
        {
            result = p->AddProgId(u"Good.Page", u"Zentrox+");
            // The second page is requested only if the first was added, so `asked` being 2 also
            // shows that the first succeeded, and `result` ends with the second one's error.
            if (result == S_OK)
                result = p->AddProgId(u"Missing.Page", u"Other");
        }
    } adder;
    MailHostSettings settings;
    // No mail is read in this test, so the folder need not exist.
    settings.maildir = "/nonexistent";
    om::ComPtr<om::HostApplication> app(om::HostApplication::create(settings));
    std::uint32_t cookie = 0;
    ASSERT_EQ(app->AdviseApplicationEvents(&adder, &cookie), S_OK);
    app->RaiseOptionsPagesAdd(pages.get());
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(adder.result, REGDB_E_CLASSNOTREG);
    // The failed page leaves no entry behind, only its `why` text among the problems.
    ASSERT_EQ(pages->Count(), 1);
    EXPECT_EQ(pages->entries()[0].title, u"Zentrox+");
    EXPECT_EQ(pages->problems(), std::vector<std::string>{"Missing.Page: no class registered"});
    EXPECT_EQ(pages->AddPage(nullptr, u"x"), E_POINTER);
    (void)app->UnadviseApplicationEvents(cookie);
}

// The windows as the application reports them: the inspector in front answers ActiveInspector and
// ActiveWindow, NewInspector comes when one opens, and the explorer's events reach their sinks.
struct InspectorDouble final : om::RefCounted<om::_Inspector>
{
    // The handle is just a number to tell the doubles apart; no real window stands behind it.
    explicit InspectorDouble(om::HostWindow w) : window(w) {}
    HRESULT QueryInterface(const om::Guid& iid, void** out) override
    {
        if (iid != om::IID_IUnknown && iid != om::IID__Inspector)
            return E_NOINTERFACE;
        AddRef();
        *out = static_cast<om::_Inspector*>(this);
        return S_OK;
    }
    HRESULT CurrentItem(om::_MailItem** out) override
    {
        *out = nullptr;
        return MAPI_E_NOT_FOUND;
    }
    om::HostWindow Window() override { return window; }
    bool IsCompose() override { return false; }
    om::HostWindow window;
};

TEST(CommandModelTest, InspectorsAndExplorerEventsFollowTheWindows)
{
    MailHostSettings settings;
    settings.maildir = "/nonexistent";
    om::ComPtr<om::HostApplication> app(om::HostApplication::create(settings));
    // One object takes both kinds of events, but each subscription has its own cookie, so one can
    // be ended while the other stays.
    struct Sinks : om::InspectorsEvents, om::ExplorerEvents
    {
        std::vector<om::HostWindow> opened;
        int switches = 0;
        void NewInspector(om::_Inspector* i) override { opened.push_back(i->Window()); }
        void FolderSwitch() override { ++switches; }
    } sinks;
    std::uint32_t a = 0, b = 0;
    ASSERT_EQ(app->AdviseInspectorsEvents(&sinks, &a), S_OK);
    ASSERT_EQ(app->AdviseExplorerEvents(&sinks, &b), S_OK);
    // With no inspector open the window is 0 and ActiveInspector reports MAPI_E_NOT_FOUND.
    EXPECT_EQ(app->ActiveWindow(), 0u);
    om::ComPtr<om::_Inspector> none;
    EXPECT_EQ(app->ActiveInspector(none.put()), MAPI_E_NOT_FOUND);

    om::ComPtr<InspectorDouble> first(new InspectorDouble(11)), second(new InspectorDouble(22));
    // Each opened inspector comes to the front, so after 11 and 22 the active window is 22.
    app->inspectorOpened(first.get());
    app->inspectorOpened(second.get());
    EXPECT_EQ(sinks.opened, (std::vector<om::HostWindow>{11, 22}));
    EXPECT_EQ(app->ActiveWindow(), 22u);
    // Activating moves 11 in front of 22 without another NewInspector. When 11 then closes, the
    // front falls back to 22, and to 0 once that is closed as well.
    app->inspectorActivated(first.get());
    EXPECT_EQ(app->ActiveWindow(), 11u);
    app->inspectorClosed(first.get());
    EXPECT_EQ(app->ActiveWindow(), 22u);
    app->inspectorClosed(second.get());
    EXPECT_EQ(app->ActiveWindow(), 0u);

    app->RaiseFolderSwitch();
    (void)app->UnadviseExplorerEvents(b);
    // Raised after the explorer sink was removed, so the count must stay at 1.
    app->RaiseFolderSwitch();
    EXPECT_EQ(sinks.switches, 1);
    (void)app->UnadviseInspectorsEvents(a);
}

} // namespace
} // namespace zxp::mail
