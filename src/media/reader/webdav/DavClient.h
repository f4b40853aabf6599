#pragma once
// The worker the reader's server runs for each connection: it answers WebDAV requests from the
// unlocked store. Every request first passes the Host and Origin checks; then OPTIONS, PROPFIND,
// PROPPATCH, GET, HEAD, PUT, POST, DELETE, MKCOL, MOVE, LOCK and UNLOCK are served; COPY and other
// verbs get 501.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media/reader/server/Client.h"
#include "media/reader/store/FileSysAccessBase.h"

namespace zxp::roam {

class LockTable;
struct LockRecord;
class TransferObserver;
class XmlNode;

// What every worker of one reader shares: the open store and the lock table (both outlive the
// server). The lock table may be absent, in which case no entry shows a lock.
struct DavContext
{
    FileSysAccessBase* m_Store = nullptr;
    LockTable* m_Locks = nullptr;
    // Files of 2^32 bytes or more cannot be read by the clients the reader serves; larger ones get 413.
    std::uint64_t m_FileSizeLimit = 0xFFFFFFFFull;
    // Progress and user messages; none without windows.
    TransferObserver* m_Transfers = nullptr;
};

class CMyHttpClient : public CW3MFCClient
{
public:
    explicit CMyHttpClient(const DavContext& context) : m_context(context) {}

    // The piece size of file transfers.
    static constexpr std::size_t kTransferPiece = 1024 * 1024;

protected:
    bool HandleRequest() override;

private:
    bool HandleOptions();
    bool HandlePropfind();
    bool HandleGetHead();
    bool HandleDelete();
    bool HandleMkcol();
    bool HandleMove();
    bool HandlePut();
    bool HandleProppatch();
    bool HandleLock();
    bool HandleUnlock();
    // Removes the folder at url (decoded, no trailing "/") and store path folder with everything in
    // it, deepest entries first; what cannot go stays, and the folder with it.
    bool DeleteTree(const std::string& url, const std::string& folder);
    // Answers a PUT that is refused before its body was read: the body is read and dropped so the
    // connection can go on, unless the client waits for "100 Continue" and so never sent it.
    bool RefuseUpload(int code);
    // Reads the rest of a PUT body and drops it; false when it ended short.
    bool DropBody(std::uint64_t& delivered);
    bool ExpectsContinue() const;
    // The reply of a PROPPATCH or PROPFIND: 207 with the multistatus body.
    bool SendMultistatus(const std::string& body);
    // Whether the folder that would hold the entry at rawUrl exists (the namespace folder counts).
    bool ParentFolderExists(std::string_view rawUrl) const;
    // The store path of the request's URL and whether it is the namespace folder itself.
    bool MapRequestUrl(std::string& path, bool& isNamespaceFolder) const;

    // A store path a request changes; with members when everything below it changes too.
    struct ChangedPath
    {
        std::string path;
        bool members = false;
    };
    // 0 when the request may change the paths (the first is its own resource); otherwise the status
    // that refuses it: 400 for an If header that cannot be read, 412 when its conditions do not hold,
    // 423 when a lock on a path, a folder above it or (with members) an entry below it is not
    // submitted in the If header.
    int ChangeRefusal(const std::vector<ChangedPath>& paths) const;
    std::vector<LockRecord> LocksOf(const std::string& path, bool members) const;

    // Header-only answer: status, Date, Server, the connection line, Content-Length 0.
    bool SendStatus(int code);
    bool SendRedirect(std::string_view location);
    bool SendHeader(const CW3MFCResponseHeader& header, int code, std::uint64_t length);
    void AddConnectionLine(CW3MFCResponseHeader& header) const;
    // One D:response of a multistatus for the resource at urlPath (decoded).
    void AddResourceResponse(XmlNode& parent, const std::string& urlPath, const StoreEntry& entry);
    // The content type of a file by the name the client sees (the stored name's suffix says nothing).
    std::string ContentTypeOf(std::string_view name);
    // Sends exactly length bytes of the open file from offset, decrypted in file mode.
    bool TransmitFile(StoreHandle file, std::uint64_t offset, std::uint64_t length);

    DavContext m_context;
    bool m_keepAlive = false;
};

} // namespace zxp::roam
