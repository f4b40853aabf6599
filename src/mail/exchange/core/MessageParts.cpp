/*
 * Carries message content between property streams, strings and files, and builds the operations
 * on whole messages from those steps. The stream writers overwrite from the start, then set the
 * length and commit, so a shorter text leaves no old tail behind. Body functions open a body
 * property as a stream, read it whole and hand the text to the armour or decoding code.
 * Attachments pass from their data stream through a temporary file to ReadEncryptedFile, which
 * works on paths. The reply key is a named binary property whose type and size are checked
 * whenever it is read.
 */
#include "mail/exchange/core/MessageParts.h"

#include "base/codes/ExchangeCodes.h"
#include "mail/exchange/core/ArmourCodec.h"
#include "mail/exchange/core/AttachmentFiles.h"
#include "mail/exchange/core/ExchFiles.h"
#include "mail/exchange/core/ExchResources.h"
#include "mail/exchange/core/ExchServices.h"
#include "mail/exchange/core/ExchState.h"
#include "mail/exchange/core/ExchText.h"
#include "mail/host/AttachmentFiles.h"
#include "mail/host/PropertyHeader.h"
#include "platform/SecureBuffer.h"
#include "platform/sys/UniqueFd.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::exch {

namespace code = codes::exchange;
using mail::S_OK;
using mail::succeeded;
using mail::mapi::MapiAttach;
using mail::mapi::SPropValue;
using mail::om::ComPtr;

namespace {

// Bodies larger than this are refused rather than read into memory.
constexpr std::uint64_t kMaxStream = 512u << 20;
constexpr std::size_t kToFilePiece = 4096;
constexpr std::size_t kToStreamPiece = 1u << 20;

bool writeAll(IStream* stream, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size() - done, kToStreamPiece));
        std::uint32_t written = 0;
        if (!succeeded(stream->Write(bytes.data() + done, n, &written)) || written != n)
            return false;
        done += n;
    }
    return true;
}

ComPtr<IStream> openBody(MapiMessage* message, std::uint32_t tag)
{
    ComPtr<IStream> stream;
    if (!succeeded(message->OpenProperty(tag, mail::mapi::IID_IStream, 0, stream.put())))
        return {};
    return stream;
}

// Only SetReplyKey passes create as true; reading and deleting look the name up without
// registering it.
std::optional<std::uint32_t> replyKeyTag(MapiMessage* message, bool create)
{
    return NamedPropertyTag(message, mail::namedKey(mail::PS_EXTENSION_PROPERTIES, "ReplyKey"), mail::PT_BINARY,
                            create);
}

// The reply key's bytes: a binary value of exactly 14 bytes, else none.
std::optional<std::vector<std::uint8_t>> replyKeyBytes(MapiMessage* message)
{
    if (message == nullptr)
        return std::nullopt;
    const std::optional<std::uint32_t> tag = replyKeyTag(message, false);
    if (!tag)
        return std::nullopt;
    std::vector<SPropValue> values;
    // MAPI can report success and still return an error value in place of a property that is
    // absent, so the type in the low 16 bits of the tag is checked too.
    if (!succeeded(message->GetProps({*tag}, values)) || values.size() != 1 ||
        (values[0].ulPropTag & 0xFFFFu) != mail::PT_BINARY)
        return std::nullopt;
    const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&values[0].value);
    if (bytes == nullptr || bytes->size() != MessageKeyRef::kSize)
        return std::nullopt;
    return *bytes;
}

// The result points into the row and is valid only as long as the row is. It is null when the
// column is absent or holds something other than a string.
const std::string* textColumn(const std::vector<SPropValue>& row, std::uint32_t tag)
{
    for (const SPropValue& v : row)
        if (v.ulPropTag == tag)
            return std::get_if<std::string>(&v.value);
    return nullptr;
}

std::optional<std::uint32_t> numberColumn(const std::vector<SPropValue>& row, std::uint32_t tag)
{
    for (const SPropValue& v : row)
        if (v.ulPropTag == tag)
            if (const auto* n = std::get_if<std::int32_t>(&v.value))
                return static_cast<std::uint32_t>(*n);
    return std::nullopt;
}

// A name in the folder that no file has yet: "name", else "name (2)", "name (3)", ...
std::filesystem::path unusedName(const std::filesystem::path& folder, const std::string& name)
{
    std::filesystem::path candidate = folder / name;
    const std::filesystem::path base(name);
    // The number goes before the last extension only: "report.tar.gz" becomes "report.tar (2).gz".
    // symlink_status looks at a link itself, so a link whose target is gone still counts as a
    // taken name.
    for (int n = 2; std::filesystem::symlink_status(candidate).type() != std::filesystem::file_type::not_found; ++n)
        candidate = folder / (base.stem().string() + " (" + std::to_string(n) + ")" + base.extension().string());
    return candidate;
}

} // namespace

std::optional<std::uint32_t> NamedPropertyTag(MapiMessage* message, const mail::PropertyKey& name, std::uint16_t type,
                                              bool create)
{
    std::vector<std::uint32_t> tags;
    if (message == nullptr || !succeeded(message->GetIDsFromNames({name}, create, tags)) || tags.size() != 1)
        return std::nullopt;
    // The upper half of a tag is the property's id, the lower half its type. An id of 0x8005 with
    // the binary type 0x0102 gives 0x80050102.
    return (tags[0] & 0xFFFF0000u) | type;
}

// Reads from the stream's current position but expects the full size Stat reports, so the stream
// must stand at its start; otherwise the read comes up short and gives E_FAIL. The output is
// assigned only on success.
HRESULT ReadStreamText(IStream* stream, std::string& out)
{
    std::uint64_t size = 0;
    if (stream == nullptr || !succeeded(stream->Stat(&size)))
        return E_FAIL;
    if (size == 0)
        return E_INVALIDARG;
    // The limit also keeps the size within the 32-bit count that Read takes.
    if (size > kMaxStream)
        return E_FAIL;
    std::string text(static_cast<std::size_t>(size), '\0');
    std::uint32_t read = 0;
    if (!succeeded(stream->Read(text.data(), static_cast<std::uint32_t>(size), &read)) || read != size) {
        secureWipe(text.data(), text.size());
        return E_FAIL;
    }
    out = std::move(text);
    return S_OK;
}

HRESULT ReadStreamWideText(IStream* stream, std::u16string& out)
{
    std::string bytes;
    if (const HRESULT h = ReadStreamText(stream, bytes); h != S_OK)
        return h;
    // Two bytes make one unit, low byte first: AC 20 becomes U+20AC. An odd last byte is dropped,
    // so 7 bytes give 3 units.
    std::u16string text(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                        (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    secureWipe(bytes.data(), bytes.size());
    out = std::move(text);
    return S_OK;
}

bool RewriteStream(IStream* stream, std::string_view bytes)
{
    // The chain stops at the first failure, so Commit is reached only after all bytes are written
    // and the length is set. Writing 10 bytes over 25 leaves 15 old ones until SetSize cuts them
    // off. Empty input empties the stream.
    return stream != nullptr && succeeded(stream->Seek(0, mail::mapi::STREAM_SEEK_SET, nullptr)) &&
           writeAll(stream, bytes) && succeeded(stream->SetSize(bytes.size())) && succeeded(stream->Commit(0));
}

bool RewriteStreamWide(IStream* stream, std::u16string_view text)
{
    std::string bytes(text.size() * 2, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Splitting by value writes the low byte first whatever the host's byte order, matching
        // what ReadStreamWideText expects.
        bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
    const bool ok = RewriteStream(stream, bytes);
    secureWipe(bytes.data(), bytes.size());
    return ok;
}

bool WriteHtmlBody(IStream* stream, std::string_view text)
{
    if (stream == nullptr || !succeeded(stream->Seek(0, mail::mapi::STREAM_SEEK_SET, nullptr)))
        return false;
    std::string html = PlainTextToHtmlParagraphs(text);
    RemoveByte(html, '\0');
    // Text that converts to nothing is refused before the first write, so the stream's old content
    // stays.
    if (html.empty())
        return false;
    // Counts the bytes for the final SetSize. The fixed tags add 8 + 8 + 9 + 9 = 34, so 100 bytes
    // of paragraphs give 134. After a failed write the loop still runs on, but ok skips further
    // writes and the total goes unused.
    std::uint64_t total = 0;
    bool ok = true;
    for (const std::string_view part :
         {std::string_view("<HTML>\r\n"), std::string_view("<BODY>\r\n"), std::string_view(html),
          std::string_view("</BODY>\r\n"), std::string_view("</HTML>\r\n")}) {
        ok = ok && writeAll(stream, part);
        total += part.size();
    }
    secureWipe(html.data(), html.size());
    return ok && succeeded(stream->SetSize(total)) && succeeded(stream->Commit(0));
}

bool StreamToFile(IStream* stream, std::uint64_t count, const std::filesystem::path& path)
{
    // O_NOFOLLOW makes the open fail when the last path component is a symlink, and a file created
    // here is readable and writable by its owner only. The open comes before the stream check, so
    // a null stream still leaves an empty file.
    const platform::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (stream == nullptr || !fd.valid())
        return false;
    SecureBuffer piece(kToFilePiece);
    // 10000 bytes go as 4096, 4096 and 1808. A stream that ends before count is a failure, and the
    // part already written stays on disk for the caller to remove, as DecryptAttachmentTo does.
    for (std::uint64_t left = count; left > 0;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, piece.size()));
        std::uint32_t read = 0;
        if (!succeeded(stream->Read(piece.data(), n, &read)) || read != n)
            return false;
        // write may take fewer bytes than asked, so the rest of the piece is offered again from
        // where it stopped.
        for (std::size_t done = 0; done < n;) {
            const ssize_t w = ::write(fd.get(), piece.data() + done, n - done);
            if (w <= 0)
                return false;
            done += static_cast<std::size_t>(w);
        }
        left -= n;
    }
    return true;
}

bool FileToStream(const std::filesystem::path& path, IStream* stream)
{
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat st
    {};
    // Only a regular file passes, because the copy relies on st_size as the length of the content.
    if (stream == nullptr || !fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !succeeded(stream->Seek(0, mail::mapi::STREAM_SEEK_SET, nullptr)))
        return false;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    SecureBuffer piece(kToStreamPiece);
    // The size is fixed when the copy starts: bytes appended later are ignored, while a file that
    // shrinks makes read return 0 and the copy fail before SetSize and Commit.
    for (std::uint64_t left = size; left > 0;) {
        const ssize_t n =
            ::read(fd.get(), piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size())));
        if (n <= 0)
            return false;
        if (!writeAll(stream,
                      std::string_view(reinterpret_cast<const char*>(piece.data()), static_cast<std::size_t>(n))))
            return false;
        left -= static_cast<std::uint64_t>(n);
    }
    return succeeded(stream->SetSize(size)) && succeeded(stream->Commit(0));
}

bool IsStreamBlank(IStream* stream)
{
    // A stream that is null or cannot be rewound is reported as not blank, whereas one without any
    // bytes counts as blank.
    if (stream == nullptr || !succeeded(stream->Seek(0, mail::mapi::STREAM_SEEK_SET, nullptr)))
        return false;
    bool blank = true;
    std::array<char, 4096> piece{};
    for (;;) {
        std::uint32_t read = 0;
        if (!succeeded(stream->Read(piece.data(), piece.size(), &read)) || read == 0)
            break;
        if (!IsAllSpaces(std::string_view(piece.data(), read))) {
            blank = false;
            break;
        }
    }
    (void)stream->Seek(0, mail::mapi::STREAM_SEEK_SET, nullptr);
    return blank;
}

std::u16string NormalizedSubject(MapiMessage* message)
{
    std::vector<mail::mapi::SPropValue> values;
    if (message == nullptr || !succeeded(message->GetProps({mail::PR_NORMALIZED_SUBJECT_W}, values)) ||
        values.size() != 1)
        return {};
    // A value that is not a string, such as an error value in place of a missing subject, yields
    // an empty result.
    const auto* text = std::get_if<std::string>(&values[0].value);
    return text != nullptr ? platform::toUtf16Lossy(*text) : std::u16string();
}

bool BodyHasArmouredBlock(MapiMessage* message)
{
    if (message == nullptr)
        return false;
    const ComPtr<IStream> body = openBody(message, mail::PR_BODY_A);
    std::string text;
    // Any failure reads as "no block", including an empty body, for which ReadStreamText returns
    // E_INVALIDARG.
    return body && ReadStreamText(body.get(), text) == S_OK && ContainsArmouredBlock(text);
}

std::uint32_t ReadMessageHeaderField(MapiMessage* message, std::uint32_t selector, std::vector<std::uint8_t>& out)
{
    if (message == nullptr)
        return code::NoMessage;
    const ComPtr<IStream> body = openBody(message, mail::PR_BODY_A);
    if (!body)
        return code::NoArmouredBody;
    std::string text;
    // An empty body ends here too and is reported as StreamFailed; NoArmouredBody above means that
    // the body could not be opened.
    if (ReadStreamText(body.get(), text) != S_OK)
        return code::StreamFailed;
    return ReadArmouredHeaderField(text, selector, out);
}

// The body goes from UTF-16 to UTF-8 for DecodeText, and the plaintext back to UTF-16 for the
// viewer. Unlike the header query and the block test, this reads the Unicode body property.
std::uint32_t DecryptBodyToViewer(WindowHandle owner, MapiMessage* message)
{
    if (message == nullptr)
        return code::NoMessage;
    const ComPtr<IStream> body = openBody(message, mail::PR_BODY_W);
    if (!body)
        return code::BodyOpenFailed;
    std::u16string wide;
    if (ReadStreamWideText(body.get(), wide) != S_OK)
        return code::StreamFailed;
    std::string narrow;
    if (const std::uint32_t s = WideToUtf8(wide, narrow); s != 0)
        return s;
    SecureBuffer plain;
    const std::uint32_t s = DecodeText(owner, narrow, false, nullptr, false, plain);
    // ViewerRequired is let through because the text goes nowhere but the viewer.
    if (s != code::Ok && s != code::ViewerRequired)
        return s;
    if (plain.empty())
        return code::NoArmouredBody;
    std::u16string shown;
    const std::uint32_t converted =
        Utf8ToWide(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()), shown);
    // Released before the conversion result is looked at, so the UTF-8 plaintext is gone on both
    // paths and is not held while the viewer is open.
    plain = SecureBuffer();
    if (converted != 0)
        return converted;
    const int result = services().showViewer(owner, shown);
    // The wipe counts bytes, hence the factor for two-byte units. It must follow showViewer, which
    // reads the text, and it runs whatever the viewer returned.
    secureWipe(shown.data(), shown.size() * sizeof(char16_t));
    return result == -1 ? code::ViewerFailed : code::Ok;
}

bool HasReplyKey(MapiMessage* message)
{
    return replyKeyBytes(message).has_value();
}

HRESULT SetReplyKey(MapiMessage* message, const MessageKeyRef& key)
{
    if (message == nullptr)
        return E_INVALIDARG;
    // Registers the property name if the host does not know it yet. The value stored has the one
    // size that replyKeyBytes accepts.
    const std::optional<std::uint32_t> tag = replyKeyTag(message, true);
    if (!tag)
        return E_FAIL;
    return message->SetProps({SPropValue{*tag, std::vector<std::uint8_t>(key.bytes.begin(), key.bytes.end())}});
}

int GetReplyKey(MapiMessage* message, MessageKeyRef& key)
{
    const std::optional<std::vector<std::uint8_t>> bytes = replyKeyBytes(message);
    // Zero means success here, the opposite sense to HasReplyKey. Without a key the caller's
    // reference is left unchanged.
    if (!bytes)
        return 1;
    std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
    return 0;
}

void DeleteReplyKey(MapiMessage* message)
{
    // Also covers a null message. A ReplyKey property of another type or size does not count as a
    // key and is left in place.
    if (!HasReplyKey(message))
        return;
    if (const std::optional<std::uint32_t> tag = replyKeyTag(message, false))
        (void)message->DeleteProps({*tag});
}

std::uint32_t CountAttachmentsWithExtension(MapiMessage* message, std::string_view ext)
{
    std::vector<std::vector<SPropValue>> rows;
    // A table that cannot be read gives 0, the same as a message without attachments.
    if (message == nullptr || !succeeded(message->GetAttachmentTable(rows)))
        return 0;
    if (ext.empty())
        return static_cast<std::uint32_t>(rows.size());
    return static_cast<std::uint32_t>(std::count_if(rows.begin(), rows.end(), [&](const auto& row) {
        const std::string* name = textColumn(row, mail::PR_ATTACH_LONG_FILENAME_W);
        // Attachments without a long file name are left out here, though the count for an empty
        // extension includes them.
        return name != nullptr && HasExtension(*name, ext);
    }));
}

std::uint32_t DecryptAttachmentTo(MapiMessage* message, std::uint32_t number, const std::filesystem::path& target)
{
    if (message == nullptr)
        return code::NoMessage;
    ComPtr<MapiAttach> attach;
    ComPtr<IStream> data;
    std::uint64_t size = 0;
    // The order matters: attach is filled by the first call and data by the second, and each is
    // used only once the call before it succeeded.
    if (!succeeded(message->OpenAttach(number, attach.put())) ||
        !succeeded(attach->OpenProperty(mail::PR_ATTACH_DATA_BIN, mail::mapi::IID_IStream, 0, data.put())) ||
        !succeeded(data->Stat(&size)))
        return code::Failed;
    const std::optional<std::filesystem::path> temp = MakeTempFileName();
    if (!temp)
        return code::FileOpen;
    if (!StreamToFile(data.get(), size, *temp)) {
        // StreamToFile may have written part of the attachment before failing, so the temporary
        // file is removed on this path as well.
        DeleteTempFileW(*temp);
        return code::FileOpen;
    }
    const std::uint32_t status = ReadEncryptedFile(*temp, target);
    // A failed decryption may have left part of the plaintext: it goes the way temporary files go,
    // but only a file the reader made, never what a link points to.
    if (status != code::Ok && std::filesystem::symlink_status(target).type() == std::filesystem::file_type::regular)
        DeleteTempFileW(target);
    DeleteTempFileW(*temp);
    return status;
}

std::uint32_t DetachEncryptedAttachments(MapiMessage* message)
{
    std::vector<std::vector<SPropValue>> rows;
    if (message == nullptr || !succeeded(message->GetAttachmentTable(rows)))
        return code::Failed;
    // Counting first avoids asking for a folder when there is nothing to put in it, and selects
    // the singular or plural prompt.
    const std::uint32_t count = CountAttachmentsWithExtension(message, ".zxp");
    if (count == 0) {
        services().inform(state().owner, LoadTextW(str::NoAttachmentsToDetach), true);
        return code::NothingToDetach;
    }
    const std::optional<std::filesystem::path> folder =
        services().chooseFolder(state().owner, LoadTextW(count == 1 ? str::ChooseFolderOne : str::ChooseFolderMany));
    if (!folder)
        return code::Cancelled;
    std::size_t index = 0;
    for (const auto& row : rows) {
        // Advances for skipped rows too, so the index passed on is the attachment's place in the
        // whole table, starting at 1.
        ++index;
        const std::string* name = textColumn(row, mail::PR_ATTACH_LONG_FILENAME_W);
        const std::optional<std::uint32_t> number = numberColumn(row, mail::PR_ATTACH_NUM);
        if (name == nullptr || !number || !HasExtension(*name, ".zxp"))
            continue;
        // The name comes from the sender: only its base name is used, and no file is replaced.
        const std::string plainName = StripExtension(mail::safeAttachmentName(*name, index), ".zxp");
        // unusedName runs after the earlier attachments are written, so two called "a.pdf.zxp"
        // become "a.pdf" and "a (2).pdf". The first failure ends the loop: files already detached
        // stay in the folder, and the closing message is not shown.
        if (const std::uint32_t s = DecryptAttachmentTo(message, *number, unusedName(*folder, plainName));
            s != code::Ok)
            return s;
    }
    services().inform(state().owner, LoadTextW(str::AttachmentsDetached), false);
    return code::Ok;
}

} // namespace zxp::exch
