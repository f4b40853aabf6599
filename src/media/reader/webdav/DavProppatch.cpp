// PROPPATCH: the Win32 attributes and times of the Microsoft namespace are applied to the entry;
// other properties are not kept. One status answers for the whole request.
#include <cstdlib>

#include "media/reader/server/HttpDate.h"
#include "media/reader/server/Xml.h"
#include "media/reader/webdav/DavClient.h"
#include "media/reader/webdav/LockBodies.h"

namespace zxp::roam {

namespace {

// Stands for a namespace the body never declared: no element name can hold a line break.
constexpr std::string_view kUndeclared = "\n";

bool parseAttributes(const std::string& text, std::uint32_t& attributes)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (*end != '\0' || value > 0xFFFFFFFFul || text.find_first_of("+- ") != std::string::npos)
        return false;
    attributes = static_cast<std::uint32_t>(value);
    return true;
}

// "Xmlns:" + prefix, or the default namespace's attribute for the empty prefix.
std::string namespaceAttribute(std::string_view prefix)
{
    return prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
}

} // namespace

bool CMyHttpClient::HandleProppatch()
{
    FileSysAccessBase& store = *m_context.m_Store;
    const std::string_view rawPath = std::string_view(m_Request.m_RawURL).substr(0, m_Request.m_RawURL.find('?'));
    std::string path;
    if (!store.MapUrlToPath(rawPath, path))
        return SendStatus(403);
    if (const int refused = ChangeRefusal({{path}}); refused != 0)
        return SendStatus(refused);

    const std::string_view body =
        m_Request.m_ContentLength > 0 ? std::string_view(m_Request.m_RawEntity) : std::string_view{};
    XmlDocument request;
    XmlParseOptions options;
    options.m_EscapeChar = 0;
    if (body.empty() || !request.Load(body, &options) || request.GetRoot() == nullptr)
        return SendStatus(400);
    std::string dav(kUndeclared), microsoft(kUndeclared);
    GetNamespacePrefixes(*request.GetRoot(), dav, microsoft);
    // Names are matched as prefix, colon and local name: a body with DAV: as its default namespace
    // names no set element this way and is refused.
    const XmlNode* set = request.GetRoot()->FindChild(dav + ":set");
    const XmlNode* prop = set != nullptr ? set->FindChild(dav + ":prop") : nullptr;
    if (prop == nullptr)
        return SendStatus(400);

    bool applied = true;
    std::string firstName;
    for (std::size_t i = 0; i < prop->ChildCount() && applied; ++i) {
        const XmlNode& property = *prop->Child(i);
        const auto colon = property.m_Name.find(':');
        if (colon == std::string::npos || property.m_Name.compare(0, colon, microsoft) != 0)
            continue;
        const std::string local = property.m_Name.substr(colon + 1);
        if (firstName.empty())
            firstName = local;
        const bool isTime =
            local == "Win32CreationTime" || local == "Win32LastAccessTime" || local == "Win32LastModifiedTime";
        if (local == "Win32FileAttributes") {
            std::uint32_t attributes = 0;
            applied = parseAttributes(property.m_Value, attributes) && store.SetEntryAttributes(path, attributes);
        } else if (isTime) {
            // A date that cannot be read fails this property; nothing is written for it.
            win::SYSTEMTIME date{};
            win::FILETIME time{};
            applied = ParseHttpDate(property.m_Value, date) && win::SystemTimeToFileTime(&date, &time);
            if (applied) {
                const FileTime value = time.ticks;
                applied = store.SetEntryTimes(path, local == "Win32CreationTime" ? &value : nullptr,
                                              local == "Win32LastAccessTime" ? &value : nullptr,
                                              local == "Win32LastModifiedTime" ? &value : nullptr);
            }
        }
    }

    XmlDocument reply;
    reply.Load(R"(<?xml version="1.0" encoding="utf-8"?>)");
    XmlNode* root = reply.AddChild(QualifiedName(dav, "multistatus"));
    root->AddAttribute(namespaceAttribute(dav), kDavNamespace);
    if (microsoft != kUndeclared)
        root->AddAttribute(namespaceAttribute(microsoft), kMicrosoftNamespace);
    XmlNode* response = root->AddChild(QualifiedName(dav, "response"));
    response->AddChild(QualifiedName(dav, "href"), m_Request.m_RawURL);
    XmlNode* propstat = response->AddChild(QualifiedName(dav, "propstat"));
    XmlNode* replyProp = propstat->AddChild(QualifiedName(dav, "prop"));
    // With no property of the Microsoft namespace in the request there is none to name.
    if (!firstName.empty())
        replyProp->AddChild(QualifiedName(microsoft, firstName));
    propstat->AddChild(QualifiedName(dav, "status"),
                       applied ? "HTTP/1.1 200 OK" : "HTTP/1.1 500 Internal Server Error");
    XmlWriteOptions write;
    write.m_LineBreaks = false;
    write.m_Indentation = false;
    return SendMultistatus(reply.GetXml(write));
}

} // namespace zxp::roam
