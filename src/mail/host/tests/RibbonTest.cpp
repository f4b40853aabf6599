// The ribbon model against a small add-in: the document read into controls, callbacks called by name
// through the add-in's name table, and after InvalidateControl only that control asked again.
#include "mail/host/om/Ribbon.h"

#include <gtest/gtest.h>

#include <map>

namespace zxp::mail::om {
namespace {

// Feeds a RibbonHost a small ribbon document through an in-process add-in and checks the controls,
// clicks and refreshes that follow. Creating the host fetches this XML from FakeAddin; the
// callback names in it are turned into numbers by GetIDsOfNames and carried out by Invoke, which
// counts calls per number. Comparing those counts around an invalidation shows which controls were
// asked again. The parser is also tried alone on malformed documents.
constexpr char16_t kDocument[] = uR"(<customUI xmlns="http://schemas.microsoft.com/office/2009/07/customui"
    onLoad="Ribbon_Load" loadImage="LoadImage">
  <ribbon><tabs><tab id="ZxpTab" label="Zentrox+">
    <group id="ZxpGroup" label="Encryption">
      <button id="EncryptNow" size="large" getLabel="GetLabel" onAction="EncryptNowButtonClicked" image="207"/>
      <toggleButton id="EncryptOnSend" label="Encrypt on Send" getPressed="GetPressed" onAction="OnToggle"
                    getEnabled="GetEnabled"/>
      <button id="Static" label="About" enabled="false"/>
    </group>
  </tab></tabs></ribbon>
</customUI>)";

class FakeAddin final : public RefCounted<IRibbonExtensibility>, public IRibbonCallbacks
{
public:
    HRESULT QueryInterface(const Guid& iid, void** out) override
    {
        if (iid == IID_IUnknown || iid == IID_IRibbonExtensibility) {
            RefCounted<IRibbonExtensibility>::AddRef();
            *out = static_cast<IRibbonExtensibility*>(this);
            return S_OK;
        }
        // The cast matters because the result leaves as a plain void pointer: each interface is a
        // separate base of the object, and the caller needs the address of the one it asked for.
        if (iid == IID_IRibbonCallbacks) {
            RefCounted<IRibbonExtensibility>::AddRef();
            *out = static_cast<IRibbonCallbacks*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    // Both interfaces share one count through these overrides, so a reference taken through one
    // can be released through the other.
    std::uint32_t AddRef() override { return RefCounted<IRibbonExtensibility>::AddRef(); }
    std::uint32_t Release() override { return RefCounted<IRibbonExtensibility>::Release(); }
    HRESULT GetCustomUI(const std::u16string& ribbonId, std::u16string* xml) override
    {
        asked.push_back(ribbonId);
        *xml = kDocument;
        return S_OK;
    }
    HRESULT GetIDsOfNames(const std::u16string& name, std::int32_t* dispid) override
    {
        // The numbers must stay in step with the case labels in Invoke and with the indexes the
        // test uses in calls.
        static const std::map<std::u16string, std::int32_t> table = {
            {u"Ribbon_Load", 1}, {u"LoadImage", 2}, {u"GetLabel", 3},   {u"EncryptNowButtonClicked", 4},
            {u"GetPressed", 5},  {u"OnToggle", 6},  {u"GetEnabled", 7},
        };
        const auto it = table.find(name);
        if (it == table.end())
            return DISP_E_UNKNOWNNAME;
        *dispid = it->second;
        return S_OK;
    }
    HRESULT Invoke(std::int32_t dispid, RibbonCall& call) override
    {
        ++calls[dispid];
        switch (dispid) {
        case 1:
            // Stored without taking a reference, so it may be used only while the test still holds
            // the host.
            ribbon = call.ribbon;
            break;
        case 2:
            call.imageResult = {0x89, 'P', 'N', 'G'};
            break;
        case 3:
            call.textResult = u"Encrypt Now (" + call.control->Id() + u")";
            break;
        case 4:
            ++clicks;
            break;
        case 5:
            call.boolResult = pressed;
            break;
        case 6:
            // The host passes the new state. The first click on EncryptOnSend delivers true, and
            // GetPressed reports that from then on.
            pressed = call.pressed;
            break;
        case 7:
            call.boolResult = true;
            break;
        }
        return S_OK;
    }

    std::vector<std::u16string> asked;
    std::map<std::int32_t, int> calls;
    IRibbonUI* ribbon = nullptr;
    bool pressed = false;
    int clicks = 0;
};

TEST(RibbonTest, CallbacksByNameAndOnlyInvalidatedControlsAskedAgain)
{
    ComPtr<FakeAddin> addin(new FakeAddin());
    ComPtr<RibbonHost> host;
    ASSERT_EQ(RibbonHost::create(static_cast<IRibbonExtensibility*>(addin.get()), kComposeRibbon, nullptr, host.put()),
              S_OK);
    EXPECT_EQ(addin->asked, std::vector<std::u16string>{std::u16string(kComposeRibbon)});
    // The onLoad callback has already run by the time create returns, and it received the host
    // itself.
    EXPECT_EQ(addin->ribbon, host.get());
    const RibbonModel& model = host->model();
    ASSERT_EQ(model.tabs.size(), 1u);
    ASSERT_EQ(model.tabs[0].children.size(), 1u);
    const auto& group = model.tabs[0].children[0];
    ASSERT_EQ(group.children.size(), 3u);
    EXPECT_EQ(group.children[0].label, u"Encrypt Now (EncryptNow)");
    EXPECT_EQ(group.children[0].imageBytes, (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}));
    EXPECT_EQ(group.children[1].kind, "toggleButton");
    EXPECT_FALSE(group.children[2].enabled);
    // Static is disabled by a fixed attribute in the document, and the click is refused with an
    // error, not ignored.
    EXPECT_EQ(host->Click(u"Static"), MAPI_E_NO_ACCESS);

    ASSERT_EQ(host->Click(u"EncryptNow"), S_OK);
    EXPECT_EQ(addin->clicks, 1);
    ASSERT_EQ(host->Click(u"EncryptOnSend"), S_OK);
    EXPECT_TRUE(addin->pressed);

    // Index 3 is GetLabel and 5 is GetPressed. The counts are taken after the clicks, so only
    // calls made from here on matter.
    const int labelsBefore = addin->calls[3];
    const int pressedBefore = addin->calls[5];
    ASSERT_EQ(addin->ribbon->InvalidateControl(u"EncryptOnSend"), S_OK);
    EXPECT_EQ(host->Refresh(), std::vector<std::u16string>{u"EncryptOnSend"});
    EXPECT_EQ(addin->calls[3], labelsBefore); // EncryptNow was not asked again
    EXPECT_EQ(addin->calls[5], pressedBefore + 1);
    EXPECT_TRUE(host->model().tabs[0].children[0].children[1].pressed);
    // The previous Refresh used up the pending invalidation, so a second one has nothing to
    // report.
    EXPECT_TRUE(host->Refresh().empty());
    EXPECT_EQ(addin->ribbon->InvalidateControl(u"NoSuchControl"), MAPI_E_NOT_FOUND);
    ASSERT_EQ(addin->ribbon->Invalidate(), S_OK);
    // Two, not three: EncryptNow and EncryptOnSend have get callbacks, while Static has only fixed
    // attributes and nothing to ask the add-in.
    EXPECT_EQ(host->Refresh().size(), 2u);
}

TEST(RibbonTest, RefusesDocumentsThatAreNoCustomUI)
{
    // In order: empty text, elements left open, a wrong root element, and end tags that do not
    // match the nesting.
    for (const char16_t* bad : {u"", u"<customUI><ribbon>", u"<other/>", u"<customUI><a><b></a></customUI>"}) {
        EXPECT_FALSE(parseCustomUI(bad));
    }
    // Opens a hundred groups inside one another and closes none; the parser must come back with a
    // refusal at this depth too.
    std::u16string deep = u"<customUI>";
    for (int i = 0; i < 100; ++i)
        deep += u"<group>";
    EXPECT_FALSE(parseCustomUI(deep));
}

} // namespace
} // namespace zxp::mail::om
