/*
 * Reads the XML body of a LOCK request and builds the XML that describes an active lock. Elements
 * are looked up by their written name, prefix included, so the prefixes declared on the root have
 * to be found first. The DAV prefix travels in LockRequest from the parsed body to the reply,
 * which thus speaks with the client's own prefix. The token of an unlock is found by plain text
 * search, without XML.
 */
#include "media/reader/webdav/LockBodies.h"

#include <strings.h>

namespace zxp::roam {

// Only this element's own attributes are looked at, not those of its children. The outputs are
// written only on a match, so callers set their fallbacks beforehand; if two prefixes bind the
// same namespace, the last one stays.
void GetNamespacePrefixes(const XmlNode& element, std::string& davPrefix, std::string& microsoftPrefix)
{
    for (std::size_t i = 0; i < element.AttributeCount(); ++i) {
        const XmlAttribute& attribute = *element.Attribute(i);
        const std::string_view name = attribute.m_Name;
        const auto colon = name.find(':');
        // Without a colon the whole name is taken: "xmlns" gives the empty prefix, "xmlns:D" gives
        // "D".
        const std::string_view first = name.substr(0, colon);
        if (first.size() != 5 || ::strncasecmp(first.data(), "xmlns", 5) != 0)
            continue;
        const std::string_view prefix = colon == std::string_view::npos ? std::string_view{} : name.substr(colon + 1);
        if (attribute.m_Value == kDavNamespace)
            davPrefix = prefix;
        else if (attribute.m_Value == kMicrosoftNamespace)
            microsoftPrefix = prefix;
    }
}

std::string QualifiedName(std::string_view prefix, std::string_view local)
{
    std::string name(prefix);
    if (!name.empty())
        name += ':';
    name += local;
    return name;
}

bool ReadLockRequest(std::string_view body, LockRequest& request)
{
    // Resetting first means an empty body, or one without some element, leaves the defaults and
    // nothing from an earlier use.
    request = LockRequest{};
    if (body.empty())
        return true;
    XmlDocument doc;
    XmlParseOptions options;
    options.m_EscapeChar = 0;
    if (!doc.Load(body, &options) || doc.GetRoot() == nullptr)
        return false;
    const XmlNode& root = *doc.GetRoot();
    std::string microsoft = "Z";
    GetNamespacePrefixes(root, request.m_DavPrefix, microsoft);
    const std::string& dav = request.m_DavPrefix;
    if (const XmlNode* owner = root.FindChild(QualifiedName(dav, "owner"))) {
        const XmlNode* href = owner->FindChild(QualifiedName(dav, "href"));
        // An href wins even when it is empty; the owner element's own text is used only without
        // one. A missing owner is no error.
        request.m_Owner = href != nullptr ? href->m_Value : owner->m_Value;
    }
    // Only a shared element changes the scope; a missing lockscope or other content in it leaves
    // the lock exclusive.
    if (const XmlNode* scope = root.FindChild(QualifiedName(dav, "lockscope")))
        request.m_Shared = scope->FindChild(QualifiedName(dav, "shared")) != nullptr;
    return true;
}

// The element is always a write lock of infinite depth. The surrounding document must bind p, as
// no declaration for it is added here.
void AddActiveLock(XmlNode& lockDiscovery, std::string_view p, bool shared, std::string_view owner,
                   std::string_view token, std::uint32_t seconds, OwnerForm ownerForm)
{
    XmlNode* active = lockDiscovery.AddChild(QualifiedName(p, "activelock"));
    active->AddChild(QualifiedName(p, "locktype"))->AddChild(QualifiedName(p, "write"));
    active->AddChild(QualifiedName(p, "lockscope"))->AddChild(QualifiedName(p, shared ? "shared" : "exclusive"));
    active->AddChild(QualifiedName(p, "depth"), "infinity");
    if (ownerForm == OwnerForm::Href) {
        active->AddChild(QualifiedName(p, "owner"))->AddChild(QualifiedName(p, "href"), owner);
    } else {
        // The owner element declares the DAV namespace itself, whatever the document around it binds.
        active->AddChild("ns0:owner", owner)->AddAttribute("xmlns:ns0", kDavNamespace);
    }
    active->AddChild(QualifiedName(p, "timeout"), "Second-" + std::to_string(seconds));
    active->AddChild(QualifiedName(p, "locktoken"))
        ->AddChild(QualifiedName(p, "href"), "opaquelocktoken:" + std::string(token));
}

std::string LockReplyBody(const LockRequest& request, std::string_view owner, std::string_view token,
                          std::uint32_t seconds)
{
    // Replies always bind the DAV namespace to a prefix of their own, even for a body that used it as
    // the default namespace.
    const std::string p = request.m_DavPrefix.empty() ? "D" : request.m_DavPrefix;
    XmlDocument doc;
    doc.Load(R"(<?xml version="1.0" encoding="utf-8"?>)");
    XmlNode* root = doc.AddChild(QualifiedName(p, "prop"));
    // Declared on the root, the prefix is valid for all the elements AddActiveLock puts below it.
    root->AddAttribute("xmlns:" + p, kDavNamespace);
    // Scope and prefix come from the request, but the owner is the parameter, not request.m_Owner.
    AddActiveLock(*root->AddChild(QualifiedName(p, "lockdiscovery")), p, request.m_Shared, owner, token, seconds);
    XmlWriteOptions write;
    write.m_Indentation = false;
    return doc.GetXml(write);
}

std::optional<std::string> UnlockToken(std::string_view lockTokenField)
{
    constexpr std::string_view marker = "<opaquelocktoken:";
    const auto at = lockTokenField.find(marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    // 36 is the length of a UUID written with hyphens. substr shortens the count at the end of the
    // field, and the closing bracket is not checked.
    return std::string(lockTokenField.substr(at + marker.size(), 36));
}

} // namespace zxp::roam
