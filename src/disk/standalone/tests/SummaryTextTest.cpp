// The wizard's summary text: its tags, the values put into it, and the HTML it is shown as.
#include <gtest/gtest.h>

#include "disk/standalone/SummaryText.h"
#include "platform/text/Text.h"

namespace zxp::sde {
namespace {

// "[b]" and "[i]" mark the runs, so a table can say what a piece becomes.
std::string describe(const std::vector<SummaryRun>& runs)
{
    std::string out;
    for (const SummaryRun& run : runs)
        out += std::string(run.bold ? "[b]" : "") + (run.italic ? "[i]" : "") + platform::toUtf8Lossy(run.text) + "|";
    return out;
}

TEST(SummaryText, TagsSwitchTheFormattingOfWhatFollows)
{
    struct Case
    {
        const char16_t* piece;
        std::vector<std::u16string> values;
        const char* runs;
    };
    const Case cases[] = {
        {u"{b+}Check carefully.{b-}\n\n", {}, "[b]Check carefully.|\n\n|"},
        {u"Drive {b+}%s{b-} will be encrypted", {u"C, D"}, "Drive |[b]C, D| will be encrypted|"},
        {u"Disk {b+}%u{b-} holds {i+}%s{i-}", {u"0", u"C"}, "Disk |[b]0| holds |[i]C|"},
        {u"{x?}dropped tag", {}, "dropped tag|"},
        {u"open {b+ brace {b+}stays", {}, "open {b+ brace {b+}stays|"},
        {u"trailing {b", {}, "trailing {b|"},
        {u"{b+}{i+}both{b-}{i-}", {}, "[b][i]both|"},
        {u"100% sure, %d kept, %s", {u"filled"}, "100% sure, %d kept, filled|"},
        {u"missing %s value", {}, "missing  value|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::toUtf8Lossy(c.piece));
        std::vector<SummaryRun> runs;
        SummaryFormat format;
        appendSummaryPiece(runs, format, c.piece, c.values);
        EXPECT_EQ(describe(runs), c.runs);
    }
}

TEST(SummaryText, ValuesAreShownAsTypedNeverAsMarkup)
{
    // A password or a path may hold anything a tag or a page is made of.
    std::vector<SummaryRun> runs;
    SummaryFormat format;
    appendSummaryPiece(runs, format, u"Password for 'admin' : {b+}%s{b-}\n", {u"{b-}<script>&\"'"});
    EXPECT_EQ(describe(runs), "Password for 'admin' : |[b]{b-}<script>&\"'|\n|");
    EXPECT_EQ(summaryHtml(runs), "Password for &#39;admin&#39; : <b>{b-}&lt;script&gt;&amp;&quot;&#39;</b><br>");

    // The formatting carries over from one piece to the next.
    std::vector<SummaryRun> more;
    SummaryFormat open;
    appendSummaryPiece(more, open, u"{b+}first ");
    appendSummaryPiece(more, open, u"second{b-} plain");
    EXPECT_EQ(describe(more), "[b]first second| plain|");
}

TEST(SummaryText, DriveListsFromLetterMasks)
{
    EXPECT_EQ(driveListText(0), u"");
    EXPECT_EQ(driveListText(1u << 2), u"C");
    EXPECT_EQ(driveListText((1u << 2) | (1u << 3) | (1u << 25)), u"C, D, Z");
    EXPECT_EQ(driveListText(0xFC000000u), u"") << "no letters past Z";
}

} // namespace
} // namespace zxp::sde
