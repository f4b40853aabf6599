/*
 * Keeps an editor's text, selection and modified flag in memory, so that text can be selected,
 * read and replaced without a window. The selection is a range of character positions.
 */
#include "mail/host/MessageEditor.h"

#include <algorithm>

namespace zxp::mail {

TextMessageEditor::TextMessageEditor(std::u16string className, std::uint32_t style, std::int32_t bottom,
                                     std::u16string text)
    : m_class(std::move(className)), m_style(style), m_bottom(bottom), m_text(std::move(text))
{}

void TextMessageEditor::select(std::size_t start, std::size_t end)
{
    m_selStart = std::min(start, m_text.size());
    // An end before the start gives an empty selection: on ten characters, select(7, 3) becomes 7
    // to 7.
    m_selEnd = std::clamp(end, m_selStart, m_text.size());
}

std::u16string TextMessageEditor::text(bool selectionOnly) const
{
    return selectionOnly ? m_text.substr(m_selStart, m_selEnd - m_selStart) : m_text;
}

bool TextMessageEditor::setText(const std::u16string& text, bool selectionOnly)
{
    if (selectionOnly) {
        m_text.replace(m_selStart, m_selEnd - m_selStart, text);
        m_selEnd = m_selStart + text.size();
    } else {
        m_text = text;
        m_selStart = m_selEnd = 0;
    }
    m_modified = true;
    return true;
}

} // namespace zxp::mail
