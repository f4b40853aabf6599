#pragma once
// The body editors of the mail windows as the integrations find and use them. A window lists its
// editors; each is named with the class the integrations look for: the plain editor is
// "RichEdit20W" with the styles 0x8000 (keep the selection) and 0x100 (show it unfocused), the HTML
// editor "Internet Explorer_Server". Text goes out and in as UTF-16 (CR LF line ends); the modified
// flag is the editor's own. The mail window's Qt editors implement this; `TextMessageEditor` is the
// headless one the command line and the tests use.
#include <cstdint>
#include <string>
#include <vector>

namespace zxp::mail {

inline constexpr std::u16string_view kRichEditClass = u"RichEdit20W";
inline constexpr std::u16string_view kHtmlEditorClass = u"Internet Explorer_Server";
inline constexpr std::uint32_t ES_SAVESEL = 0x8000;
inline constexpr std::uint32_t ES_NOHIDESEL = 0x100;

class MessageEditor
{
public:
    virtual ~MessageEditor() = default;

    virtual std::u16string className() const = 0;
    virtual std::uint32_t style() const = 0;
    // The bottom edge of the editor on the screen (of several rich edits the lowest holds the body).
    virtual std::int32_t bottom() const = 0;
    // The whole text, or only the selection.
    virtual std::u16string text(bool selectionOnly) const = 0;
    // Replaces the whole text, or only the selection; false when the editor refused it.
    virtual bool setText(const std::u16string& text, bool selectionOnly) = 0;
    virtual bool modified() const = 0;
    virtual void setModified(bool modified) = 0;
};

// The editors of one compose or read window, in the order a window enumerates its children.
class EditorHost
{
public:
    virtual ~EditorHost() = default;
    virtual std::vector<MessageEditor*> editors() = 0;
};

// A message editor over a string, with a selection given as a range.
class TextMessageEditor final : public MessageEditor
{
public:
    TextMessageEditor(std::u16string className, std::uint32_t style, std::int32_t bottom, std::u16string text = {});

    std::u16string className() const override { return m_class; }
    std::uint32_t style() const override { return m_style; }
    std::int32_t bottom() const override { return m_bottom; }
    std::u16string text(bool selectionOnly) const override;
    bool setText(const std::u16string& text, bool selectionOnly) override;
    bool modified() const override { return m_modified; }
    void setModified(bool modified) override { m_modified = modified; }
    void select(std::size_t start, std::size_t end);

private:
    std::u16string m_class;
    std::uint32_t m_style;
    std::int32_t m_bottom;
    std::u16string m_text;
    std::size_t m_selStart = 0, m_selEnd = 0;
    bool m_modified = false;
};

} // namespace zxp::mail
