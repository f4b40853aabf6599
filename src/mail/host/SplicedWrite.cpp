/*
 * Writes a message in two steps so that large raw attachments bypass GMime's own base64 encoding.
 * The part tree is searched for such attachments, each has its content swapped for a unique
 * marker, GMime writes the small skeleton, and the original contents are put back. The output is
 * then assembled from the skeleton's stretches with encoded attachments where the markers stood.
 * If a marker cannot be made or is not found exactly once, GMime writes the whole message itself.
 * The message is altered during the skeleton write, so nothing else may use it meanwhile.
 */
#include "mail/host/SplicedWrite.h"

#include "base/Base64.h"
#include "base/HexDigits.h"
#include "mail/host/GMimeRef.h"
#include "platform/sys/Random.h"
#include "platform/sys/SideBySide.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zxp::mail {
namespace {

struct Splice
{
    GMimePart* part = nullptr;
    GObjectRef<GMimeDataWrapper> content; // the attachment's own, put back once the marker is written
    // Borrowed from the memory stream behind the content, not a copy; the reference in content
    // keeps it alive while the part holds the marker.
    std::span<const std::uint8_t> raw;
    std::string marker;
    std::size_t at = 0; // where the marker stands in what GMime wrote
};

// The raw bytes of a part that goes out as base64 and holds its content unencoded in memory.
std::optional<std::span<const std::uint8_t>> rawContent(GMimePart* part)
{
    if (g_mime_part_get_content_encoding(part) != GMIME_CONTENT_ENCODING_BASE64)
        return std::nullopt;
    return contentInMemory(GMIME_OBJECT(part), GMIME_CONTENT_ENCODING_DEFAULT);
}

// Gathers the parts in tree order. Beyond 64 levels it stops descending, and what lies deeper is
// simply encoded by GMime.
void collect(GMimeObject* object, std::size_t minimum, std::vector<Splice>& out, int depth)
{
    if (object == nullptr || depth > 64)
        return;
    if (GMIME_IS_MESSAGE(object)) {
        collect(g_mime_message_get_mime_part(GMIME_MESSAGE(object)), minimum, out, depth + 1);
    } else if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            collect(g_mime_multipart_get_part(multipart, i), minimum, out, depth + 1);
    } else if (GMIME_IS_PART(object)) {
        // An attached message is written as GMime holds it.
        if (const auto raw = rawContent(GMIME_PART(object)); raw && raw->size() >= minimum && !raw->empty()) {
            Splice s;
            s.part = GMIME_PART(object);
            s.raw = *raw;
            out.push_back(std::move(s));
        }
    }
}

// A line of random hex: no message can have it by chance, and none can be made to hold it.
std::optional<std::string> newMarker()
{
    std::array<std::uint8_t, 16> random{};
    if (!platform::fillRandom(random))
        return std::nullopt;
    std::string marker = "zxp-splice-";
    for (const std::uint8_t b : random) {
        marker += hexDigitChar(b >> 4);
        marker += hexDigitChar(b);
    }
    // The marker is 44 bytes: 11 of prefix, 32 hex digits and the newline, which is searched for
    // and cut out with the rest.
    return marker + "\n";
}

// Base64 lines of a large attachment, the lines shared out over a few threads.
void encodeLines(std::span<const std::uint8_t> raw, char* out)
{
    constexpr std::size_t kPerThread = 8u << 20;
    const std::size_t lines = (raw.size() + kBase64LineBytes - 1) / kBase64LineBytes;
    // One thread for each full 8 MiB, at least one and at most four: 20 MiB gives two, 40 MiB
    // gives four.
    const std::size_t threads = std::clamp<std::size_t>(raw.size() / kPerThread, 1, 4);
    // Rounded up so that no line is left over; the last thread may get fewer.
    const std::size_t share = (lines + threads - 1) / threads;
    platform::sideBySide(threads, [&](std::size_t t) {
        // Each piece starts on a line boundary, so it encodes independently of the others and its
        // place in the output follows from the offset alone. The threads write to separate ranges
        // and need no lock.
        const std::size_t from = std::min(raw.size(), t * share * kBase64LineBytes);
        const auto piece = raw.subspan(from, std::min(raw.size() - from, share * kBase64LineBytes));
        base64LinesTo(piece, out + base64LinesLength(from));
    });
}

MessageBytes writePlain(GMimeObject* object, std::size_t sizeHint)
{
    MessageBytes out = MessageBytes::withCapacity(sizeHint);
    g_mime_object_write_to_stream(object, nullptr, out.stream());
    return out;
}

} // namespace

// The span is a view of GMime's own buffer and holds only while that content lives unchanged.
std::optional<std::span<const std::uint8_t>> contentInMemory(GMimeObject* object, int encoding)
{
    GMimeDataWrapper* content = GMIME_IS_PART(object) ? g_mime_part_get_content(GMIME_PART(object)) : nullptr;
    if (content == nullptr || g_mime_data_wrapper_get_encoding(content) != encoding)
        return std::nullopt;
    GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
    if (stream == nullptr || !GMIME_IS_STREAM_MEM(stream))
        return std::nullopt;
    const GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    if (array == nullptr)
        return std::nullopt;
    // The stream may cover just a part of its array, and a negative bound_end means up to the end:
    // with 10 bytes, bound_start 4 and bound_end -1, the span is the last 6.
    const auto start = static_cast<std::size_t>(std::max<gint64>(stream->bound_start, 0));
    const std::size_t end = stream->bound_end < 0
                                ? array->len
                                : std::min<std::size_t>(static_cast<std::size_t>(stream->bound_end), array->len);
    if (start > end)
        return std::nullopt;
    return std::span<const std::uint8_t>(array->data + start, end - start);
}

MessageBytes writeSpliced(GMimeObject* object, std::size_t sizeHint, std::size_t minimum, std::size_t* spliced)
{
    // Set first, so that every path that falls back to GMime reports zero.
    if (spliced != nullptr)
        *spliced = 0;
    std::vector<Splice> splices;
    collect(object, minimum, splices, 0);
    if (splices.empty())
        return writePlain(object, sizeHint);
    // Each attachment's content is swapped for its marker, which GMime writes as it stands: already
    // base64 as the part says, and only "\n" line ends, which the newline filter leaves alone.
    MessageBytes skeleton;
    {
        bool marked = true;
        for (Splice& s : splices) {
            auto marker = newMarker();
            if (!marker) {
                marked = false;
                break;
            }
            s.marker = std::move(*marker);
            // Takes a reference of its own before the part lets go of the content; it keeps s.raw
            // valid and allows the content to be put back.
            s.content.reset(GMIME_DATA_WRAPPER(g_object_ref(g_mime_part_get_content(s.part))));
            GObjectRef<GMimeStream> text(
                g_mime_stream_mem_new_with_buffer(s.marker.data(), static_cast<gsize>(s.marker.size())));
            GObjectRef<GMimeDataWrapper> stand(
                g_mime_data_wrapper_new_with_stream(text.get(), GMIME_CONTENT_ENCODING_BASE64));
            g_mime_part_set_content(s.part, stand.get());
        }
        // The skeleton holds markers instead of the large attachments, so a small reservation
        // serves here rather than sizeHint.
        if (marked)
            skeleton = writePlain(object, 65536);
        // Runs even when a marker could not be made. Splices not reached by then have no saved
        // content and still hold their own.
        for (Splice& s : splices) {
            if (s.content)
                g_mime_part_set_content(s.part, s.content.get());
        }
        if (!marked)
            return writePlain(object, sizeHint);
    }
    const std::string_view written(reinterpret_cast<const char*>(skeleton.data()), skeleton.size());
    std::size_t total = written.size();
    for (Splice& s : splices) {
        s.at = written.find(s.marker);
        if (s.at == std::string_view::npos || written.find(s.marker, s.at + 1) != std::string_view::npos)
            return writePlain(object, sizeHint); // not written where it was put: GMime writes it all
        // A skeleton of 1000 bytes with one marker of 44 comes to 956 plus the length of the
        // base64 lines.
        total = total - s.marker.size() + base64LinesLength(s.raw.size());
    }
    // The assembly below only moves forward through the skeleton, so the markers must be in the
    // order in which they were written.
    std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.at < b.at; });
    if (spliced != nullptr)
        *spliced = splices.size();
    // The bytes written here must add up to exactly total: the stretches between markers, the
    // encoded attachments and the tail after the last marker.
    return MessageBytes::filled(total, [&](std::uint8_t* out) {
        std::size_t from = 0;
        for (const Splice& s : splices) {
            std::memcpy(out, written.data() + from, s.at - from);
            out += s.at - from;
            encodeLines(s.raw, reinterpret_cast<char*>(out));
            out += base64LinesLength(s.raw.size());
            from = s.at + s.marker.size();
        }
        std::memcpy(out, written.data() + from, written.size() - from);
    });
}

} // namespace zxp::mail
