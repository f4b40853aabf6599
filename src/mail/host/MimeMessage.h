#pragma once
// One message file in memory, read and written with GMime: its headers, its body in plain text and
// HTML, its attachments and its properties. What was not changed is written back as it was read: an
// unchanged message gives back its exact bytes, a changed one keeps every untouched part and header.
//
// Values set here are never written raw: a header value with line breaks or other control characters
// is RFC 2047-encoded, so a caller's text cannot add a header or end the header block.
#include "mail/host/MapiCodes.h"
#include "mail/host/MessageBytes.h"
#include "mail/host/PropertyHeader.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::mail {

// The largest message the host reads or writes; larger is MAPI_E_TOO_BIG.
inline constexpr std::size_t kMaxMessageBytes = 512u * 1024 * 1024;

struct MailAddress
{
    std::string name;    // display name, UTF-8; may be empty
    std::string address; // addr-spec
};

enum class AddressField
{
    From,
    To,
    Cc,
    Bcc,
};

struct AttachmentInfo
{
    std::string fileName;     // as the sender gave it (see safeAttachmentName before using it in a path)
    std::string mimeType;     // "application/pdf"
    std::string contentId;    // without the angle brackets; empty when the part has none
    std::uint32_t method = 1; // 1 by value, 5 embedded message
    bool isInline = false;
};

// 1 plain text, 2 HTML (the object model's olFormatPlain and olFormatHTML); 0 no body.
enum class BodyFormat
{
    None = 0,
    Plain = 1,
    Html = 2,
};

// What a message list shows of a message: the values subject(), addresses(From) and date() give.
struct MessageSummary
{
    std::string subject;
    std::vector<MailAddress> from;
    std::optional<std::int64_t> date;
};

class MimeMessage
{
public:
    ~MimeMessage();
    MimeMessage(const MimeMessage&) = delete;
    MimeMessage& operator=(const MimeMessage&) = delete;

    // S_OK; MAPI_E_TOO_BIG over kMaxMessageBytes; MAPI_E_CORRUPT_DATA when GMime finds no message.
    static HRESULT parse(std::span<const std::uint8_t> bytes, std::unique_ptr<MimeMessage>& out);
    // The same over bytes the message then shares instead of copying them.
    static HRESULT parse(MessageBytes bytes, std::unique_ptr<MimeMessage>& out);
    // An empty new message (MIME-Version, a Message-ID and Date of now), no body yet.
    static std::unique_ptr<MimeMessage> create();
    std::unique_ptr<MimeMessage> clone() const;

    // The file's bytes: those read when nothing changed, else GMime's serialisation with the
    // properties written into their headers. Empty when the written form would not read back as this
    // message (a file with NUL bytes, a damaged header it cannot write faithfully): callers store
    // nothing then.
    std::vector<std::uint8_t> serialize() const;
    // What the transport hands on: no property headers, no Bcc. Empty as above.
    std::vector<std::uint8_t> serializeForTransport() const { return transportBytes().toVector(); }
    // The same without a copy: what the transport pipes on.
    MessageBytes transportBytes() const;
    bool modified() const { return m_modified; }

    // Header values decoded to UTF-8 (RFC 2047 words), unfolded; nullopt when absent.
    std::optional<std::string> header(std::string_view name) const;
    void setHeader(std::string_view name, std::string_view value);
    void removeHeader(std::string_view name);
    std::string subject() const { return header("Subject").value_or(std::string()); }
    void setSubject(std::string_view subject) { setHeader("Subject", subject); }
    std::vector<MailAddress> addresses(AddressField field) const;
    // MAPI_E_INVALID_PARAMETER for an address with blanks, controls or no '@'.
    HRESULT setAddresses(AddressField field, const std::vector<MailAddress>& list);
    // Every To, Cc and Bcc address, in that order, each once.
    std::vector<std::string> recipients() const;
    // The Date header in seconds since 1970 (UTC); nullopt without a readable one.
    std::optional<std::int64_t> date() const;

    BodyFormat bodyFormat() const;
    std::optional<std::string> plainBody() const; // UTF-8, as the part holds it
    std::optional<std::string> htmlBody() const;
    // Makes plain text the only body representation: any HTML or alternative block goes, so no other
    // form of the text can stay beside it. Attachments stay.
    void setPlainBody(std::string_view utf8);
    // Sets the HTML body; an existing plain alternative is kept and updated when `plainAlternative`
    // is given, else the HTML becomes the only body.
    void setHtmlBody(std::string_view utf8, std::optional<std::string_view> plainAlternative = std::nullopt);

    // The store's body snapshot: an opaque, versioned blob of the body representations now present.
    std::vector<std::uint8_t> bodySnapshot() const;
    // MAPI_E_CORRUPT_DATA for a blob this host did not make.
    HRESULT restoreBodySnapshot(std::span<const std::uint8_t> blob);

    std::vector<AttachmentInfo> attachments() const;
    // The decoded content (an embedded message: its file bytes). MAPI_E_NOT_FOUND for a bad index.
    HRESULT attachmentData(std::size_t index, std::vector<std::uint8_t>& out) const;
    // The decoded content written to `fd` as it is decoded; MAPI_E_DISK_ERROR when a write fails.
    HRESULT writeAttachment(std::size_t index, int fd) const;
    // The size attachmentData would give, without copying the content.
    HRESULT attachmentSize(std::size_t index, std::size_t& size) const;
    // An embedded message as an item of its own (a copy).
    HRESULT embeddedMessage(std::size_t index, std::unique_ptr<MimeMessage>& out) const;
    // Adds a by-value attachment; the message becomes multipart/mixed when it was not.
    void addAttachment(std::string_view fileName, std::string_view mimeType, std::span<const std::uint8_t> data);
    // The same with content the part keeps as it is (a file read once, never copied again).
    void addAttachmentBytes(std::string_view fileName, std::string_view mimeType, MessageBytes data);
    HRESULT removeAttachment(std::size_t index);
    // The by-value attachment at `index` replaced in its place (the order of attachments stays).
    HRESULT replaceAttachment(std::size_t index, std::string_view fileName, std::string_view mimeType,
                              std::span<const std::uint8_t> data);
    // The embedded message at `index` replaced by (a copy of) `inner` in its transport form.
    HRESULT replaceEmbeddedMessage(std::size_t index, const MimeMessage& inner);

    // After the bytes were stored: they are what an unchanged message gives back from now on.
    void markSaved(std::vector<std::uint8_t> bytes);
    // A recipient text as mail programs and Outlook write them ("Ann <a@x>; b@y", ',' or ';' between);
    // nullopt when an entry is not an address.
    static std::optional<std::vector<MailAddress>> parseAddressText(std::string_view text);
    static std::string formatAddressText(const std::vector<MailAddress>& list);
    // The summary read from a header block alone (MaildirStore::loadHeader) without building a
    // message: listings of large folders pay for three header fields, not for a parse.
    static MessageSummary summarize(std::span<const std::uint8_t> header);

    const PropertyBag& properties() const { return m_properties; }
    void setProperty(Property property);
    bool removeProperty(const PropertyKey& key);

private:
    MessageBytes serializeChecked() const; // serialize() without the copy
    bool holdsNul() const;
    // Parses `bytes` into `back`; false unless they give a message of this one's shape.
    bool readsBackAlike(const MessageBytes& bytes, std::unique_ptr<MimeMessage>& back) const;
    struct Impl;
    MimeMessage();
    void changed();
    MessageBytes write(bool forTransport) const;

    std::unique_ptr<Impl> m_impl;
    MessageBytes m_original;
    PropertyBag m_properties;
    bool m_modified = false;
};

// RFC 2047 encoding of a header value when it needs one (non-ASCII or control characters), else the
// value as it is.
std::string encodeHeaderValue(std::string_view utf8);

} // namespace zxp::mail
