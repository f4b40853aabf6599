/*
 * Stands in for real font metrics, so that layout tests can work out their expected pixels by
 * hand. It first builds the string as drawn, resolving & prefixes and, for one line, line breaks.
 * It then splits that string at line breaks and either measures each paragraph whole or fills
 * lines word by word. The result is the widest line and the line count times the line height.
 */
#pragma once
// A measurer with fixed advances: every character 6 pixels wide in the normal font and 9 in the large
// one, lines 13 and 19 pixels high. Words wrap at blanks; a word wider than the width stays whole.
#include "common/taskdialog/TaskDialogLayout.h"

#include <algorithm>

namespace zxp::taskdialog::testing {

class FakeMeasurer : public TextMeasurer
{
public:
    TextExtent measure(std::u16string_view text, MeasureFont font, MeasureFormat format, int width) override
    {
        if (text.empty())
            return {};
        const int advance = font == MeasureFont::Large ? 9 : 6;
        const int line = font == MeasureFont::Large ? 19 : 13;
        std::u16string s;
        const bool prefix = format != MeasureFormat::Wrapped;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // The & is dropped and the next character kept: &Yes measures 3 characters, && counts
            // as one, and an & at the very end stays.
            if (prefix && text[i] == u'&' && i + 1 < text.size()) {
                s += text[++i];
                continue;
            }
            s += (format == MeasureFormat::OneLine && text[i] == u'\n') ? u' ' : text[i];
        }
        const bool wrap = format == MeasureFormat::Wrapped || format == MeasureFormat::WrappedPrefix;
        int widest = 0, lines = 0;
        std::size_t start = 0;
        // The <= lets an empty last paragraph count, so text ending in a line break is one line
        // higher.
        while (start <= s.size()) {
            auto end = s.find(u'\n', start);
            if (end == std::u16string::npos)
                end = s.size();
            const std::u16string_view para(s.data() + start, end - start);
            if (!wrap) {
                widest = std::max(widest, static_cast<int>(para.size()) * advance);
                ++lines;
            } else {
                int current = -1; // characters on the line, -1 before its first word
                std::size_t w = 0;
                while (w <= para.size()) {
                    auto blank = para.find(u' ', w);
                    if (blank == std::u16string_view::npos)
                        blank = para.size();
                    const int word = static_cast<int>(blank - w);
                    // The + 1 is the blank before the word: 24 characters and a 4-letter word need
                    // 29 * 6 = 174 pixels.
                    if (current >= 0 && (current + 1 + word) * advance > width) {
                        widest = std::max(widest, current * advance);
                        ++lines;
                        current = -1;
                    }
                    current = current < 0 ? word : current + 1 + word;
                    w = blank + 1;
                }
                widest = std::max(widest, current * advance);
                ++lines;
            }
            start = end + 1;
        }
        return {widest, lines * line};
    }
};

} // namespace zxp::taskdialog::testing
