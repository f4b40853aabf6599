/*
 * Turns an add-in's ribbon XML into a tree of controls and keeps that tree current by calling the
 * add-in back by name. RibbonHost::create fetches the XML, parses it, runs onLoad and asks the
 * getters once, so its caller receives a host already filled in. After that, Invalidate and
 * InvalidateControl only mark controls, and Refresh runs the getters for what is marked. Click
 * runs a control's onAction. Getters and actions both go through call, which looks the name up for
 * a dispatch id and then invokes it.
 */
#include "mail/host/om/Ribbon.h"

#include <QString>
#include <QXmlStreamReader>

#include <algorithm>

namespace zxp::mail::om {
namespace {

// Copies by length, so the view needs no terminator; an absent attribute gives an empty string.
std::u16string u16(QStringView text)
{
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

// parseCustomUI stores callbacks under these names, and askGetters and Click look them up by the
// same spelling, so a new one has to be added here as well as where it is asked.
constexpr const char* kCallbackAttributes[] = {"onAction",   "getLabel", "getPressed",   "getEnabled",
                                               "getVisible", "getImage", "getScreentip", "getSupertip"};

// The control a callback is about, as the add-in sees it.
class Control final : public RefCounted<IRibbonControl>
{
public:
    Control(std::u16string id, std::u16string tag, IUnknown* context)
        : m_id(std::move(id)), m_tag(std::move(tag)), m_context(context)
    {}
    HRESULT QueryInterface(const Guid& iid, void** out) override
    {
        if (out == nullptr)
            return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        if (iid != IID_IUnknown && iid != IID_IRibbonControl)
            return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IRibbonControl*>(this);
        return S_OK;
    }
    std::u16string Id() override { return m_id; }
    std::u16string Tag() override { return m_tag; }
    IUnknown* Context() override { return m_context; }

private:
    std::u16string m_id, m_tag;
    // Borrowed: the RibbonHost holds the reference, and Context() hands the pointer out without an
    // AddRef.
    IUnknown* m_context;
};

// Searches depth first in document order, so the first of two controls with the same id wins. An
// empty id finds nothing, although controls without an id are in the tree.
RibbonControl* findIn(std::vector<RibbonControl>& list, const std::u16string& id)
{
    for (RibbonControl& c : list) {
        if (!id.empty() && c.id == id)
            return &c;
        if (RibbonControl* inner = findIn(c.children, id))
            return inner;
    }
    return nullptr;
}

// Visits a parent before its children; fn may change a control but must not add to or remove from
// the lists being walked.
void forEach(std::vector<RibbonControl>& list, const std::function<void(RibbonControl&)>& fn)
{
    for (RibbonControl& c : list) {
        fn(c);
        forEach(c.children, fn);
    }
}

} // namespace

RibbonControl* RibbonModel::find(const std::u16string& id)
{
    return findIn(tabs, id);
}

const RibbonControl* RibbonModel::find(const std::u16string& id) const
{
    return const_cast<RibbonModel*>(this)->find(id);
}

std::optional<RibbonModel> parseCustomUI(const std::u16string& xml)
{
    QXmlStreamReader reader(QString::fromUtf16(xml.data(), static_cast<qsizetype>(xml.size())));
    RibbonModel model;
    // These point into the vectors of the tree, which stays valid because a list grows only while
    // none of its own elements is open. With a tab, a group and two buttons, the stack is tab,
    // group when the second button arrives: the push may move the first button, but that one was
    // popped at its end tag.
    std::vector<RibbonControl*> open; // the containers being read
    bool sawRoot = false;
    int depth = 0;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            // The 32nd nested level is accepted and the 33rd refuses the whole document, which
            // also bounds the recursion in findIn and forEach.
            if (++depth > 32)
                return std::nullopt;
            const QString name = reader.name().toString();
            const QXmlStreamAttributes attrs = reader.attributes();
            if (name == QLatin1String("customUI")) {
                sawRoot = true;
                model.onLoad = u16(attrs.value(QLatin1String("onLoad")));
                model.loadImage = u16(attrs.value(QLatin1String("loadImage")));
                continue;
            }
            // Structure without controls of its own.
            if (name == QLatin1String("ribbon") || name == QLatin1String("tabs") ||
                name == QLatin1String("contextualTabs"))
                continue;
            RibbonControl control;
            control.kind = name.toStdString();
            control.id = u16(attrs.value(QLatin1String("id")));
            control.idMso = u16(attrs.value(QLatin1String("idMso")));
            control.tag = u16(attrs.value(QLatin1String("tag")));
            control.label = u16(attrs.value(QLatin1String("label")));
            control.screentip = u16(attrs.value(QLatin1String("screentip")));
            control.supertip = u16(attrs.value(QLatin1String("supertip")));
            control.image = u16(attrs.value(QLatin1String("image")));
            control.size = u16(attrs.value(QLatin1String("size")));
            // An absent attribute keeps the control's default; a present one disables only when it
            // reads exactly "false".
            if (attrs.hasAttribute(QLatin1String("enabled")))
                control.enabled = attrs.value(QLatin1String("enabled")) != QLatin1String("false");
            if (attrs.hasAttribute(QLatin1String("visible")))
                control.visible = attrs.value(QLatin1String("visible")) != QLatin1String("false");
            for (const char* a : kCallbackAttributes) {
                if (attrs.hasAttribute(QLatin1String(a)))
                    control.callbacks[a] = u16(attrs.value(QLatin1String(a)));
            }
            std::vector<RibbonControl>& into = open.empty() ? model.tabs : open.back()->children;
            into.push_back(std::move(control));
            open.push_back(&into.back());
        } else if (reader.isEndElement()) {
            --depth;
            const QString name = reader.name().toString();
            // Has to skip the same four names as the start branch: they pushed nothing, so popping
            // for one inside a container would close that container too early.
            if (name != QLatin1String("customUI") && name != QLatin1String("ribbon") && name != QLatin1String("tabs") &&
                name != QLatin1String("contextualTabs") && !open.empty())
                open.pop_back();
        }
    }
    // The loop also ends on a parse error, so malformed or truncated XML is caught here and gives
    // no model instead of a partial one.
    if (reader.hasError() || !sawRoot)
        return std::nullopt;
    return model;
}

// Takes over the caller's reference to callbacks but adds its own to context; the destructor
// releases both. Only context may be null.
RibbonHost::RibbonHost(IRibbonCallbacks* callbacks, RibbonModel model, IUnknown* context)
    : m_callbacks(callbacks), m_model(std::move(model)), m_context(context)
{
    if (m_context != nullptr)
        m_context->AddRef();
}

RibbonHost::~RibbonHost()
{
    if (m_context != nullptr)
        m_context->Release();
    m_callbacks->Release();
}

HRESULT RibbonHost::create(IUnknown* addin, std::u16string_view ribbonId, IUnknown* context, RibbonHost** out)
{
    if (addin == nullptr || out == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    ComPtr<IRibbonExtensibility> extensibility;
    ComPtr<IRibbonCallbacks> callbacks;
    if (addin->QueryInterface(IID_IRibbonExtensibility, extensibility.putVoid()) != S_OK ||
        addin->QueryInterface(IID_IRibbonCallbacks, callbacks.putVoid()) != S_OK)
        return E_NOINTERFACE;
    std::u16string xml;
    if (const HRESULT got = extensibility->GetCustomUI(std::u16string(ribbonId), &xml); got != S_OK)
        return got;
    auto model = parseCustomUI(xml);
    if (!model)
        return MAPI_E_CORRUPT_DATA;
    auto* host = new RibbonHost(callbacks.detach(), std::move(*model), context);
    // Runs before the first Refresh, so the add-in already has its IRibbonUI when the getters are
    // called. The result is ignored: a failing onLoad does not stop the ribbon.
    if (!host->m_model.onLoad.empty()) {
        RibbonCall args;
        args.ribbon = host;
        (void)host->call(host->m_model.onLoad, args);
    }
    host->m_allInvalid = true;
    (void)host->Refresh();
    *out = host;
    return S_OK;
}

HRESULT RibbonHost::QueryInterface(const Guid& iid, void** out)
{
    if (out == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IRibbonUI)
        return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IRibbonUI*>(this);
    return S_OK;
}

HRESULT RibbonHost::Invalidate()
{
    m_allInvalid = true;
    return S_OK;
}

HRESULT RibbonHost::InvalidateControl(const std::u16string& controlId)
{
    if (m_model.find(controlId) == nullptr)
        return MAPI_E_NOT_FOUND;
    // One entry per id, so repeated requests before a Refresh ask the getters once.
    if (std::find(m_invalid.begin(), m_invalid.end(), controlId) == m_invalid.end())
        m_invalid.push_back(controlId);
    return S_OK;
}

HRESULT RibbonHost::call(const std::u16string& name, RibbonCall& args)
{
    std::int32_t dispid = 0;
    if (const HRESULT found = m_callbacks->GetIDsOfNames(name, &dispid); found != S_OK)
        return found;
    ++m_calls;
    return m_callbacks->Invoke(dispid, args);
}

void RibbonHost::askGetters(RibbonControl& c)
{
    ComPtr<Control> control(new Control(c.id, c.tag, m_context));
    auto ask = [&](const char* attribute, auto&& apply) {
        const auto it = c.callbacks.find(attribute);
        if (it == c.callbacks.end())
            return;
        RibbonCall args;
        args.control = control.get();
        // A failed getter leaves the old value, and so does one that succeeds without a result,
        // except getImage, whose empty result clears the bytes.
        if (call(it->second, args) == S_OK)
            apply(args);
    };
    ask("getLabel", [&](RibbonCall& a) { c.label = a.textResult.value_or(c.label); });
    ask("getScreentip", [&](RibbonCall& a) { c.screentip = a.textResult.value_or(c.screentip); });
    ask("getSupertip", [&](RibbonCall& a) { c.supertip = a.textResult.value_or(c.supertip); });
    ask("getPressed", [&](RibbonCall& a) { c.pressed = a.boolResult.value_or(c.pressed); });
    ask("getEnabled", [&](RibbonCall& a) { c.enabled = a.boolResult.value_or(c.enabled); });
    ask("getVisible", [&](RibbonCall& a) { c.visible = a.boolResult.value_or(c.visible); });
    ask("getImage", [&](RibbonCall& a) { c.imageBytes = std::move(a.imageResult); });
    // Asked only while there are no bytes: getImage's result takes precedence, and an image loaded
    // once is not requested again at the next Refresh.
    if (!c.image.empty() && c.imageBytes.empty() && !m_model.loadImage.empty()) {
        RibbonCall args;
        args.textResult = c.image; // loadImage's argument: the image name
        if (call(m_model.loadImage, args) == S_OK)
            c.imageBytes = std::move(args.imageResult);
    }
}

std::vector<std::u16string> RibbonHost::Refresh()
{
    std::vector<std::u16string> asked;
    if (m_allInvalid) {
        forEach(m_model.tabs, [&](RibbonControl& c) {
            // onAction counts as a callback here, so a control with nothing else is reported as
            // asked though no getter runs for it.
            if (!c.callbacks.empty() || !c.image.empty()) {
                askGetters(c);
                asked.push_back(c.id);
            }
        });
    } else {
        for (const std::u16string& id : m_invalid) {
            if (RibbonControl* c = m_model.find(id)) {
                askGetters(*c);
                asked.push_back(id);
            }
        }
    }
    m_allInvalid = false;
    m_invalid.clear();
    return asked;
}

HRESULT RibbonHost::Click(const std::u16string& controlId)
{
    RibbonControl* c = m_model.find(controlId);
    if (c == nullptr)
        return MAPI_E_NOT_FOUND;
    // Judges by the state the last Refresh left; getEnabled and getVisible are not asked again.
    if (!c->enabled || !c->visible)
        return MAPI_E_NO_ACCESS;
    const auto action = c->callbacks.find("onAction");
    if (action == c->callbacks.end())
        return MAPI_E_NO_SUPPORT;
    ComPtr<Control> control(new Control(c->id, c->tag, m_context));
    RibbonCall args;
    args.control = control.get();
    // Flipped before the call so the callback receives the new state: a button at false passes
    // true.
    if (c->kind == "toggleButton") {
        c->pressed = !c->pressed;
        args.pressed = c->pressed;
    }
    return call(action->second, args);
}

} // namespace zxp::mail::om
