/*
 * Builds formatted summary text from tagged pieces and renders it as HTML, and lists drive letters
 * from a mask. appendSummaryPiece cuts a piece at its tags, and the text between them goes through
 * appendFilled for the placeholders and appendText for the runs. The caller owns the runs and the
 * format and passes both from piece to piece, so pieces must be appended in reading order.
 * summaryHtml then reads the finished runs.
 */
#include "disk/standalone/SummaryText.h"

#include "disk/standalone/HtmlEntity.h"
#include "platform/text/Text.h"

namespace zxp::sde {

namespace {

void appendText(std::vector<SummaryRun>& runs, const SummaryFormat& format, std::u16string_view text)
{
    if (text.empty())
        return;
    // Text in an unchanged format joins the last run, so a new run starts only where bold or
    // italic really differs.
    if (runs.empty() || runs.back().bold != format.bold || runs.back().italic != format.italic)
        runs.push_back(SummaryRun{{}, format.bold, format.italic});
    runs.back().text.append(text);
}

// Plain text of the piece with its placeholders filled from `values`, starting at `next`.
void appendFilled(std::vector<SummaryRun>& runs, const SummaryFormat& format, std::u16string_view text,
                  const std::vector<std::u16string>& values, std::size_t& next)
{
    std::size_t from = 0;
    for (std::size_t at = text.find(u'%'); at != std::u16string_view::npos; at = text.find(u'%', at + 1)) {
        // A percent sign before anything but s or u stays as text, as in "100% done".
        if (at + 1 >= text.size() || (text[at + 1] != u's' && text[at + 1] != u'u'))
            continue;
        appendText(runs, format, text.substr(from, at - from));
        if (next < values.size())
            appendText(runs, format, values[next]);
        // The count moves on even when no value was left, so later placeholders stay empty as
        // well.
        ++next;
        from = at + 2;
        // The loop searches from at + 1, which is now `from`, so the second placeholder of "%s%u"
        // is found directly after the first.
        at = from - 1;
    }
    appendText(runs, format, text.substr(from));
}

} // namespace

void appendSummaryPiece(std::vector<SummaryRun>& runs, SummaryFormat& format, std::u16string_view piece,
                        const std::vector<std::u16string>& values)
{
    // The value index runs on across the tags of one piece and starts at 0 again for the next
    // piece, unlike `format`.
    std::size_t next = 0;
    while (!piece.empty()) {
        const std::size_t brace = piece.find(u'{');
        if (brace == std::u16string_view::npos || brace + 3 >= piece.size() || piece[brace + 3] != u'}') {
            appendFilled(runs, format, piece, values, next);
            return;
        }
        appendFilled(runs, format, piece.substr(0, brace), values, next);
        const std::u16string_view tag = piece.substr(brace + 1, 2);
        if (tag == u"b+")
            format.bold = true;
        else if (tag == u"b-")
            format.bold = false;
        else if (tag == u"i+")
            format.italic = true;
        else if (tag == u"i-")
            format.italic = false;
        piece.remove_prefix(brace + 4);
    }
}

std::string summaryHtml(const std::vector<SummaryRun>& runs)
{
    std::string html;
    for (const SummaryRun& run : runs) {
        if (run.bold)
            html += "<b>";
        if (run.italic)
            html += "<i>";
        // The loop goes over UTF-8 bytes. Those of a multi-byte character are all 0x80 or above,
        // match no entity and pass through unchanged.
        for (const char c : platform::toUtf8Lossy(run.text)) {
            const std::string_view entity = htmlEntity(static_cast<std::uint8_t>(c));
            if (c == '\n')
                html += "<br>";
            else if (!entity.empty())
                html += entity;
            else
                html += c;
        }
        // Closing in the reverse order of opening keeps the tags nested when a run is both bold
        // and italic.
        if (run.italic)
            html += "</i>";
        if (run.bold)
            html += "</b>";
    }
    return html;
}

std::u16string driveListText(std::uint32_t letterMask)
{
    std::u16string list;
    for (std::uint32_t n = 0; n < 26; ++n) {
        // Mask 0x2C has bits 2, 3 and 5 set and gives "C, D, F"; bits from 26 up are ignored.
        if ((letterMask & (1u << n)) == 0)
            continue;
        if (!list.empty())
            list += u", ";
        list += static_cast<char16_t>(u'A' + n);
    }
    return list;
}

} // namespace zxp::sde
