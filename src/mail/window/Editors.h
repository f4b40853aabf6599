#pragma once
// The mail windows' body editors as the integrations find them (MessageEditor.h): the plain editor
// is a QPlainTextEdit registered as "RichEdit20W" with the body styles, the HTML editor a QTextEdit
// (or the read window's QTextBrowser) registered as "Internet Explorer_Server". Text goes out and in
// with CR LF line ends (the HTML editor gives the text the user sees; the markup stays the
// message's); the modified flag is the document's own.
#include "mail/host/MessageEditor.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QTextEdit>

namespace zxp::mail::window {

// CR LF line ends out, LF in (what Qt's documents hold).
std::u16string toCrLf(const QString& text);
QString fromCrLf(std::u16string_view text);

template <typename Edit> class BodyEditor final : public MessageEditor
{
public:
    BodyEditor(Edit* edit, std::u16string_view className, std::uint32_t style)
        : m_edit(edit), m_class(className), m_style(style)
    {}
    std::u16string className() const override { return m_class; }
    std::uint32_t style() const override { return m_style; }
    // Each call reads the guarded pointer once: the editor can go between a check and a second read.
    std::int32_t bottom() const override
    {
        Edit* const edit = m_edit.data();
        return edit != nullptr ? edit->mapToGlobal(QPoint(0, edit->height())).y() : 0;
    }
    std::u16string text(bool selectionOnly) const override
    {
        Edit* const edit = m_edit.data();
        if (edit == nullptr)
            return {};
        return toCrLf(selectionOnly ? edit->textCursor().selectedText() : edit->toPlainText());
    }
    bool setText(const std::u16string& text, bool selectionOnly) override
    {
        Edit* const edit = m_edit.data();
        if (edit == nullptr)
            return false;
        // Text set from outside keeps the flag the editor had: callers set it themselves.
        const bool was = edit->document()->isModified();
        if (selectionOnly)
            edit->textCursor().insertText(fromCrLf(text));
        else
            edit->setPlainText(fromCrLf(text));
        setModified(was);
        return true;
    }
    bool modified() const override
    {
        Edit* const edit = m_edit.data();
        return edit != nullptr && edit->document()->isModified();
    }
    void setModified(bool modified) override
    {
        if (Edit* const edit = m_edit.data())
            edit->document()->setModified(modified);
    }

private:
    QPointer<Edit> m_edit;
    std::u16string m_class;
    std::uint32_t m_style;
};

inline std::unique_ptr<MessageEditor> plainBodyEditor(QPlainTextEdit* edit)
{
    return std::make_unique<BodyEditor<QPlainTextEdit>>(edit, kRichEditClass, ES_SAVESEL | ES_NOHIDESEL);
}

inline std::unique_ptr<MessageEditor> htmlBodyEditor(QTextEdit* edit)
{
    return std::make_unique<BodyEditor<QTextEdit>>(edit, kHtmlEditorClass, 0);
}

} // namespace zxp::mail::window
