/*
 * Reads, edits and writes one mail message as a tree of GMime objects. Parsing builds the tree
 * over a shared byte buffer and copies the property headers into m_properties; writing strips
 * those headers from the tree and, except for transport, appends them again from m_properties.
 * Body and attachment calls store no positions: they walk the tree again through locateBody, so an
 * attachment index holds only until the next edit. Edits end in changed(), which marks the message
 * modified. An unmodified message is serialized as the very bytes it was read from, while a
 * modified one is written and must parse back with the same shape first.
 */
#include "mail/host/MimeMessage.h"

#include "base/Base64.h"
#include "base/ByteOrder.h"
#include "mail/host/GMimeRef.h"
#include "mail/host/SplicedWrite.h"
#include "platform/SecureBuffer.h"
#include "platform/named/FileUtil.h"
#include "platform/sys/SideBySide.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace zxp::mail {
namespace {

constexpr char kSnapshotMagic[6] = {'Z', 'X', 'B', 'O', 'D', 'Y'};
constexpr std::uint8_t kSnapshotVersion = 1;

// Drops the line breaks but keeps the blank that opens a continuation line, since that blank
// separates the words: " Hello\r\n world\r\n" becomes "Hello world". Blanks at both ends go too,
// and a value of nothing but blanks gives an empty string.
std::string unfold(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    for (const char c : raw) {
        if (c != '\r' && c != '\n')
            out += c;
    }
    const std::size_t first = out.find_first_not_of(" \t");
    const std::size_t last = out.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : out.substr(first, last - first + 1);
}

bool sameName(const char* a, std::string_view b)
{
    // The comparison covers just b.size() characters because a string_view need not end in a NUL.
    // The last test then makes sure the header's name ends there as well, or "Subject" would also
    // match "Subject-Old".
    return a != nullptr && g_ascii_strncasecmp(a, b.data(), b.size()) == 0 && a[b.size()] == '\0';
}

GMimeHeaderList* headersOf(GMimeObject* object)
{
    return g_mime_object_get_header_list(object);
}

// Gives the first field of that name, unfolded but not decoded. A field that is present with an
// empty value yields an empty string, so nullopt means that the field is absent.
std::optional<std::string> rawHeader(GMimeObject* object, std::string_view name)
{
    GMimeHeaderList* list = headersOf(object);
    const int count = g_mime_header_list_get_count(list);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        if (sameName(g_mime_header_get_name(h), name)) {
            const char* raw = g_mime_header_get_raw_value(h);
            return unfold(raw != nullptr ? raw : "");
        }
    }
    return std::nullopt;
}

void removeAllHeaders(GMimeObject* object, std::string_view name)
{
    GMimeHeaderList* list = headersOf(object);
    // Goes from the last header to the first, because a removal shifts the later ones down by one
    // and a forward loop would skip the header after each one removed.
    for (int i = g_mime_header_list_get_count(list) - 1; i >= 0; --i) {
        if (sameName(g_mime_header_get_name(g_mime_header_list_get_header_at(list, i)), name))
            g_mime_header_list_remove_at(list, i);
    }
}

// Appends a header whose raw text is exactly `asciiValue`: GMime writes a raw value as it stands.
void appendRawHeader(GMimeObject* object, std::string_view name, std::string_view asciiValue)
{
    const std::string nameText(name);
    // The "-" is a placeholder: the append creates the header, which is then the last in the list,
    // and its raw value is overwritten below.
    g_mime_object_append_header(object, nameText.c_str(), "-", nullptr);
    GMimeHeaderList* list = headersOf(object);
    GMimeHeader* h = g_mime_header_list_get_header_at(list, g_mime_header_list_get_count(list) - 1);
    // A raw value is everything after the colon, so the blank in front of the text and the line
    // end have to be part of it; without the line end the next header would run on in the same
    // line.
    const std::string raw = " " + std::string(asciiValue) + "\n";
    g_mime_header_set_raw_value(h, raw.c_str());
}

std::string decodeText(const std::string& unfolded)
{
    GCharPtr decoded(g_mime_utils_header_decode_text(nullptr, unfolded.c_str()));
    return decoded ? std::string(decoded.get()) : unfolded;
}

bool isTextType(GMimeObject* object, const char* subtype)
{
    GMimeContentType* ct = g_mime_object_get_content_type(object);
    return ct != nullptr && g_mime_content_type_is_type(ct, "text", subtype);
}

// A text part with an attachment disposition is not a body. It therefore stays in the attachment
// list, and setting a new body leaves it where it is.
bool isBodyLeaf(GMimeObject* object)
{
    if (!GMIME_IS_PART(object) || GMIME_IS_MESSAGE_PART(object))
        return false;
    if (!isTextType(object, "plain") && !isTextType(object, "html"))
        return false;
    return !g_mime_part_is_attachment(GMIME_PART(object));
}

std::string subtypeOf(GMimeObject* object)
{
    GMimeContentType* ct = g_mime_object_get_content_type(object);
    const char* sub = ct != nullptr ? g_mime_content_type_get_media_subtype(ct) : nullptr;
    std::string out = sub != nullptr ? sub : "";
    // Lower case, so that the comparisons with "mixed", "alternative" and the rest hold however
    // the sender wrote the type.
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return g_ascii_tolower(c); });
    return out;
}

// Where the body stands in the tree. At most one of `block` and `insertInto` is set; with neither,
// placeBody sets the message's part or wraps it. The pointers are borrowed from the tree, so a
// location has to be used before the tree changes.
struct BodyLocation
{
    GMimeObject* block = nullptr;     // what a new body replaces
    GMimeMultipart* parent = nullptr; // the block's container, none when it is the message's part
    // Position of `block` within `parent`; it means something only when both of those are set.
    int index = -1;
    GMimeMultipart* insertInto = nullptr; // a container with no body, where one goes first
    GMimeObject* plain = nullptr;
    GMimeObject* html = nullptr;
};

// Searches depth first and keeps the first plain and the first HTML leaf it meets; further text
// leaves are not body and turn up as attachments. The depth limit bounds the recursion on a
// message with endlessly nested containers.
void findText(GMimeObject* object, BodyLocation& where, int depth)
{
    if (depth > 64)
        return;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* mp = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(mp); ++i)
            findText(g_mime_multipart_get_part(mp, i), where, depth + 1);
        return;
    }
    if (!isBodyLeaf(object))
        return;
    if (where.plain == nullptr && isTextType(object, "plain"))
        where.plain = object;
    if (where.html == nullptr && isTextType(object, "html"))
        where.html = object;
}

// Follows first children down until it meets a body. For mixed[related[alternative[plain, html],
// png], pdf] the mixed container becomes `parent` with index 0, the related container is the
// block, and findText picks the two texts inside it.
BodyLocation locateBody(GMimeMessage* message)
{
    BodyLocation where;
    GMimeObject* current = g_mime_message_get_mime_part(message);
    for (int depth = 0; current != nullptr && depth < 64; ++depth) {
        if (GMIME_IS_MULTIPART(current)) {
            const std::string sub = subtypeOf(current);
            // The whole container is the block. Replacing a single leaf of an alternative would
            // leave the other version with the old text, and a new text inside a signed container
            // would no longer match its signature.
            if (sub == "alternative" || sub == "related" || sub == "signed") {
                where.block = current;
                findText(current, where, 0);
                return where;
            }
            // No body can be read out of an encrypted container, so neither `block` nor
            // `insertInto` is set and placeBody wraps the message's content together with a new
            // body.
            if (sub == "encrypted")
                return where;
            GMimeMultipart* mp = GMIME_MULTIPART(current);
            GMimeObject* first = g_mime_multipart_get_count(mp) > 0 ? g_mime_multipart_get_part(mp, 0) : nullptr;
            // Just the first child decides. In mixed[pdf, text/plain] the container counts as one
            // without a body: the text is listed as an attachment and a new body goes in front of
            // the pdf. An empty container is treated the same way.
            if (first != nullptr && (GMIME_IS_MULTIPART(first) || isBodyLeaf(first))) {
                where.parent = mp;
                where.index = 0;
                current = first;
                continue;
            }
            where.insertInto = mp;
            return where;
        }
        if (isBodyLeaf(current)) {
            where.block = current;
            findText(current, where, 0);
        }
        return where;
    }
    return where;
}

// Returns the text as UTF-8: GMime undoes the transfer encoding and converts the charset. A part
// without content gives an empty string, so callers see a body that is present but empty.
std::string partText(GMimeObject* object)
{
    if (GMIME_IS_TEXT_PART(object)) {
        GCharPtr text(g_mime_text_part_get_text(GMIME_TEXT_PART(object)));
        if (text)
            return text.get();
    }
    // A charset GMime cannot convert: the decoded bytes, made valid UTF-8.
    std::vector<std::uint8_t> bytes;
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    if (content != nullptr) {
        GObjectRef<GMimeStream> mem(g_mime_stream_mem_new());
        g_mime_data_wrapper_write_to_stream(content, mem.get());
        GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
        GCharPtr valid(g_utf8_make_valid(reinterpret_cast<const char*>(array->data), array->len));
        return valid.get();
    }
    return {};
}

// Turns CR LF and a lone CR into LF: "a\r\nb\rc" becomes "a\nb\nc". The index skips the LF of a
// pair, which would otherwise count as a second line break.
std::string normaliseNewlines(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// `encoding` fixes the transfer encoding; left at the default, the best one for `constraint` is found
// by scanning the data.
GObjectRef<GMimeObject> makeLeaf(const char* type, const char* subtype, MessageBytes data,
                                 GMimeEncodingConstraint constraint,
                                 GMimeContentEncoding encoding = GMIME_CONTENT_ENCODING_DEFAULT)
{
    GMimePart* part = nullptr;
    // Text needs GMime's own text part class, because partText asks for that class before it lets
    // GMime convert the charset.
    if (std::strcmp(type, "text") == 0)
        part = GMIME_PART(g_mime_text_part_new_with_subtype(subtype));
    else
        part = g_mime_part_new_with_type(type, subtype);
    // stream() hands out no reference, while the GObjectRef gives one up when it goes, so one is
    // taken here. Empty data has no stream and gets a fresh memory stream instead.
    GObjectRef<GMimeStream> stream(data.stream() != nullptr ? GMIME_STREAM(g_object_ref(data.stream()))
                                                            : g_mime_stream_mem_new());
    GObjectRef<GMimeDataWrapper> wrapper(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, wrapper.get());
    // Comes after the content is set, since finding the best encoding means scanning that content.
    // The default encoding given to the wrapper above says that the stream holds plain data, still
    // to be encoded when the part is written.
    g_mime_part_set_content_encoding(part, encoding != GMIME_CONTENT_ENCODING_DEFAULT
                                               ? encoding
                                               : g_mime_part_get_best_content_encoding(part, constraint));
    return GObjectRef<GMimeObject>(GMIME_OBJECT(part));
}

// The 7-bit constraint makes GMime pick an encoding that carries UTF-8 text through as ASCII, and
// the charset parameter tells readers how to turn the bytes back into text.
GObjectRef<GMimeObject> makeTextPart(const char* subtype, std::string_view utf8)
{
    const std::string text = normaliseNewlines(utf8);
    auto part =
        makeLeaf("text", subtype,
                 MessageBytes::copyOf(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
                 GMIME_ENCODING_CONSTRAINT_7BIT);
    g_mime_object_set_content_type_parameter(part.get(), "charset", "utf-8");
    return part;
}

// Puts `replacement` where the body block is, or first into a container without one, or wraps the
// message's only (non-text) part together with it.
void placeBody(GMimeMessage* message, const BodyLocation& where, GMimeObject* replacement)
{
    if (where.block != nullptr) {
        if (where.parent != nullptr) {
            // The replaced part comes back with a reference of its own, which `old` releases at
            // the end of the block.
            GObjectRef<GMimeObject> old(g_mime_multipart_replace(where.parent, where.index, replacement));
        } else {
            g_mime_message_set_mime_part(message, replacement);
        }
        return;
    }
    if (where.insertInto != nullptr) {
        g_mime_multipart_insert(where.insertInto, 0, replacement);
        return;
    }
    GMimeObject* top = g_mime_message_get_mime_part(message);
    if (top == nullptr) {
        g_mime_message_set_mime_part(message, replacement);
        return;
    }
    GObjectRef<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    // Holds the old content on a separate reference while it moves, because setting the message's
    // new part releases the reference the message had on it.
    GObjectRef<GMimeObject> keep(GMIME_OBJECT(g_object_ref(top)));
    // The new body has to be the first child, the one place where locateBody looks for it.
    g_mime_multipart_add(mixed.get(), replacement);
    g_mime_multipart_add(mixed.get(), keep.get());
    g_mime_message_set_mime_part(message, GMIME_OBJECT(mixed.get()));
}

// A borrowed pointer to an attachment and its container. `parent` is null when the attachment is
// the message's whole content, and callers then have to set the message's part instead of editing
// a container.
struct AttachmentRef
{
    GMimeObject* object = nullptr;
    GMimeMultipart* parent = nullptr;
};

// Lists every leaf except the two chosen body texts, in tree order, and that order is the
// attachment index. mixed[alternative[plain, html], pdf, message] gives 0 for the pdf and 1 for
// the message. An attached message is one entry; its own parts are not visited.
void collectAttachments(GMimeObject* object, GMimeMultipart* parent, const BodyLocation& body,
                        std::vector<AttachmentRef>& out, int depth)
{
    if (depth > 64)
        return;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* mp = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(mp); ++i)
            collectAttachments(g_mime_multipart_get_part(mp, i), mp, body, out, depth + 1);
        return;
    }
    if (object == body.plain || object == body.html)
        return;
    if (GMIME_IS_PART(object) || GMIME_IS_MESSAGE_PART(object))
        out.push_back({object, parent});
}

// Built anew on each call, so indexes shift with edits: once attachment 0 is removed, the former 1
// answers to 0.
std::vector<AttachmentRef> attachmentRefs(GMimeMessage* message)
{
    std::vector<AttachmentRef> out;
    const BodyLocation body = locateBody(message);
    if (GMimeObject* top = g_mime_message_get_mime_part(message))
        collectAttachments(top, nullptr, body, out, 0);
    return out;
}

// Flattens groups: the members are added in place of the group, whose own name is dropped. A null
// list adds nothing, so the result of a failed parse can be passed straight in.
void collectAddresses(InternetAddressList* list, std::vector<MailAddress>& out, int depth)
{
    if (list == nullptr || depth > 8)
        return;
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(a)) {
            collectAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out, depth + 1);
        } else if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
            const char* name = internet_address_get_name(a);
            const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
            out.push_back({name != nullptr ? name : "", addr != nullptr ? addr : ""});
        }
    }
}

// The written bytes without the Bcc fields of the top header block (with their continuation lines):
// what the message writes when it has none. A copy is made only when there is a field to drop.
MessageBytes withoutBcc(const MessageBytes& written)
{
    const std::string_view text(reinterpret_cast<const char*>(written.data()), written.size());
    std::vector<std::pair<std::size_t, std::size_t>> dropped; // [from, to) byte ranges
    bool inBcc = false;
    for (std::size_t at = 0; at < text.size();) {
        // `end` lies just past the line feed. On a last line without one, find gives npos and the
        // minimum takes over: for ten bytes, min(npos, 9) + 1 is 10, where npos + 1 would wrap to
        // 0.
        const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
        const std::string_view line = text.substr(at, end - at);
        // The blank line ends the top headers, so a line starting with "Bcc:" in the body or in an
        // attached message is kept.
        if (line == "\n" || line == "\r\n")
            break;
        // A line that starts with a blank continues the field above it and leaves `inBcc` as it
        // was, so the continuation lines of a Bcc field are dropped with it.
        if (line[0] != ' ' && line[0] != '\t') {
            std::string_view name = line.substr(0, std::min(line.find(':'), line.size()));
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                name.remove_suffix(1);
            inBcc = line.find(':') != std::string_view::npos && name.size() == 3 &&
                    g_ascii_strncasecmp(name.data(), "Bcc", 3) == 0;
        }
        if (inBcc) {
            // Neighbouring lines merge into one range: a field at [40, 70) with a continuation at
            // [70, 90) becomes [40, 90), and the copy below then has one gap to skip instead of
            // two.
            if (!dropped.empty() && dropped.back().second == at)
                dropped.back().second = end;
            else
                dropped.emplace_back(at, end);
        }
        at = end;
    }
    if (dropped.empty())
        return written;
    MessageBytes out = MessageBytes::withCapacity(written.size());
    std::size_t from = 0;
    for (const auto& [cut, resume] : dropped) {
        g_mime_stream_write(out.stream(), text.data() + from, cut - from);
        from = resume;
    }
    g_mime_stream_write(out.stream(), text.data() + from, text.size() - from);
    return out;
}

// The encoded text of a part read as base64 whose content stands in memory (as a parsed message's
// parts do); nullopt for any other part.
std::optional<std::span<const std::uint8_t>> base64Text(GMimeObject* object)
{
    return contentInMemory(object, GMIME_CONTENT_ENCODING_BASE64);
}

struct SymbolCount
{
    std::size_t symbols = 0;
    bool other = false; // a byte that is neither a symbol nor a blank
};

// Base64 symbols in `text`, sixteen bytes at a time in vector lanes, their per-lane counts summed
// before a lane can wrap: the text of a large attachment is scanned at memory speed, where a byte
// loop's branches on random symbols cost nanoseconds a byte.
SymbolCount countSymbols(const std::uint8_t* text, std::size_t length)
{
    SymbolCount n;
    using Lanes = std::uint8_t __attribute__((vector_size(16)));
    using Mask = std::int8_t __attribute__((vector_size(16))); // a comparison's lanes: all ones or zero
    std::size_t at = 0;
    while (at + sizeof(Lanes) <= length) {
        Mask count{}, odd{};
        // A lane is a signed byte and gains at most one per round, so 127 rounds, or 2032 bytes of
        // text, are the most it can hold before the counts must be added up.
        for (int round = 0; round < 127 && at + sizeof(Lanes) <= length; ++round, at += sizeof(Lanes)) {
            Lanes c;
            std::memcpy(&c, text + at, sizeof c);
            // Setting bit 0x20 folds upper case onto lower case, and the unsigned subtraction
            // turns each range test into one comparison: 'B' becomes 'b' and gives 1, which is
            // below 26, while '@' becomes 0x60 and wraps to 255.
            const Mask symbol = (static_cast<Lanes>((c | 0x20) - 'a') < 26) | (static_cast<Lanes>(c - '0') < 10) |
                                (c == '+') | (c == '/');
            const Mask blank = (c == '\r') | (c == '\n') | (c == ' ') | (c == '\t');
            // A lane that matched holds -1, so subtracting the mask adds one to its count.
            count -= symbol;
            odd |= ~(symbol | blank);
        }
        for (std::size_t lane = 0; lane < sizeof(Lanes); ++lane) {
            n.symbols += static_cast<std::size_t>(count[lane]);
            n.other = n.other || odd[lane] != 0;
        }
    }
    // The last bytes, fewer than sixteen, go through the same tests one at a time. Both loops must
    // accept the same characters, or the result would depend on the text's length.
    for (; at < length; ++at) {
        const std::uint8_t c = text[at];
        const bool symbol = static_cast<std::uint8_t>((c | 0x20) - 'a') < 26 ||
                            static_cast<std::uint8_t>(c - '0') < 10 || c == '+' || c == '/';
        n.symbols += symbol;
        n.other = n.other || !(symbol || c == '\r' || c == '\n' || c == ' ' || c == '\t');
    }
    return n;
}

// The decoded size of whole, well-formed base64 text (the symbols, line breaks and blanks, the
// padding only at the end), learnt without decoding it; nullopt for anything else, which the caller
// counts by decoding.
std::optional<std::size_t> base64DecodedSize(std::span<const std::uint8_t> encoded)
{
    const std::uint8_t* text = encoded.data();
    std::size_t length = encoded.size(), pads = 0;
    // Strips line ends, blanks and padding from the back. More than two '=' cannot end valid
    // base64, and an '=' further inside is left for countSymbols, which reports it as `other`.
    while (length > 0 &&
           std::string_view(" \t\r\n=").find(static_cast<char>(text[length - 1])) != std::string_view::npos) {
        if (text[length - 1] == '=' && ++pads > 2)
            return std::nullopt;
        --length;
    }
    const SymbolCount n = countSymbols(text, length);
    if (n.other || (n.symbols + pads) % 4 != 0)
        return std::nullopt;
    // Each group of four stands for three bytes, less one for each '=': three symbols and one pad
    // give 4 / 4 * 3 - 1 = 2 bytes. Empty text gives 0, which is a known size and not a failure.
    return (n.symbols + pads) / 4 * 3 - pads;
}

// Decodes a piece of well-formed base64 text that starts on a group into `fd` at `offset` (-1: at
// the file position), in large blocks: one write for each block rather than one for every few
// kilobytes. The block held plain content and is wiped. How many bytes it wrote; nullopt when a
// write failed.
std::optional<std::size_t> writeDecodedPiece(std::span<const std::uint8_t> encoded, int fd, off_t offset)
{
    constexpr std::size_t kIn = 1u << 20;
    // One full block of 1,048,576 symbols decodes to 786,432 bytes. A block may also complete a
    // group begun in the block before it, hence the few spare bytes.
    SecureBuffer out(kIn / 4 * 3 + 8);
    // Lives outside the loop because line breaks make a block end in the middle of a group, whose
    // remaining symbols come with the next block.
    Base64Symbols symbols;
    std::size_t total = 0;
    for (std::size_t at = 0;; at += kIn) {
        const bool last = at + kIn >= encoded.size();
        std::size_t decoded = at < encoded.size()
                                  ? symbols.decode(encoded.subspan(at, std::min(kIn, encoded.size() - at)), out.data())
                                  : 0;
        if (last)
            decoded += symbols.finish(out.data() + decoded);
        // `total` is what earlier blocks wrote, so each block lands right behind the last one.
        // Without an offset the -1 is passed on unchanged and the file position moves by itself.
        if (!platform::writeAll(fd, out.data(), decoded, offset < 0 ? -1 : offset + static_cast<off_t>(total)))
            return std::nullopt;
        total += decoded;
        if (last)
            return total;
    }
}

// Well-formed base64 text decoded into `fd`. A large attachment is cut at line starts into a few
// pieces that each begin on a group, decoded side by side and written where each belongs.
bool writeBase64Decoded(std::span<const std::uint8_t> encoded, int fd)
{
    constexpr std::size_t kPerThread = 8u << 20;
    // One piece for each full 8 MiB, four at most: 20 MiB of text gives two, and anything below 16
    // MiB is decoded in one go.
    const std::size_t threads = std::min<std::size_t>(encoded.size() / kPerThread, 4);
    // `start` stays -1 when one thread is enough, when the descriptor appends (Linux then ignores
    // the offset of a positioned write) or when it cannot seek, as with a pipe. No cuts are made
    // then and everything goes to the file position in order.
    const off_t start = threads > 1 && (::fcntl(fd, F_GETFL) & O_APPEND) == 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
    std::vector<std::size_t> cuts{0};
    for (std::size_t t = 1; start >= 0 && t < threads; ++t) {
        // Aims at an even share and moves on to the next line start. If no line follows, or the
        // cut would not lie beyond the previous one, the pieces found so far have to do.
        const std::size_t from = encoded.size() / threads * t;
        const auto* line =
            static_cast<const std::uint8_t*>(std::memchr(encoded.data() + from, '\n', encoded.size() - from));
        if (line == nullptr || static_cast<std::size_t>(line + 1 - encoded.data()) <= cuts.back())
            break;
        cuts.push_back(static_cast<std::size_t>(line + 1 - encoded.data()));
    }
    cuts.push_back(encoded.size());
    const std::size_t pieces = cuts.size() - 1;
    if (pieces < 2)
        return writeDecodedPiece(encoded, fd, -1).has_value();
    auto piece = [&](std::size_t i) { return encoded.subspan(cuts[i], cuts[i + 1] - cuts[i]); };
    // Each piece's bytes go after three for every four symbols before it, which must be whole groups.
    std::vector<std::size_t> symbols(pieces, 0);
    // The last piece is not counted, since no other piece's position depends on its length.
    platform::sideBySide(pieces - 1,
                         [&](std::size_t i) { symbols[i] = countSymbols(piece(i).data(), piece(i).size()).symbols; });
    std::vector<off_t> at(pieces, start);
    for (std::size_t i = 1; i < pieces; ++i) {
        // A count that is not a multiple of four means the next piece starts in the middle of a
        // group and cannot be decoded by itself. Nothing has been written up to here, so starting
        // over as a single piece is still possible.
        if (symbols[i - 1] % 4 != 0)
            return writeDecodedPiece(encoded, fd, -1).has_value(); // a group runs over a line end
        // With 110,000 lines of 76 symbols ahead of it, a piece starts 8,360,000 / 4 * 3 =
        // 6,270,000 bytes after the one before.
        at[i] = at[i - 1] + static_cast<off_t>(symbols[i - 1] / 4 * 3);
    }
    std::vector<std::optional<std::size_t>> written(pieces);
    // Each thread fills just its own slot of `written` and writes its own range of the file, so no
    // lock is needed.
    platform::sideBySide(pieces, [&](std::size_t i) { written[i] = writeDecodedPiece(piece(i), fd, at[i]); });
    if (std::any_of(written.begin(), written.end(), [](const auto& w) { return !w.has_value(); }))
        return false;
    // Left at the end of what was written, as one piece written at the position leaves it.
    return ::lseek(fd, at.back() + static_cast<off_t>(*written.back()), SEEK_SET) >= 0;
}

std::string_view fieldName(AddressField field)
{
    switch (field) {
    case AddressField::From:
        return "From";
    case AddressField::To:
        return "To";
    case AddressField::Cc:
        return "Cc";
    case AddressField::Bcc:
        return "Bcc";
    }
    return "To";
}

// Called by the static functions that can come first in a process. call_once matters because
// summarizeMessages runs summarize on several threads at once.
void initialiseGMime()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

} // namespace

struct MimeMessage::Impl
{
    GObjectRef<GMimeMessage> message;
    std::vector<std::string> unreadableProperties; // raw values kept as they were
    // Decoded attachment sizes already counted, until the message changes: the ribbon and the send
    // path ask for them again and again, and counting means decoding the whole attachment.
    std::map<GMimeObject*, std::size_t> sizes;
};

MimeMessage::MimeMessage() : m_impl(std::make_unique<Impl>()) {}
MimeMessage::~MimeMessage() = default;

// Printable ASCII passes through unchanged; with any other byte in it, the whole value becomes
// base64 encoded words. A line break counts as such a byte, so a value cannot end its header early
// and begin another one.
std::string encodeHeaderValue(std::string_view utf8)
{
    const bool plain = std::all_of(utf8.begin(), utf8.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= 0x20 && u < 0x7F) || u == '\t';
    });
    if (plain)
        return std::string(utf8);
    std::string out;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        // 45 bytes make 60 base64 symbols, and with the 12 characters around them an encoded word
        // is 72 long, within the 75 that RFC 2047 allows.
        std::size_t end = std::min(utf8.size(), pos + 45);
        // Steps back while the cut would fall inside a UTF-8 character, because each encoded word
        // must decode by itself. Stopping at pos + 1 keeps the outer loop moving even on a run of
        // stray continuation bytes.
        while (end < utf8.size() && end > pos + 1 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80)
            --end;
        GCharPtr b64(g_base64_encode(reinterpret_cast<const guchar*>(utf8.data() + pos), end - pos));
        // Readers drop the blank between two neighbouring encoded words, so it does not show up in
        // the decoded text.
        if (!out.empty())
            out += ' ';
        out += "=?utf-8?b?";
        out += b64.get();
        out += "?=";
        pos = end;
    }
    return out;
}

HRESULT MimeMessage::parse(std::span<const std::uint8_t> bytes, std::unique_ptr<MimeMessage>& out)
{
    out.reset();
    // Tested before the copy below, so that an oversized message is refused without its bytes
    // being duplicated first.
    if (bytes.size() > kMaxMessageBytes)
        return MAPI_E_TOO_BIG;
    initialiseGMime();
    return parse(MessageBytes::copyOf(bytes), out);
}

// `out` is cleared at the start and filled only at the very end, so after any failure it is null
// and never holds a half-read message.
HRESULT MimeMessage::parse(MessageBytes bytes, std::unique_ptr<MimeMessage>& out)
{
    out.reset();
    if (bytes.size() > kMaxMessageBytes)
        return MAPI_E_TOO_BIG;
    initialiseGMime();
    if (bytes.stream() == nullptr)
        bytes = MessageBytes::copyOf({});
    std::unique_ptr<MimeMessage> item(new MimeMessage());
    item->m_original = std::move(bytes);
    // The parts read their content from this stream where it stands; nothing writes to it.
    GMimeStream* stream = item->m_original.stream();
    // Copies of a MessageBytes share one stream and with it the read position, which an earlier
    // parse may have left at the end.
    g_mime_stream_reset(stream);
    GObjectRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
    item->m_impl->message.reset(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!item->m_impl->message)
        return MAPI_E_CORRUPT_DATA;
    GMimeHeaderList* list = headersOf(GMIME_OBJECT(item->m_impl->message.get()));
    for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        // The property headers stay in the tree once they are read; write() removes them before it
        // appends the current set. A value that cannot be parsed is kept as text, so that saving
        // the message does not lose it.
        if (!sameName(g_mime_header_get_name(h), kPropertyHeader))
            continue;
        const char* raw = g_mime_header_get_raw_value(h);
        const std::string value = unfold(raw != nullptr ? raw : "");
        if (auto property = parsePropertyHeader(value))
            item->m_properties.set(std::move(*property));
        else
            item->m_impl->unreadableProperties.push_back(value);
    }
    out = std::move(item);
    return S_OK;
}

std::unique_ptr<MimeMessage> MimeMessage::create()
{
    initialiseGMime();
    std::unique_ptr<MimeMessage> item(new MimeMessage());
    item->m_impl->message.reset(g_mime_message_new(FALSE));
    GMimeObject* object = GMIME_OBJECT(item->m_impl->message.get());
    GObjectRef<GDateTime> now(g_date_time_new_now_local());
    GCharPtr date(g_mime_utils_header_format_date(now.get()));
    appendRawHeader(object, "Date", date.get());
    // gethostname is given one byte less than the array holds, so the last byte stays zero and a
    // name that was cut short is still terminated.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        std::strcpy(host, "localhost");
    GCharPtr id(g_mime_utils_generate_message_id(host));
    appendRawHeader(object, "Message-ID", "<" + std::string(id.get()) + ">");
    appendRawHeader(object, "MIME-Version", "1.0");
    // There are no original bytes yet, so the message has to count as modified, or
    // serializeChecked would hand out the empty m_original.
    item->m_modified = true;
    return item;
}

// Copies by way of the serialized bytes, so the two messages share no GMime objects and can be
// edited apart; an unmodified message shares just its read-only buffer. Null when the bytes do not
// parse.
std::unique_ptr<MimeMessage> MimeMessage::clone() const
{
    std::unique_ptr<MimeMessage> copy;
    if (parse(serializeChecked(), copy) != S_OK)
        return nullptr;
    copy->m_modified = true;
    return copy;
}

// Must follow each edit of the tree. The sizes are keyed by object address, and a part freed by an
// edit can leave its address to a new one, which would then be given the old part's size.
void MimeMessage::changed()
{
    m_impl->sizes.clear();
    m_modified = true;
}

// Although const, this edits the headers of the shared tree, so one message must not be written
// from two threads at once. Removing the property headers first keeps repeated writes from
// doubling them, and after a transport write the next store write restores them from m_properties.
MessageBytes MimeMessage::write(bool forTransport) const
{
    GMimeObject* object = GMIME_OBJECT(m_impl->message.get());
    removeAllHeaders(object, kPropertyHeader);
    if (!forTransport) {
        for (const std::string& raw : m_impl->unreadableProperties)
            appendRawHeader(object, kPropertyHeader, raw);
        for (const Property& p : m_properties.all())
            appendRawHeader(object, kPropertyHeader, formatPropertyHeader(p));
    }
    // A message read from bytes comes out near its old size, a little more when a part grew.
    const std::size_t hint = m_original.size() + m_original.size() / 8 + 65536;
    return writeSpliced(object, m_original.empty() ? 0 : hint);
}

std::vector<std::uint8_t> MimeMessage::serialize() const
{
    return serializeChecked().toVector();
}

// An empty result for a modified message is a refusal: it holds a NUL byte or did not read back
// alike. Callers must not store it as the message.
MessageBytes MimeMessage::serializeChecked() const
{
    if (!m_modified)
        return m_original;
    if (holdsNul())
        return {};
    MessageBytes bytes = write(false);
    std::unique_ptr<MimeMessage> back;
    return readsBackAlike(bytes, back) ? bytes : MessageBytes();
}

bool MimeMessage::holdsNul() const
{
    // GMime keeps a header as a C string, so a header that held a NUL byte would come out cut and could
    // take a boundary with it. Mail may not carry NUL bytes; a file that has them is never rewritten.
    return !m_original.empty() && std::memchr(m_original.data(), 0, m_original.size()) != nullptr;
}

// The shape is whether there is a plain body, whether there is an HTML body, and how many
// attachments there are. Texts and attachment contents are not compared. `back` receives the
// parsed message.
bool MimeMessage::readsBackAlike(const MessageBytes& bytes, std::unique_ptr<MimeMessage>& back) const
{
    // What is written must read back as a message of the same shape, or nothing is written.
    return parse(bytes, back) == S_OK && back->plainBody().has_value() == plainBody().has_value() &&
           back->htmlBody().has_value() == htmlBody().has_value() && back->attachments().size() == attachments().size();
}

MessageBytes MimeMessage::transportBytes() const
{
    // Written once, and the bytes whose shape is checked are the bytes sent: a large message is not
    // written, read back and written again.
    if (m_modified && holdsNul())
        return {};
    // Written even when nothing was modified, because the original bytes may still carry the
    // property headers, which must not leave with the message.
    MessageBytes bytes = write(true);
    // Bcc is cut from the bytes and not from the tree, so recipients() still finds those addresses
    // when the message is sent.
    if (rawHeader(GMIME_OBJECT(m_impl->message.get()), "Bcc"))
        bytes = withoutBcc(bytes);
    std::unique_ptr<MimeMessage> back;
    if (m_modified && !readsBackAlike(bytes, back))
        return {};
    return bytes;
}

std::optional<std::string> MimeMessage::header(std::string_view name) const
{
    auto raw = rawHeader(GMIME_OBJECT(m_impl->message.get()), name);
    if (!raw)
        return std::nullopt;
    return decodeText(*raw);
}

// However many fields of that name there were, one remains, and it stands at the end of the
// headers instead of in its old place.
void MimeMessage::setHeader(std::string_view name, std::string_view value)
{
    GMimeObject* object = GMIME_OBJECT(m_impl->message.get());
    removeAllHeaders(object, name);
    appendRawHeader(object, name, encodeHeaderValue(value));
    changed();
}

void MimeMessage::removeHeader(std::string_view name)
{
    removeAllHeaders(GMIME_OBJECT(m_impl->message.get()), name);
    changed();
}

std::vector<MailAddress> MimeMessage::addresses(AddressField field) const
{
    std::vector<MailAddress> out;
    // Takes the raw field and not header(), because the list must be split before the names are
    // decoded: a comma inside an encoded name would otherwise look like a separator.
    auto raw = rawHeader(GMIME_OBJECT(m_impl->message.get()), fieldName(field));
    if (!raw)
        return out;
    GObjectRef<InternetAddressList> list(internet_address_list_parse(nullptr, raw->c_str()));
    collectAddresses(list.get(), out, 0);
    return out;
}

HRESULT MimeMessage::setAddresses(AddressField field, const std::vector<MailAddress>& list)
{
    GObjectRef<InternetAddressList> addresses(internet_address_list_new());
    // The whole list is checked before any header is touched, so one bad address leaves the
    // message as it was.
    for (const MailAddress& a : list) {
        // An address needs an '@' and must not contain blanks, control characters or the
        // characters that delimit addresses in a header, or it would read back as something else.
        const bool bad = a.address.empty() || a.address.find('@') == std::string::npos ||
                         std::any_of(a.address.begin(), a.address.end(), [](char c) {
                             const auto u = static_cast<unsigned char>(c);
                             return u <= 0x20 || u == 0x7F || c == '<' || c == '>' || c == ',' || c == '"';
                         });
        if (bad)
            return MAPI_E_INVALID_PARAMETER;
        std::string name = a.name;
        // Names are repaired instead of refused. Control characters become blanks, since a line
        // break in a name would otherwise reach the header text.
        for (char& c : name) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                c = ' ';
        }
        GObjectRef<InternetAddress> mailbox(internet_address_mailbox_new(name.c_str(), a.address.c_str()));
        internet_address_list_add(addresses.get(), mailbox.get());
    }
    GMimeObject* object = GMIME_OBJECT(m_impl->message.get());
    removeAllHeaders(object, fieldName(field));
    // An empty list just removes the field; a header with nothing after its name is not written.
    if (!list.empty()) {
        // TRUE asks for encoded names, which makes the text ASCII as appendRawHeader expects.
        GCharPtr text(internet_address_list_to_string(addresses.get(), nullptr, TRUE));
        appendRawHeader(object, fieldName(field), text.get());
    }
    changed();
    return S_OK;
}

// Gathers To, Cc and Bcc in that order and keeps the first of equal addresses, so nobody is sent
// two copies. The comparison is exact: spellings that differ in case both stay.
std::vector<std::string> MimeMessage::recipients() const
{
    std::vector<std::string> out;
    for (const AddressField f : {AddressField::To, AddressField::Cc, AddressField::Bcc}) {
        for (const MailAddress& a : addresses(f)) {
            if (!a.address.empty() && std::find(out.begin(), out.end(), a.address) == out.end())
                out.push_back(a.address);
        }
    }
    return out;
}

std::optional<std::int64_t> MimeMessage::date() const
{
    auto raw = rawHeader(GMIME_OBJECT(m_impl->message.get()), "Date");
    if (!raw)
        return std::nullopt;
    GObjectRef<GDateTime> when(g_mime_utils_header_decode_date(raw->c_str()));
    if (!when)
        return std::nullopt;
    return g_date_time_to_unix(when.get());
}

BodyFormat MimeMessage::bodyFormat() const
{
    const BodyLocation where = locateBody(m_impl->message.get());
    // HTML takes precedence: a message that offers both versions counts as Html.
    if (where.html != nullptr)
        return BodyFormat::Html;
    return where.plain != nullptr ? BodyFormat::Plain : BodyFormat::None;
}

std::optional<std::string> MimeMessage::plainBody() const
{
    const BodyLocation where = locateBody(m_impl->message.get());
    if (where.plain == nullptr)
        return std::nullopt;
    return partText(where.plain);
}

std::optional<std::string> MimeMessage::htmlBody() const
{
    const BodyLocation where = locateBody(m_impl->message.get());
    if (where.html == nullptr)
        return std::nullopt;
    return partText(where.html);
}

// Replaces the whole body block, not just the plain leaf: an alternative holding plain and HTML
// text becomes a single plain part, so no HTML version with the old wording is left behind.
void MimeMessage::setPlainBody(std::string_view utf8)
{
    auto part = makeTextPart("plain", utf8);
    placeBody(m_impl->message.get(), locateBody(m_impl->message.get()), part.get());
    changed();
}

void MimeMessage::setHtmlBody(std::string_view utf8, std::optional<std::string_view> plainAlternative)
{
    auto html = makeTextPart("html", utf8);
    const BodyLocation where = locateBody(m_impl->message.get());
    if (!plainAlternative) {
        placeBody(m_impl->message.get(), where, html.get());
    } else {
        auto plain = makeTextPart("plain", *plainAlternative);
        GObjectRef<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
        // Plain goes in first: in an alternative the versions stand in rising order of preference,
        // and a reader shows the last one it can handle.
        g_mime_multipart_add(alternative.get(), plain.get());
        g_mime_multipart_add(alternative.get(), html.get());
        placeBody(m_impl->message.get(), where, GMIME_OBJECT(alternative.get()));
    }
    changed();
}

// Layout: the magic, a version byte, then for each body a kind byte (1 plain, 2 HTML), a
// little-endian 32-bit length and the text. A lone plain body "Hi" takes 6 + 1 + 1 + 4 + 2 = 14
// bytes. A missing body has no record, which keeps it apart from an empty one.
std::vector<std::uint8_t> MimeMessage::bodySnapshot() const
{
    std::vector<std::uint8_t> out(kSnapshotMagic, kSnapshotMagic + sizeof kSnapshotMagic);
    out.push_back(kSnapshotVersion);
    auto add = [&](std::uint8_t kind, const std::optional<std::string>& text) {
        if (!text)
            return;
        out.push_back(kind);
        std::uint8_t length[4];
        storeLe32(length, static_cast<std::uint32_t>(text->size()));
        out.insert(out.end(), length, length + 4);
        out.insert(out.end(), text->begin(), text->end());
    };
    add(1, plainBody());
    add(2, htmlBody());
    return out;
}

// Reads all records before it touches the message, so a damaged blob changes nothing. A snapshot
// without records is valid and leaves the present body in place.
HRESULT MimeMessage::restoreBodySnapshot(std::span<const std::uint8_t> blob)
{
    if (blob.size() < sizeof kSnapshotMagic + 1 ||
        std::memcmp(blob.data(), kSnapshotMagic, sizeof kSnapshotMagic) != 0 ||
        blob[sizeof kSnapshotMagic] != kSnapshotVersion)
        return MAPI_E_CORRUPT_DATA;
    std::optional<std::string> plain, html;
    std::size_t pos = sizeof kSnapshotMagic + 1;
    while (pos < blob.size()) {
        // A record's head is five bytes, the kind and the length; fewer than that left over means
        // the blob was cut.
        if (blob.size() - pos < 5)
            return MAPI_E_CORRUPT_DATA;
        const std::uint8_t kind = blob[pos];
        const std::uint32_t length = loadLe32(blob.data() + pos + 1);
        pos += 5;
        // Compares the length with what remains instead of adding it to `pos`, so a huge length
        // cannot overflow its way past the test.
        if (length > blob.size() - pos || (kind != 1 && kind != 2))
            return MAPI_E_CORRUPT_DATA;
        std::string text(reinterpret_cast<const char*>(blob.data() + pos), length);
        (kind == 1 ? plain : html) = std::move(text);
        pos += length;
    }
    // With both texts present they go in together as one alternative. Two separate calls would not
    // do, as the second would replace the block set by the first.
    if (html)
        setHtmlBody(*html, plain ? std::optional<std::string_view>(*plain) : std::nullopt);
    else if (plain)
        setPlainBody(*plain);
    return S_OK;
}

std::vector<AttachmentInfo> MimeMessage::attachments() const
{
    std::vector<AttachmentInfo> out;
    for (const AttachmentRef& ref : attachmentRefs(m_impl->message.get())) {
        AttachmentInfo info;
        GMimeContentType* ct = g_mime_object_get_content_type(ref.object);
        if (ct != nullptr) {
            GCharPtr type(g_mime_content_type_get_mime_type(ct));
            info.mimeType = type.get();
        }
        const char* disposition = g_mime_object_get_disposition(ref.object);
        info.isInline = disposition != nullptr && g_ascii_strcasecmp(disposition, "inline") == 0;
        if (const char* cid = g_mime_object_get_content_id(ref.object))
            info.contentId = cid;
        if (GMIME_IS_MESSAGE_PART(ref.object)) {
            info.method = ATTACH_EMBEDDED_MSG;
            // An attached message is not a GMimePart, so its name is read from the disposition
            // directly, with a fixed name when there is none.
            const char* name = g_mime_object_get_content_disposition_parameter(ref.object, "filename");
            info.fileName = name != nullptr ? name : "message.eml";
        } else {
            const char* name = g_mime_part_get_filename(GMIME_PART(ref.object));
            info.fileName = name != nullptr ? name : "";
        }
        out.push_back(std::move(info));
    }
    return out;
}

HRESULT MimeMessage::attachmentData(std::size_t index, std::vector<std::uint8_t>& out) const
{
    out.clear();
    const auto refs = attachmentRefs(m_impl->message.get());
    if (index >= refs.size())
        return MAPI_E_NOT_FOUND;
    GMimeObject* object = refs[index].object;
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner == nullptr)
            return MAPI_E_CORRUPT_DATA;
        // The bytes of an attached message are that message written out, headers included, so
        // embeddedMessage can parse them as they are.
        out = writeSpliced(GMIME_OBJECT(inner)).toVector();
        return S_OK;
    }
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    // A part without content is an empty attachment and not an error; `out` was cleared above.
    if (content == nullptr)
        return S_OK;
    GObjectRef<GMimeStream> mem(g_mime_stream_mem_new());
    if (g_mime_data_wrapper_write_to_stream(content, mem.get()) < 0)
        return MAPI_E_CORRUPT_DATA;
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    out.assign(array->data, array->data + array->len);
    return S_OK;
}

HRESULT MimeMessage::writeAttachment(std::size_t index, int fd) const
{
    const auto refs = attachmentRefs(m_impl->message.get());
    if (index >= refs.size())
        return MAPI_E_NOT_FOUND;
    GMimeObject* object = refs[index].object;
    // The direct path is taken only when base64DecodedSize accepts the text, which is what
    // writeBase64Decoded needs. Any other content goes through GMime's own decoding below.
    if (const auto text = base64Text(object); text && base64DecodedSize(*text))
        return writeBase64Decoded(*text, fd) ? S_OK : MAPI_E_DISK_ERROR;
    GObjectRef<GMimeStream> file(g_mime_stream_fs_new(fd));
    g_mime_stream_fs_set_owner(GMIME_STREAM_FS(file.get()), FALSE); // the caller's descriptor stays open
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner == nullptr)
            return MAPI_E_CORRUPT_DATA;
        if (g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, file.get()) < 0)
            return MAPI_E_DISK_ERROR;
    } else if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object))) {
        if (g_mime_data_wrapper_write_to_stream(content, file.get()) < 0)
            return MAPI_E_DISK_ERROR;
    }
    // A write error may show up only when the stream is flushed, so the result is not known before
    // this call.
    return g_mime_stream_flush(file.get()) < 0 ? MAPI_E_DISK_ERROR : S_OK;
}

HRESULT MimeMessage::attachmentSize(std::size_t index, std::size_t& size) const
{
    size = 0;
    const auto refs = attachmentRefs(m_impl->message.get());
    if (index >= refs.size())
        return MAPI_E_NOT_FOUND;
    GMimeObject* object = refs[index].object;
    // The cache holds until changed() clears it. It is looked up by object and not by index, and
    // it sits behind the m_impl pointer, which is why a const method can fill it.
    if (const auto known = m_impl->sizes.find(object); known != m_impl->sizes.end()) {
        size = known->second;
        return S_OK;
    }
    if (const auto text = base64Text(object); const auto known = text ? base64DecodedSize(*text) : std::nullopt) {
        size = *known;
        m_impl->sizes.emplace(object, size);
        return S_OK;
    }
    // Counted through a null stream: asking a large attachment's size must not copy it.
    GObjectRef<GMimeStream> counter(g_mime_stream_null_new());
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner == nullptr)
            return MAPI_E_CORRUPT_DATA;
        g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, counter.get());
    } else if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object))) {
        if (g_mime_data_wrapper_write_to_stream(content, counter.get()) < 0)
            return MAPI_E_CORRUPT_DATA;
    }
    // The null stream discards the data but counts it, so this is the size after decoding, or for
    // an attached message the size of its written form.
    size = GMIME_STREAM_NULL(counter.get())->written;
    m_impl->sizes.emplace(object, size);
    return S_OK;
}

// The result is a separate message parsed from a copy of the bytes. Edits to it do not reach this
// message until it is handed back through replaceEmbeddedMessage.
HRESULT MimeMessage::embeddedMessage(std::size_t index, std::unique_ptr<MimeMessage>& out) const
{
    out.reset();
    const auto refs = attachmentRefs(m_impl->message.get());
    if (index >= refs.size())
        return MAPI_E_NOT_FOUND;
    if (!GMIME_IS_MESSAGE_PART(refs[index].object))
        return MAPI_E_INVALID_PARAMETER;
    std::vector<std::uint8_t> bytes;
    const HRESULT result = attachmentData(index, bytes);
    return result != S_OK ? result : parse(bytes, out);
}

namespace {

GObjectRef<GMimeObject> makeAttachmentPart(std::string_view fileName, std::string_view mimeType, MessageBytes data)
{
    std::string type = "application", subtype = "octet-stream";
    const std::size_t slash = mimeType.find('/');
    // Both sides of the slash must be there: "text/" and "pdf" both fall back to
    // application/octet-stream.
    if (slash != std::string_view::npos && slash > 0 && slash + 1 < mimeType.size()) {
        type = std::string(mimeType.substr(0, slash));
        subtype = std::string(mimeType.substr(slash + 1));
    }
    // Anything but text goes as base64, so only text has its data scanned for the best encoding.
    auto part = makeLeaf(type.c_str(), subtype.c_str(), std::move(data), GMIME_ENCODING_CONSTRAINT_7BIT,
                         type != "text" ? GMIME_CONTENT_ENCODING_BASE64 : GMIME_CONTENT_ENCODING_DEFAULT);
    const std::string name(fileName);
    g_mime_part_set_filename(GMIME_PART(part.get()), name.c_str());
    return part;
}

} // namespace

void MimeMessage::addAttachment(std::string_view fileName, std::string_view mimeType,
                                std::span<const std::uint8_t> data)
{
    addAttachmentBytes(fileName, mimeType, MessageBytes::copyOf(data));
}

void MimeMessage::addAttachmentBytes(std::string_view fileName, std::string_view mimeType, MessageBytes data)
{
    auto part = makeAttachmentPart(fileName, mimeType, std::move(data));
    GMimeMessage* message = m_impl->message.get();
    GMimeObject* top = g_mime_message_get_mime_part(message);
    // A mixed container at the top simply takes one more child. Anything else is wrapped in a new
    // one with the old content first, so that locateBody still finds the body at index 0.
    if (top != nullptr && GMIME_IS_MULTIPART(top) && subtypeOf(top) == "mixed") {
        g_mime_multipart_add(GMIME_MULTIPART(top), part.get());
    } else {
        GObjectRef<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
        if (top != nullptr) {
            GObjectRef<GMimeObject> keep(GMIME_OBJECT(g_object_ref(top)));
            g_mime_multipart_add(mixed.get(), keep.get());
        }
        g_mime_multipart_add(mixed.get(), part.get());
        g_mime_message_set_mime_part(message, GMIME_OBJECT(mixed.get()));
    }
    changed();
}

HRESULT MimeMessage::replaceAttachment(std::size_t index, std::string_view fileName, std::string_view mimeType,
                                       std::span<const std::uint8_t> data)
{
    const auto refs = attachmentRefs(m_impl->message.get());
    if (index >= refs.size())
        return MAPI_E_NOT_FOUND;
    auto part = makeAttachmentPart(fileName, mimeType, MessageBytes::copyOf(data));
    if (refs[index].parent != nullptr) {
        // The position in the container is not the attachment index: in mixed[text, pdf, zip] the
        // zip is attachment 1 but child 2.
        const int at = g_mime_multipart_index_of(refs[index].parent, refs[index].object);
        if (at < 0)
            return MAPI_E_CALL_FAILED;
        GObjectRef<GMimeObject> old(g_mime_multipart_replace(refs[index].parent, at, part.get()));
    } else {
        g_mime_message_set_mime_part(m_impl->message.get(), part.get());
    }
    changed();
    return S_OK;
}

HRESULT MimeMessage::replaceEmbeddedMessage(std::size_t index, const MimeMessage& inner)
{
    const auto refs = attachmentRefs(m_impl->message.get());
    if (index >= refs.size())
        return MAPI_E_NOT_FOUND;
    if (!GMIME_IS_MESSAGE_PART(refs[index].object))
        return MAPI_E_INVALID_PARAMETER;
    // The attached message travels as a sender would see it: without the store's properties.
    MessageBytes bytes = inner.transportBytes();
    std::unique_ptr<MimeMessage> copy;
    if (bytes.empty() || parse(std::move(bytes), copy) != S_OK)
        return MAPI_E_CORRUPT_DATA;
    // GMime takes its own reference to the inner message, so it lives on after `copy` is destroyed
    // at the end of this method.
    g_mime_message_part_set_message(GMIME_MESSAGE_PART(refs[index].object), copy->m_impl->message.get());
    changed();
    return S_OK;
}

HRESULT MimeMessage::removeAttachment(std::size_t index)
{
    const auto refs = attachmentRefs(m_impl->message.get());
    if (index >= refs.size())
        return MAPI_E_NOT_FOUND;
    if (refs[index].parent != nullptr) {
        g_mime_multipart_remove(refs[index].parent, refs[index].object);
    } else {
        // The attachment was the message's whole content, so an empty text takes its place and the
        // message keeps a part.
        auto empty = makeTextPart("plain", "");
        g_mime_message_set_mime_part(m_impl->message.get(), empty.get());
    }
    changed();
    return S_OK;
}

// `bytes` must be this message as serialized, since serializeChecked returns them unchanged until
// the next edit. The tree is not parsed again and the parts go on reading from the streams they
// already have.
void MimeMessage::markSaved(std::vector<std::uint8_t> bytes)
{
    m_original = MessageBytes::copyOf(bytes);
    m_modified = false;
}

// Scans the header lines directly instead of building a GMime message, which a listing of many
// messages would pay for each time. Fields that are missing leave their defaults in the summary.
MessageSummary MimeMessage::summarize(std::span<const std::uint8_t> header)
{
    initialiseGMime();
    // The first Subject, From and Date fields, unfolded as rawHeader gives them.
    std::optional<std::string> subject, from, date;
    std::optional<std::string>* current = nullptr;
    const std::string_view text(reinterpret_cast<const char*>(header.data()), header.size());
    for (std::size_t at = 0; at < text.size();) {
        // On a last line without a line feed `end` is the text's size, and `at` then moves one
        // past it, which ends the loop.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line == "\r")
            break;
        if (line[0] == ' ' || line[0] == '\t') {
            // The continuation keeps its leading blank, the separator between the joined words;
            // unfold later removes the CR left at the end of each line.
            if (current != nullptr)
                **current += line;
            continue;
        }
        // Forgets the previous field, so that the continuation lines of a header not wanted here
        // are not added to it.
        current = nullptr;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = line.substr(0, colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.remove_suffix(1);
        for (const auto& [value, wanted] :
             {std::pair{&subject, std::string_view("Subject")}, std::pair{&from, std::string_view("From")},
              std::pair{&date, std::string_view("Date")}}) {
            // A value that is already set is not overwritten, so the first of repeated fields
            // counts, as in rawHeader.
            if (!*value && name.size() == wanted.size() &&
                g_ascii_strncasecmp(name.data(), wanted.data(), wanted.size()) == 0) {
                *value = std::string(line.substr(colon + 1));
                current = value;
            }
        }
    }
    MessageSummary out;
    if (subject)
        out.subject = decodeText(unfold(*subject));
    if (from) {
        GObjectRef<InternetAddressList> list(internet_address_list_parse(nullptr, unfold(*from).c_str()));
        collectAddresses(list.get(), out.from, 0);
    }
    if (date) {
        GObjectRef<GDateTime> when(g_mime_utils_header_decode_date(unfold(*date).c_str()));
        if (when)
            out.date = g_date_time_to_unix(when.get());
    }
    return out;
}

std::optional<std::vector<MailAddress>> MimeMessage::parseAddressText(std::string_view text)
{
    initialiseGMime();
    std::string commas(text);
    bool quoted = false;
    // People separate addresses with semicolons, while the parser expects commas. Inside quotes a
    // semicolon is part of a name and stays.
    for (char& c : commas) {
        if (c == '"')
            quoted = !quoted;
        else if (c == ';' && !quoted)
            c = ',';
    }
    std::vector<MailAddress> out;
    GObjectRef<InternetAddressList> list(internet_address_list_parse(nullptr, commas.c_str()));
    // Text made up of blanks and separators alone is a valid empty list; nullopt is for text that
    // was meant as addresses but could not be read.
    if (!list && commas.find_first_not_of(" \t,") != std::string::npos)
        return std::nullopt;
    collectAddresses(list.get(), out, 0);
    // One entry without an '@' fails the whole text, so the caller never gets a list with some
    // recipients silently left out.
    for (const MailAddress& a : out) {
        if (a.address.find('@') == std::string::npos)
            return std::nullopt;
    }
    return out;
}

std::string MimeMessage::formatAddressText(const std::vector<MailAddress>& list)
{
    std::string out;
    for (const MailAddress& a : list) {
        if (!out.empty())
            out += "; ";
        out += a.name.empty() ? a.address : a.name + " <" + a.address + ">";
    }
    return out;
}

void MimeMessage::setProperty(Property property)
{
    m_properties.set(std::move(property));
    changed();
}

bool MimeMessage::removeProperty(const PropertyKey& key)
{
    const bool removed = m_properties.remove(key);
    // Removing a property that was not there leaves the message unmodified, so its original bytes
    // still go out unchanged.
    if (removed)
        changed();
    return removed;
}

} // namespace zxp::mail
