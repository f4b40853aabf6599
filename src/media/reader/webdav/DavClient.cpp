/*
 * Answers a WebDAV request: HandleRequest checks access, reads the body of verbs other than PUT,
 * picks a handler by verb and tells its caller whether the connection may go on. Handlers that
 * work on an entry turn the raw URL into a store path and look the entry up; those that change
 * entries ask ChangeRefusal about conditions and locks before they touch the store. Bare status
 * codes go out through SendStatus, while fuller answers build a header and hand it to SendHeader,
 * which also writes the access log line. m_keepAlive is shared by all of this and must be settled
 * before a header is built, since AddConnectionLine announces it to the client.
 */
#include "media/reader/webdav/DavClient.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <vector>

#include "formats/media/MediaNames.h"
#include "formats/reader/LockTable.h"
#include "formats/reader/StreamCipher.h"
#include "media/reader/server/MimeManager.h"
#include "media/reader/server/Server.h"
#include "media/reader/server/Xml.h"
#include "media/reader/store/StoreUrl.h"
#include "media/reader/webdav/Access.h"
#include "media/reader/webdav/LockBodies.h"
#include "media/reader/webdav/PropertyText.h"

namespace zxp::roam {

namespace {

constexpr std::string_view kFolderType = "httpd/unix-directory";
constexpr std::string_view kXmlDeclaration = R"(<?xml version="1.0" encoding="utf-8"?>)";

// gmtime_r fills a local struct, so workers serving several connections do not share the static
// buffer that plain gmtime would use.
std::tm utcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    return utc;
}

bool containsNoCase(std::string_view text, std::string_view word)
{
    // The casts to unsigned char matter: std::tolower is undefined for negative values, which a
    // plain char holding a non-ASCII byte can have.
    return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

} // namespace

// Returns true only when the handler succeeded and the connection is to be kept. A handler can
// clear m_keepAlive on the way, so the member is read after the handler has run.
bool CMyHttpClient::HandleRequest()
{
    m_keepAlive = WantsKeepAlive();
    if (const int refused = AccessStatus(m_Request); refused != 0) {
        // Cleared before SendStatus so that the refusal itself says the connection closes. The
        // request's body has not been read here, and on a kept connection its bytes would be taken
        // for the next request.
        m_keepAlive = false;
        SendStatus(refused);
        return false;
    }
    // A PUT body streams into the store; other bodies are read whole before the handler runs.
    if (m_Request.m_Verb == HTTP_VERB_PUT)
        return HandlePut() && m_keepAlive;
    if (m_Request.m_ContentLength > 0 && !ReadEntity())
        return false;
    bool sent = false;
    switch (m_Request.m_Verb) {
    case HTTP_VERB_OPTIONS:
        sent = HandleOptions();
        break;
    case HTTP_VERB_PROPFIND:
        sent = HandlePropfind();
        break;
    case HTTP_VERB_GET:
    case HTTP_VERB_HEAD:
        sent = HandleGetHead();
        break;
    case HTTP_VERB_POST:
        // A POST changes nothing: its body has been read above and is dropped with a 204.
        sent = SendStatus(204);
        break;
    case HTTP_VERB_DELETE:
        sent = HandleDelete();
        break;
    case HTTP_VERB_MKCOL:
        sent = HandleMkcol();
        break;
    case HTTP_VERB_MOVE:
        sent = HandleMove();
        break;
    case HTTP_VERB_PROPPATCH:
        sent = HandleProppatch();
        break;
    case HTTP_VERB_LOCK:
        sent = HandleLock();
        break;
    case HTTP_VERB_UNLOCK:
        sent = HandleUnlock();
        break;
    default:
        sent = SendStatus(501);
        break;
    }
    return sent && m_keepAlive;
}

void CMyHttpClient::AddConnectionLine(CW3MFCResponseHeader& header) const
{
    if (m_keepAlive)
        header.AddKeepAlive();
    else
        header.AddConnectionClose();
}

// The one place where these answers leave for the socket and the log. It returns false when the
// header was refused, even if a 500 went out in its place, so callers chain SendBody behind it
// with && and never send a body under the wrong header.
bool CMyHttpClient::SendHeader(const CW3MFCResponseHeader& header, int code, std::uint64_t length)
{
    if (!header.IsValid()) {
        WriteClientLog("CMyHttpClient::SendHeader, refused a header value holding a line break\n");
        m_keepAlive = false;
        // SendStatus comes back through this method with code 500. If that header is invalid too,
        // for instance because of the server name, this test ends the recursion after one round.
        if (code != 500)
            SendStatus(500);
        return false;
    }
    const bool sent = header.Send(m_Socket, m_Server->GetSettings()->m_WriteTimeout);
    // Logged whether or not the send succeeded, so a line in the access log does not prove that
    // the client received the answer.
    WriteAccessLogLine(code, length);
    return sent;
}

bool CMyHttpClient::SendStatus(int code)
{
    CW3MFCResponseHeader header;
    header.AddStatusCode(code);
    header.AddDate(utcNow());
    header.AddServer(m_Server->GetSettings()->m_ServerName);
    AddConnectionLine(header);
    header.AddContentLength(0);
    return SendHeader(header, code, 0);
}

bool CMyHttpClient::SendRedirect(std::string_view location)
{
    const std::string body = m_Server->GetErrorPage(302);
    CW3MFCResponseHeader header;
    header.AddStatusCode(302);
    header.AddDate(utcNow());
    header.AddServer(m_Server->GetSettings()->m_ServerName);
    header.AddAllow();
    header.AddLocation(location);
    AddConnectionLine(header);
    header.AddContentLength(body.size());
    header.AddContentType("text/html");
    return SendHeader(header, 302, body.size()) && SendBody(body.data(), body.size());
}

bool CMyHttpClient::HandleOptions()
{
    // Office programs that are told this share speaks WebDAV open documents through it in a way the
    // store cannot serve; they fall back to a plain download when refused.
    const std::string_view agent = m_Request.m_UserAgent;
    if (containsNoCase(agent, "Microsoft") && containsNoCase(agent, "Office"))
        return SendStatus(405);
    CW3MFCResponseHeader header;
    header.AddStatusCode(200);
    header.AddDate(utcNow());
    AddConnectionLine(header);
    header.AddServer(m_Server->GetSettings()->m_ServerName);
    header.AddDAV();
    header.AddMSAuthorVia();
    header.AddAllow();
    header.AddContentLength(0);
    header.AddContentType(kFolderType);
    return SendHeader(header, 200, 0);
}

std::string CMyHttpClient::ContentTypeOf(std::string_view name)
{
    CW3MFCMimeManager* mime = m_Server->GetSettings()->m_MimeManager;
    if (mime == nullptr)
        return "application/octet-stream";
    // The MIME manager takes a request and not a name, so a throwaway request carries the name in
    // m_LocalFile.
    CW3MFCRequest named;
    named.m_LocalFile = name;
    return mime->GetMimeType(named);
}

// Adds one resource with its properties to the multistatus. HandlePropfind calls it first for the
// requested entry and then for each listed child, and urlPath must be decoded because it is
// encoded here.
void CMyHttpClient::AddResourceResponse(XmlNode& parent, const std::string& urlPath, const StoreEntry& entry)
{
    // Directory searches can list the folder itself and its parent; reporting them would show the
    // client entries that are no real children.
    if (entry.IsDirectory() && (entry.name == "." || entry.name == ".."))
        return;
    const std::string href = UrlEncode(urlPath, false);
    std::string localPath;
    // The path serves only the lock lookup. When the URL cannot be mapped the entry is still
    // listed, just without a lock, and clearing the path is what makes the lookup below be
    // skipped.
    if (!m_context.m_Store->MapUrlToPath(href, localPath))
        localPath.clear();

    XmlNode* response = parent.AddChild("D:response");
    response->AddChild("D:href", href);
    XmlNode* propstat = response->AddChild("D:propstat");
    XmlNode* prop = propstat->AddChild("D:prop");
    prop->AddAttribute("xmlns:Z", kMicrosoftNamespace);
    XmlNode* discovery = prop->AddChild("D:lockdiscovery");
    LockRecord lock;
    if (m_context.m_Locks != nullptr && !localPath.empty() && m_context.m_Locks->FindLock(localPath, &lock))
        AddActiveLock(*discovery, "D", !lock.exclusive, lock.owner, lock.token, lock.seconds, OwnerForm::Text);
    prop->AddChild("D:getlastmodified", FormatFileTime({entry.lastWriteTime}));
    if (entry.IsDirectory())
        prop->AddChild("D:getcontenttype", kFolderType);
    XmlNode* type = prop->AddChild("D:resourcetype");
    if (entry.IsDirectory()) {
        type->AddChild("D:collection");
    } else {
        prop->AddChild("D:getcontentlength", std::to_string(entry.size));
        // The type comes from the URL path, the name the client knows, and not from the store
        // path.
        prop->AddChild("D:getcontenttype", ContentTypeOf(urlPath));
    }
    prop->AddChild("Z:Win32LastModifiedTime", FormatFileTime({entry.lastWriteTime}));
    prop->AddChild("Z:Win32CreationTime", FormatFileTime({entry.creationTime}));
    prop->AddChild("Z:Win32LastAccessTime", FormatFileTime({entry.lastAccessTime}));
    prop->AddChild("Z:Win32FileAttributes", FormatAttributes(entry.attributes));
    propstat->AddChild("D:status", "HTTP/1.1 200 OK");
}

bool CMyHttpClient::HandlePropfind()
{
    // Every PROPFIND is answered with all properties, so its body is not looked at.
    if (m_Request.m_Path == "/")
        return SendRedirect("/zxpenc");
    FileSysAccessBase& store = *m_context.m_Store;
    // Without a "?" find returns npos and substr keeps the whole URL; "/a/b?x=1" becomes "/a/b".
    // The path stays percent-encoded, which is the form MapUrlToPath is given throughout.
    const std::string_view rawPath = std::string_view(m_Request.m_RawURL).substr(0, m_Request.m_RawURL.find('?'));
    std::string path;
    bool isRoot = false;
    if (!store.MapUrlToPath(rawPath, path, nullptr, &isRoot))
        return SendStatus(403);
    StoreEntry entry;
    // The root has its own call for its entry, so it does not go through the lookup that can end
    // in 404.
    if (isRoot)
        store.GetRootEntry(entry);
    else if (!store.GetEntryInfo(path, entry))
        return SendStatus(404);

    XmlDocument doc;
    doc.Load(kXmlDeclaration);
    XmlNode* root = doc.AddChild("D:multistatus");
    root->AddAttribute("xmlns:D", kDavNamespace);
    AddResourceResponse(*root, m_Request.m_Path, entry);
    // Depth "infinity" is read as 0: a whole tree in one answer is what a hostile client would ask for.
    if (m_Request.m_Depth > 0 && entry.IsDirectory()) {
        // Exactly one "/" must stand between folder and child, whether or not the client wrote the
        // folder with a trailing one: both "/x" and "/x/" give "/x/" as base.
        const std::string base = m_Request.m_Path.ends_with('/') ? m_Request.m_Path : m_Request.m_Path + "/";
        StoreEntry child;
        const StoreHandle find = store.FindFirstEntry(path, child);
        if (find != kInvalidStoreHandle) {
            // FindFirstEntry has already filled child, so the body has to run once before
            // FindNextEntry overwrites it.
            do
                AddResourceResponse(*root, base + child.name, child);
            while (store.FindNextEntry(find, child));
            store.CloseFind(find);
        }
    }
    XmlWriteOptions write;
    write.m_LineBreaks = false;
    write.m_Indentation = false;
    return SendMultistatus(doc.GetXml(write));
}

bool CMyHttpClient::SendMultistatus(const std::string& body)
{
    CW3MFCResponseHeader header;
    header.AddStatusCode(207);
    header.AddDate(utcNow());
    AddConnectionLine(header);
    header.AddServer(m_Server->GetSettings()->m_ServerName);
    header.AddContentType(R"(text/xml; charset="utf-8")");
    header.AddContentLength(body.size());
    return SendHeader(header, 207, body.size()) && SendBody(body.data(), body.size());
}

// Maps the URL twice: the free function yields the relative name that is compared with the
// namespace folder, the store yields its own path for the entry. Both must succeed; on false the
// outputs are not to be used.
bool CMyHttpClient::MapRequestUrl(std::string& path, bool& isNamespaceFolder) const
{
    const std::string_view rawPath = std::string_view(m_Request.m_RawURL).substr(0, m_Request.m_RawURL.find('?'));
    const auto mapped = roam::MapUrlToPath(rawPath);
    if (!mapped || !m_context.m_Store->MapUrlToPath(rawPath, path))
        return false;
    isNamespaceFolder = mapped->relative == media::kStoreFolder;
    return true;
}

bool CMyHttpClient::HandleDelete()
{
    std::string path;
    bool isNamespaceFolder = false;
    // The namespace folder holds the whole drive: it is never deleted, with or without a trailing "/".
    if (!MapRequestUrl(path, isNamespaceFolder) || isNamespaceFolder)
        return SendStatus(403);
    FileSysAccessBase& store = *m_context.m_Store;
    StoreEntry entry;
    if (!store.GetEntryInfo(path, entry))
        return SendStatus(404);
    // The members flag is set because a folder goes with everything below it, so a lock on any
    // entry inside must have been submitted too.
    if (const int refused = ChangeRefusal({{path, true}}); refused != 0)
        return SendStatus(refused);
    // DeleteTree appends "/" and the child's name to this URL, so trailing slashes are taken off
    // first. m_Path is the decoded form, which DeleteTree encodes again for each child.
    std::string url = m_Request.m_Path;
    while (url.ends_with('/'))
        url.pop_back();
    const bool removed = entry.IsDirectory() ? DeleteTree(url, path) : store.DeleteStoreFile(path);
    // A lock does not outlive its resource.
    if (removed && m_context.m_Locks != nullptr)
        m_context.m_Locks->RemoveLocks(path);
    return SendStatus(removed ? 200 : 500);
}

// Works depth first: each child is removed, folders by recursion, before the folder itself. A
// child whose URL cannot be mapped ends the work at this level at once, while a failed removal
// lets the remaining children be tried.
bool CMyHttpClient::DeleteTree(const std::string& url, const std::string& folder)
{
    FileSysAccessBase& store = *m_context.m_Store;
    // The listing is taken whole first: removing entries while a search runs would skip some.
    std::vector<StoreEntry> children;
    StoreEntry child;
    const StoreHandle find = store.FindFirstEntry(folder, child);
    if (find != kInvalidStoreHandle) {
        do
            if (child.name != "." && child.name != "..")
                children.push_back(child);
        while (store.FindNextEntry(find, child));
        store.CloseFind(find);
    }
    // Children are named by URL, as the two stores spell their paths differently.
    bool removed = true;
    for (const StoreEntry& entry : children) {
        const std::string childUrl = url + "/" + entry.name;
        std::string path;
        if (!store.MapUrlToPath(UrlEncode(childUrl, false), path))
            return false;
        // The removal stands left of && on purpose. With removed first, one failure would
        // short-circuit and the later children would not be tried at all.
        removed = (entry.IsDirectory() ? DeleteTree(childUrl, path) : store.DeleteStoreFile(path)) && removed;
    }
    return removed && store.RemoveFolder(folder);
}

bool CMyHttpClient::HandleMkcol()
{
    // MKCOL defines no body here, so one found in either place, the entity read before or the
    // bytes that came with the head, is refused and not ignored.
    if (!m_Request.m_RawEntity.empty() || !m_Request.BodyWithHead().empty())
        return SendStatus(415);
    std::string path;
    bool isNamespaceFolder = false;
    if (!MapRequestUrl(path, isNamespaceFolder))
        return SendStatus(403);
    FileSysAccessBase& store = *m_context.m_Store;
    StoreEntry entry;
    // An entry that exists, file or folder, gives 405; this is tested before the parent so that
    // 409 is left for a missing parent alone.
    if (isNamespaceFolder || store.GetEntryInfo(path, entry))
        return SendStatus(405);
    if (const int refused = ChangeRefusal({{path}}); refused != 0)
        return SendStatus(refused);
    if (!ParentFolderExists(std::string_view(m_Request.m_RawURL).substr(0, m_Request.m_RawURL.find('?'))))
        return SendStatus(409);
    return SendStatus(store.CreateFolder(path) ? 201 : 500);
}

// Cuts the last segment off the URL and asks the store for the rest: "/a/b/c/" loses its slash,
// then "c", and "/a/b" must be a folder. A URL of slashes only has no parent and gives false. The
// root counts without a lookup.
bool CMyHttpClient::ParentFolderExists(std::string_view rawUrl) const
{
    // By URL, as the two stores spell their paths differently.
    while (rawUrl.ends_with('/'))
        rawUrl.remove_suffix(1);
    const auto slash = rawUrl.rfind('/');
    if (slash == std::string_view::npos)
        return false;
    std::string parentPath;
    bool parentIsRoot = false;
    StoreEntry parent;
    FileSysAccessBase& store = *m_context.m_Store;
    return store.MapUrlToPath(rawUrl.substr(0, slash), parentPath, nullptr, &parentIsRoot) &&
           (parentIsRoot || (store.GetEntryInfo(parentPath, parent) && parent.IsDirectory()));
}

// Tries the plain move first and looks at the target only when that fails. Nothing at the target
// is removed before the Overwrite field, the locks and the same-entry test have allowed it.
bool CMyHttpClient::HandleMove()
{
    std::string source, target;
    bool sourceIsNamespace = false;
    if (!MapRequestUrl(source, sourceIsNamespace) || sourceIsNamespace)
        return SendStatus(403);
    const std::string& destination = m_Request.m_Destination;
    if (destination.empty())
        return SendStatus(400);
    const auto mappedTarget = roam::MapUrlToPath(destination);
    FileSysAccessBase& store = *m_context.m_Store;
    // The namespace folder is refused as a target just as it is as a source, since replacing it
    // would replace the whole drive.
    if (!mappedTarget || mappedTarget->relative == media::kStoreFolder || !store.MapUrlToPath(destination, target))
        return SendStatus(403);
    StoreEntry entry;
    if (!store.GetEntryInfo(source, entry))
        return SendStatus(404);
    // A move onto the source itself would end in the replacing below deleting what it moves. The
    // same entry spelled otherwise (where case is not told apart) is a rename, which the store does.
    const bool sameEntry = store.IsSameEntry(source, target);
    if (sameEntry && LastPathSegment(source) == LastPathSegment(target))
        return SendStatus(403);
    // Both ends are checked with their members: everything below the source leaves its name, and
    // everything below the target may be replaced. The source stands first because ChangeRefusal
    // takes the first path as the request's own resource.
    if (const int refused = ChangeRefusal({{source, true}, {target, true}}); refused != 0)
        return SendStatus(refused);
    // The locks of what moved stay behind with its old name: a lock does not travel.
    const auto moved = [this, &source] {
        if (m_context.m_Locks != nullptr)
            m_context.m_Locks->RemoveLocks(source);
        return SendStatus(201);
    };
    if (store.MoveEntry(source, target))
        return moved();
    // Asked of the store rather than read from its error, which each kind of store spells its own way.
    StoreEntry existing;
    if (store.GetEntryInfo(target, existing)) {
        // Anything other than exactly "T" counts as no permission to replace, and the existing
        // target stays.
        if (m_Request.m_Overwrite != "T")
            return SendStatus(412);
        // Here the target found is the source under another spelling, and removing it to make room
        // would delete the entry being moved.
        if (sameEntry)
            return SendStatus(500);
        if ((existing.IsDirectory() ? store.RemoveFolder(target) : store.DeleteStoreFile(target)) &&
            store.MoveEntry(source, target))
            return moved();
        return SendStatus(500);
    }
    // A target in a folder that does not exist is the client's mistake, not the store's.
    const std::string_view targetPath = std::string_view(destination).substr(0, destination.find('?'));
    // With the parent present the store itself failed, which is a 500; otherwise 409 tells the
    // client to create the folder first.
    return SendStatus(ParentFolderExists(targetPath) ? 500 : 409);
}

} // namespace zxp::roam
