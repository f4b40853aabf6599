#pragma once
// The encryption wizard's summary: texts carrying four-character tags ("{b+}", "{b-}", "{i+}",
// "{i-}") that switch bold and italic for what follows. The tags are read from the text resources
// only; the values put into them (drive lists, names, passwords, paths) are placed afterwards, so a
// value that happens to hold a brace is shown as typed and never changes the formatting.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::sde {

struct SummaryRun
{
    std::u16string text;
    bool bold = false;
    bool italic = false;
};

// The character formatting in force while pieces are appended one after another.
struct SummaryFormat
{
    bool bold = false;
    bool italic = false;
};

// Appends one piece to `runs`: its tags applied (any other four-character tag dropped; from a brace
// with no closing brace three places on, the rest is plain text) and each "%s" or "%u", in order,
// replaced by the next of `values` (a missing value leaves it empty). `format` carries over.
void appendSummaryPiece(std::vector<SummaryRun>& runs, SummaryFormat& format, std::u16string_view piece,
                        const std::vector<std::u16string>& values = {});

// HTML for a rich-text view: every character escaped, line feeds as breaks, bold and italic runs
// wrapped in <b> and <i>.
std::string summaryHtml(const std::vector<SummaryRun>& runs);

// "C, D, F" for the set bits of a drive-letter mask (bit 0 is A).
std::u16string driveListText(std::uint32_t letterMask);

} // namespace zxp::sde
