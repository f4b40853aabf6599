// GET and HEAD: a file of the store sent whole or as one byte range, decrypted on the way in file
// mode.
#include <algorithm>
#include <ctime>

#include "formats/reader/StreamCipher.h"
#include "media/reader/server/Server.h"
#include "media/reader/webdav/BodyPieces.h"
#include "media/reader/webdav/ByteRange.h"
#include "media/reader/webdav/DavClient.h"
#include "media/reader/webdav/Transfer.h"

namespace zxp::roam {

namespace {

// FileTime counts in steps of 100 nanoseconds, hence ten million to the second.
constexpr FileTime kTicksPerSecond = 10'000'000;

std::tm utcOf(FileTime time)
{
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    UnixFromFileTime(time, seconds, nanoseconds);
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    return utc;
}

// Owns the store handle for the length of a request, so the early returns in HandleGetHead all
// close it. Copying is ruled out because two owners would close the same handle twice.
class OpenFile
{
public:
    OpenFile(FileSysAccessBase& store, const std::string& path)
        : m_store(store), m_handle(store.OpenFileHandle(path, kOpenExisting | kReadAccess))
    {}
    ~OpenFile()
    {
        if (m_handle != kInvalidStoreHandle)
            m_store.CloseFileHandle(m_handle);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    StoreHandle Get() const { return m_handle; }

private:
    FileSysAccessBase& m_store;
    StoreHandle m_handle;
};

} // namespace

// Settles the answer in a fixed order: mapping, existence, size limit, modification date, range,
// and only then the header and the data. HEAD takes the same path up to the header, so it
// announces what a GET would.
bool CMyHttpClient::HandleGetHead()
{
    FileSysAccessBase& store = *m_context.m_Store;
    const CW3MFCServerSettings& settings = *m_Server->GetSettings();
    const std::string_view rawPath = std::string_view(m_Request.m_RawURL).substr(0, m_Request.m_RawURL.find('?'));
    std::string path, leaf;
    if (!store.MapUrlToPath(rawPath, path, &leaf))
        return SendStatus(403);
    m_Request.m_LocalFile = path;
    m_Request.m_DisplayName = leaf;
    FileTime lastWrite = 0;
    // An unknown time is no error: the file is still served, but without Last-Modified and without
    // the chance of a 304.
    const bool timeKnown = store.GetEntryTimes(path, nullptr, nullptr, &lastWrite);
    const OpenFile file(store, path);
    if (file.Get() == kInvalidStoreHandle)
        return SendStatus(404);
    const std::uint64_t size = store.GetFileHandleSize(file.Get());
    // A file of exactly the limit is still served: with the default, 4294967295 bytes pass and
    // 4294967296 get 413.
    if (size > m_context.m_FileSizeLimit) {
        if (m_context.m_Transfers != nullptr)
            m_context.m_Transfers->PostUserMessage(
                leaf + "&\n\nCannot be read as it is larger than the file size limit set on this PC\n\nClick here "
                       "for more details",
                kSizeLimitMessage);
        return SendStatus(413);
    }

    const FileTime now = FileTimeFromUnix(std::time(nullptr), 0);
    if (timeKnown) {
        // HTTP dates carry whole seconds. A time of 50'000'007 ticks becomes 50'000'000; with the
        // 7 kept, the file would look newer than the very date the client was given and would not
        // get a 304.
        lastWrite -= lastWrite % kTicksPerSecond;
        // A file stamped in the future would otherwise never count as modified again.
        lastWrite = std::min(lastWrite, now);
    }
    win::FILETIME since{};
    // The conversion has to come before the comparison, as it fills since. A date that cannot be
    // converted is ignored and the file is sent.
    if (timeKnown && m_Request.m_IfModifiedSincePresent &&
        win::SystemTimeToFileTime(&m_Request.m_IfModifiedSince, &since) && lastWrite <= since.ticks) {
        CW3MFCResponseHeader header;
        header.AddStatusCode(304);
        header.AddDate(utcOf(now));
        header.AddServer(settings.m_ServerName);
        AddConnectionLine(header);
        header.AddLastModified(utcOf(lastWrite));
        header.AddContentLength(0);
        header.AddContentType("text/html");
        return SendHeader(header, 304, 0);
    }

    // A range is served only for a file that has not changed since the client saw it; with an
    // If-Range the reader cannot check, the whole file is sent.
    ByteRange range{0, size};
    RangeKind kind = RangeKind::Whole;
    const auto rangeField = m_Request.m_Headers.find("RANGE");
    if (rangeField != m_Request.m_Headers.end() && m_Request.m_Headers.count("IF-RANGE") == 0)
        kind = ParseByteRange(rangeField->second, size, range);
    if (kind == RangeKind::Unsatisfiable) {
        CW3MFCResponseHeader header;
        header.AddStatusCode(416);
        header.AddDate(utcOf(now));
        header.AddServer(settings.m_ServerName);
        AddConnectionLine(header);
        header.AddContentRange(0, 0, size);
        header.AddContentLength(0);
        return SendHeader(header, 416, 0);
    }
    // Sets the range back to the whole file, whatever the parser may have left in it for a field
    // that is ignored.
    if (kind == RangeKind::Whole)
        range = {0, size};
    const int code = kind == RangeKind::Partial ? 206 : 200;
    CW3MFCResponseHeader header;
    header.AddStatusCode(code);
    header.AddDate(utcOf(now));
    header.AddServer(settings.m_ServerName);
    AddConnectionLine(header);
    header.AddContentType(ContentTypeOf(leaf));
    header.AddAcceptRanges("bytes");
    if (timeKnown)
        header.AddLastModified(utcOf(lastWrite));
    if (kind == RangeKind::Partial)
        header.AddContentRange(range.first, range.length, size);
    // Counts the bytes sent, not the file's: "bytes=500-" on a file of 1200 bytes gives 206 with a
    // length of 700.
    header.AddContentLength(range.length);
    // The header states the full length for HEAD as well, but the access log gets 0 because no
    // body follows.
    if (!SendHeader(header, code, m_Request.m_Verb == HTTP_VERB_HEAD ? 0 : range.length))
        return false;
    if (m_Request.m_Verb == HTTP_VERB_HEAD)
        return true;
    return TransmitFile(file.Get(), range.first, range.length);
}

// Runs after the header has gone out, so a failure can no longer become an error status. It
// returns false instead, which HandleRequest passes on so that the connection is not kept.
bool CMyHttpClient::TransmitFile(StoreHandle file, std::uint64_t offset, std::uint64_t length)
{
    FileSysAccessBase& store = *m_context.m_Store;
    AesCipherPtr cipher;
    // Outside file mode cipher stays empty and the source below gets a null pointer. In file mode
    // a missing cipher stops the transfer, as the bytes would otherwise go out undecrypted.
    if ((store.GetStoreKind() & kStoreKindFileMode) != 0) {
        cipher.reset(CreateAesCipher(store.GetDataKey()));
        if (!cipher) {
            WriteClientLog("CMyHttpClient::TransmitFile, no cipher for the file's body\n");
            return false;
        }
    }
    if (offset > 0 && !store.SeekFileData(file, offset)) {
        WriteClientLog("CMyHttpClient::TransmitFile, the file cannot be read from %llu\n",
                       static_cast<unsigned long long>(offset));
        return false;
    }
    const BodySource source{store, file, cipher.get(), offset};
    ProgressScope progress(m_context.m_Transfers, kDownloadText, m_Request.m_DisplayName);
    const PieceSink send = [&](const std::uint8_t* bytes, std::size_t count, std::uint64_t before) {
        if (!SendBody(bytes, count))
            return false;
        // Progress is measured against the length being sent, so a range also ends at its full
        // count. It moves only after SendBody has accepted the piece.
        progress.Update(before + count, length);
        return true;
    };
    // A body that fits into one piece, up to and including 1048576 bytes, takes the simple way;
    // only longer ones use SendBodyAhead.
    const BodyResult result = length > kTransferPiece ? SendBodyAhead(source, length, kTransferPiece, send)
                                                      : SendBodyInTurn(source, length, kTransferPiece, send);
    if (result.outcome == BodyOutcome::EndedEarly)
        // The announced length can no longer be met: only closing tells the client.
        WriteClientLog("CMyHttpClient::TransmitFile, the file ended %llu bytes early\n",
                       static_cast<unsigned long long>(length - result.sent));
    return result.outcome == BodyOutcome::Sent;
}

} // namespace zxp::roam
