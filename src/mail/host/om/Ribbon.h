#pragma once
// The ribbon as the host runs it: it asks an add-in's IRibbonExtensibility for the customUI document
// of each ribbon ("Microsoft.Outlook.Explorer", "Microsoft.Outlook.Mail.Compose",
// "Microsoft.Outlook.Mail.Read"), reads it into a control model, and calls the document's callbacks
// by name through the add-in's name-to-DISPID table (GetIDsOfNames, then Invoke). After
// Invalidate or InvalidateControl it asks again only for what was invalidated. The mail window renders
// the model; the command line drives it without one.
#include "mail/host/om/ObjectModel.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zxp::mail::om {

inline constexpr Guid IID_IRibbonExtensibility = makeGuid(0x000C0396, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID_IRibbonControl = makeGuid(0x000C0395, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID_IRibbonUI = makeGuid(0x000C03A7, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID_IDispatch = makeGuid(0x00020400, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);

inline constexpr std::u16string_view kExplorerRibbon = u"Microsoft.Outlook.Explorer";
inline constexpr std::u16string_view kComposeRibbon = u"Microsoft.Outlook.Mail.Compose";
inline constexpr std::u16string_view kReadRibbon = u"Microsoft.Outlook.Mail.Read";

struct IRibbonExtensibility : IUnknown
{
    virtual HRESULT GetCustomUI(const std::u16string& ribbonId, std::u16string* xml) = 0;
};

// The control a callback is about: its id, tag and its window's object: the `_Inspector` in read and
// compose windows, the `_Explorer` in the main window (QueryInterface tells which); null in a host
// without windows.
struct IRibbonControl : IUnknown
{
    virtual std::u16string Id() = 0;
    virtual std::u16string Tag() = 0;
    virtual IUnknown* Context() = 0;
};

struct IRibbonUI : IUnknown
{
    virtual HRESULT Invalidate() = 0;
    virtual HRESULT InvalidateControl(const std::u16string& controlId) = 0;
};

// One callback's arguments and answer. onLoad gets `ribbon`; onAction gets `control` (and `pressed`
// for a toggle button); getters answer in the result fields.
struct RibbonCall
{
    IRibbonUI* ribbon = nullptr;
    IRibbonControl* control = nullptr;
    bool pressed = false;
    std::optional<bool> boolResult;           // getPressed, getEnabled, getVisible
    std::optional<std::u16string> textResult; // getLabel, getScreentip, getSupertip
    std::vector<std::uint8_t> imageResult;    // getImage, loadImage: PNG bytes
};

// The add-in's dispatch side: its callbacks by name.
struct IRibbonCallbacks : IUnknown
{
    // DISP_E_UNKNOWNNAME (0x80020006) for a name the add-in does not have.
    virtual HRESULT GetIDsOfNames(const std::u16string& name, std::int32_t* dispid) = 0;
    virtual HRESULT Invoke(std::int32_t dispid, RibbonCall& call) = 0;
};
inline constexpr Guid IID_IRibbonCallbacks = makeGuid(0x5A1E0002, 0x0000, 0x4000, 0x80, 0, 0, 0, 0, 0, 0, 0x01);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = hr(0x80020006);

struct RibbonControl
{
    std::string kind; // "tab", "group", "button", "toggleButton", "separator", "menu", ...
    std::u16string id, idMso, tag, label, screentip, supertip, image, size;
    std::map<std::string, std::u16string> callbacks; // attribute ("onAction", "getLabel", …) → name
    std::vector<RibbonControl> children;
    // What the getters answered last (or the static attributes).
    bool pressed = false, enabled = true, visible = true;
    std::vector<std::uint8_t> imageBytes;
};

struct RibbonModel
{
    std::u16string onLoad, loadImage;
    std::vector<RibbonControl> tabs;
    RibbonControl* find(const std::u16string& id);
    const RibbonControl* find(const std::u16string& id) const;
};

// Reads a customUI document; nullopt for one that is not well-formed XML or has no customUI root.
std::optional<RibbonModel> parseCustomUI(const std::u16string& xml);

// One ribbon of one window, over one add-in.
class RibbonHost final : public RefCounted<IRibbonUI>
{
public:
    // Asks the add-in for the ribbon's document, reads it, calls onLoad, then every getter once.
    // `context` is what the controls' Context() answers (held while the ribbon lives).
    static HRESULT create(IUnknown* addin, std::u16string_view ribbonId, IUnknown* context, RibbonHost** out);

    HRESULT QueryInterface(const Guid& iid, void** out) override;
    HRESULT Invalidate() override;
    HRESULT InvalidateControl(const std::u16string& controlId) override;

    // Runs the control's onAction (a toggle button flips its pressed state first).
    HRESULT Click(const std::u16string& controlId);
    // Asks the getters again for the controls invalidated since the last refresh; the ids asked.
    std::vector<std::u16string> Refresh();
    const RibbonModel& model() const { return m_model; }
    // How many callback calls went to the add-in (tests count re-asks with it).
    std::size_t callCount() const { return m_calls; }

private:
    RibbonHost(IRibbonCallbacks* callbacks, RibbonModel model, IUnknown* context);
    ~RibbonHost() override;
    HRESULT call(const std::u16string& name, RibbonCall& args);
    void askGetters(RibbonControl& control);

    IRibbonCallbacks* m_callbacks; // AddRef'd
    RibbonModel m_model;
    IUnknown* m_context; // AddRef'd when set
    std::vector<std::u16string> m_invalid;
    bool m_allInvalid = false;
    std::size_t m_calls = 0;
};

} // namespace zxp::mail::om
