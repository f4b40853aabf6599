// PUT: the body is written, encrypted in file mode, beside its target and takes the target's place
// only once all of it is stored, so a broken or refused upload leaves the previous version as it was.
#include <algorithm>
#include <cstdio>
#include <strings.h>

#include "formats/reader/StreamCipher.h"
#include "media/reader/server/Server.h"
#include "media/reader/webdav/DavClient.h"
#include "media/reader/webdav/Transfer.h"
#include "platform/SecureBuffer.h"
#include "platform/WinError.h"

namespace zxp::roam {

namespace {

// Why an upload failed; each has its message for the user.
enum class UploadError
{
    None,
    NotCreated,
    NotWritten,
    Interrupted,
};

// The buffer bounds the text at 511 characters, so a very long name costs the end of the message.
// Only NotCreated and NotWritten show the code; the default case leaves it out.
std::string uploadMessage(UploadError error, const std::string& name, std::uint32_t code)
{
    char text[512];
    switch (error) {
    case UploadError::NotCreated:
        std::snprintf(text, sizeof text,
                      "%s&\n\nThe file could not be written, there was an error creating the file : %u\n", name.c_str(),
                      code);
        break;
    case UploadError::NotWritten:
        std::snprintf(text, sizeof text, "%s&\n\nThere was an error writing to the file : %u\n", name.c_str(), code);
        break;
    default:
        std::snprintf(text, sizeof text, "%s&\n\nThe file could not be written, the transfer was interrupted\n",
                      name.c_str());
        break;
    }
    return text;
}

} // namespace

// The value is compared ignoring case and has to be 100-continue alone; a missing header or any
// other expectation gives false.
bool CMyHttpClient::ExpectsContinue() const
{
    const auto expect = m_Request.m_Headers.find("EXPECT");
    return expect != m_Request.m_Headers.end() && ::strcasecmp(expect->second.c_str(), "100-continue") == 0;
}

// Reads what is left of the body and throws it away. False means the body ended before
// m_ContentLength bytes came, so the connection no longer stands at the start of a next request.
bool CMyHttpClient::DropBody(std::uint64_t& delivered)
{
    std::uint8_t sink[64 * 1024];
    while (delivered < m_Request.m_ContentLength) {
        std::size_t size = sizeof sink;
        // ReadChunk gets the room in size, gives back the bytes it stored there and moves
        // delivered on by them. Zero bytes must count as failure, or this loop would never end.
        if (!ReadChunk(delivered, sink, size) || size == 0)
            return false;
    }
    return true;
}

// Answers an upload whose body has not been read yet. The result is true only when the answer went
// out and the connection can stay open.
bool CMyHttpClient::RefuseUpload(int code)
{
    std::uint64_t delivered = 0;
    // A client waiting for "100 Continue" sends no body after a final answer; closing then costs
    // nothing. Otherwise the body is on its way and is read, so the answer is not lost to a reset.
    const bool bodyPending = m_Request.m_ContentLength > m_Request.BodyWithHead().size();
    if ((ExpectsContinue() && bodyPending) || !DropBody(delivered))
        m_keepAlive = false;
    return SendStatus(code) && m_keepAlive;
}

// Up to the opening of the temporary file nothing of the body has been consumed, so each refusal
// goes through RefuseUpload. After the transfer loop the body has been read, and SendStatus alone
// is enough.
bool CMyHttpClient::HandlePut()
{
    FileSysAccessBase& store = *m_context.m_Store;
    std::string path;
    bool isNamespaceFolder = false;
    if (!MapRequestUrl(path, isNamespaceFolder) || isNamespaceFolder)
        return RefuseUpload(403);
    if (const int refused = ChangeRefusal({{path}}); refused != 0)
        return RefuseUpload(refused);
    // The path is mapped once more, without its query, to get the leaf name that the progress
    // indicator and the user messages show.
    const std::string_view rawPath = std::string_view(m_Request.m_RawURL).substr(0, m_Request.m_RawURL.find('?'));
    std::string leaf;
    store.MapUrlToPath(rawPath, path, &leaf);
    m_Request.m_DisplayName = leaf;
    StoreEntry existing;
    // An existing file is no obstacle, since it is replaced at the end; only a directory in the
    // target's place is refused.
    if (store.GetEntryInfo(path, existing) && existing.IsDirectory())
        return RefuseUpload(405);
    if (!ParentFolderExists(rawPath))
        return RefuseUpload(409);

    TransferObserver* observer = m_context.m_Transfers;
    const std::string temporary = store.TemporaryPathFor(path);
    const StoreHandle file = store.OpenFileHandle(temporary, kCreateAlways | kWriteAccess);
    if (file == kInvalidStoreHandle) {
        const std::uint32_t code = store.GetLastStoreError();
        WriteClientLog("CMyHttpClient::HandlePut, Failed to create file %u\n", code);
        if (observer != nullptr)
            observer->PostUserMessage(uploadMessage(UploadError::NotCreated, leaf, code), kUploadFailedMessage);
        return RefuseUpload(507);
    }

    const std::uint64_t total = m_Request.m_ContentLength;
    // The interim answer waits until the checks have passed and the file is open, so a client is
    // not asked for a body that would be refused. It is left out when the whole body came along
    // with the head.
    if (ExpectsContinue() && m_Request.BodyWithHead().size() < total) {
        constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!SendBody(kContinue.data(), kContinue.size())) {
            store.CloseFileHandle(file);
            store.DeleteStoreFile(temporary);
            return false;
        }
    }

    UploadError error = UploadError::None;
    std::uint32_t code = 0;
    bool storeFull = false;
    AesCipherPtr cipher;
    // A cipher that cannot be created sets the error before the loop: the body is then read to its
    // end but none of it is written.
    if ((store.GetStoreKind() & kStoreKindFileMode) != 0) {
        cipher.reset(CreateAesCipher(store.GetDataKey()));
        if (!cipher)
            error = UploadError::NotWritten;
    }
    std::uint64_t delivered = 0;
    if (total > 0) {
        // The container store encrypts below this buffer, so it holds plaintext there.
        SecureBuffer buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kTransferPiece, total)));
        ProgressScope progress(observer, kUploadText, leaf);
        while (delivered < total) {
            std::size_t filled = 0;
            // Several network reads are gathered into one full piece before it is encrypted and
            // written; only the last piece may be shorter.
            while (filled < buffer.size() && delivered < total) {
                std::size_t size = buffer.size() - filled;
                if (!ReadChunk(delivered, buffer.data() + filled, size) || size == 0) {
                    // This break leaves only the inner loop; the test after it leaves the outer
                    // one. The partly filled piece is dropped, and an earlier write error gives
                    // way to Interrupted.
                    error = UploadError::Interrupted;
                    break;
                }
                filled += size;
            }
            if (error == UploadError::Interrupted)
                break;
            // Offset of the piece's first byte in the file: delivered already counts the piece, so
            // 300 delivered with 100 filled gives 200. The CTR key stream depends on this
            // position.
            const std::uint64_t at = delivered - filled;
            // After a failed write the remaining pieces are still read but not stored, so the
            // client can finish sending and the connection stays in step for the answer.
            if (error == UploadError::None) {
                std::size_t written = 0;
                // The piece is encrypted in place. A failed transform leaves written at 0 and is
                // then handled like a failed write.
                if (!cipher || CtrTransformWithCipher(cipher.get(), store.GetDataIV(), at, buffer.data(), filled))
                    written = store.WriteFileData(file, buffer.data(), filled);
                if (written < filled) {
                    error = UploadError::NotWritten;
                    code = store.GetLastStoreError();
                    std::uint64_t size = 0, free = 0;
                    // A short write means the medium is full; a failed one may mean the same.
                    storeFull = written > 0 || code == win::ERROR_DISK_FULL ||
                                (store.GetSpace(size, free) && free < total - at);
                    WriteClientLog("CMyHttpClient::HandlePut, Write Failed %u\n", code);
                }
            }
            progress.Update(delivered, total);
        }
    }
    // The handle is closed before the temporary file is moved or deleted, on success and on
    // failure alike. An empty body skips the loop and arrives here with an empty file.
    store.CloseFileHandle(file);

    if (error == UploadError::None) {
        if (store.ReplaceFile(temporary, path))
            return SendStatus(200);
        WriteClientLog("CMyHttpClient::HandlePut, Failed to replace the file %u\n", store.GetLastStoreError());
        store.DeleteStoreFile(temporary);
        return SendStatus(500);
    }
    store.DeleteStoreFile(temporary);
    if (observer != nullptr)
        observer->PostUserMessage(uploadMessage(error, leaf, code), kUploadFailedMessage);
    // The missing bytes can no longer be told from a next request, so the connection is given up
    // whether or not the 400 reaches the client.
    if (error == UploadError::Interrupted) {
        WriteClientLog("CMyHttpClient::HandlePut, the body ended %llu bytes early\n",
                       static_cast<unsigned long long>(total - delivered));
        m_keepAlive = false;
        SendStatus(400);
        return false;
    }
    return SendStatus(storeFull ? 507 : 500);
}

} // namespace zxp::roam
