// The body editor of a window as the extension finds it, and its text streamed out and in.
#include "mail/exchange/core/MessageEditors.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace zxp::exch;
using zxp::mail::TextMessageEditor;

namespace {

// Builds windows out of in-memory editors and checks which one FindEditorWindow takes for the
// message body and which kind it records. A window hands its editors out in the order they were
// added, so that order is part of each case. The streaming test needs no window; its steps build
// on each other, as the selection made for the partial read is what the next write replaces.
constexpr std::uint32_t kBodyStyles = zxp::mail::ES_SAVESEL | zxp::mail::ES_NOHIDESEL;

class Window : public zxp::mail::EditorHost
{
public:
    // The reference stays valid when more editors are added, because the vector holds pointers and
    // the editors themselves do not move.
    TextMessageEditor& add(std::u16string cls, std::uint32_t style, std::int32_t bottom)
    {
        m_editors.push_back(std::make_unique<TextMessageEditor>(std::move(cls), style, bottom, u"text"));
        return *m_editors.back();
    }
    std::vector<zxp::mail::MessageEditor*> editors() override
    {
        std::vector<zxp::mail::MessageEditor*> out;
        for (auto& e : m_editors)
            out.push_back(e.get());
        return out;
    }

private:
    std::vector<std::unique_ptr<TextMessageEditor>> m_editors;
};

TEST(MessageEditors, TheBodyEditorIsFound)
{
    {
        Window w; // To line and body: the lower one holds the body
        // The body is neither first nor last, so only its bottom edge, 600 against 120 and 90, can
        // pick it.
        w.add(u"RichEdit20W", kBodyStyles, 120);
        auto& body = w.add(u"RichEdit20W", kBodyStyles, 600);
        w.add(u"RICHEDIT", kBodyStyles, 90);
        EditorWindowInfo info;
        EXPECT_EQ(FindEditorWindow(w, info), &body);
        EXPECT_EQ(info.isRichEdit, 1u);
        EXPECT_EQ(info.lowestBottom, 600);
        EXPECT_FALSE(info.formatted());
    }
    {
        Window w; // an HTML body wins over a rich edit seen before it
        w.add(u"RichEdit20A", kBodyStyles, 120);
        auto& html = w.add(u"Internet Explorer_Server", 0, 600);
        EditorWindowInfo info;
        EXPECT_EQ(FindEditorWindow(w, info), &html);
        EXPECT_EQ(info.isHtml, 1u);
        // Finding the HTML body clears the rich edit mark set earlier, so one kind remains.
        EXPECT_EQ(info.isRichEdit, 0u);
        EXPECT_TRUE(info.formatted());
    }
    {
        Window w; // Word's editor classes
        w.add(u"RichEdit20W", kBodyStyles, 120);
        // Word's class is recognised without the two body styles.
        auto& word = w.add(u"_WwG", 0, 700);
        EditorWindowInfo info;
        EXPECT_EQ(FindEditorWindow(w, info), &word);
        EXPECT_EQ(info.isWord, 1u);
        EXPECT_EQ(info.isRichEdit, 0u);
    }
    {
        Window w; // without "show the selection unfocused" the body is not plain rich text
        auto& body = w.add(u"RichEdit20W", zxp::mail::ES_SAVESEL, 600);
        w.add(u"Static", 0, 900);
        EditorWindowInfo info;
        // The editor is still returned; only its kind stays unset. The Static control reaches
        // lower, 900 against 600, but its class rules it out.
        EXPECT_EQ(FindEditorWindow(w, info), &body);
        EXPECT_EQ(info.isRichEdit, 0u);
    }
    {
        Window w;
        w.add(u"Button", 0, 900);
        EditorWindowInfo info;
        EXPECT_EQ(FindEditorWindow(w, info), nullptr);
        EXPECT_EQ(info.isHtml + info.isWord + info.isRichEdit, 0u);
    }
}

TEST(MessageEditors, StreamingKeepsOrSetsTheModifiedFlag)
{
    TextMessageEditor editor(u"RichEdit20W", kBodyStyles, 100, u"hello world");
    EXPECT_EQ(StreamOutEditor(&editor, false, false), u"hello world");
    // The end position is exclusive: 6 to 11 covers the five letters of "world".
    editor.select(6, 11);
    EXPECT_EQ(StreamOutEditor(&editor, false, true), u"world");
    // This editor holds plain text only, so asking for formatted text gives no value.
    EXPECT_EQ(StreamOutEditor(&editor, true, false), std::nullopt);

    // False means success here, as the last line shows with formatted text, which this editor
    // refuses. Only the selection is replaced, and the modified flag stays clear because the last
    // argument is false.
    EXPECT_FALSE(StreamInEditor(&editor, u"there", false, true, false));
    EXPECT_EQ(editor.text(false), u"hello there");
    EXPECT_FALSE(editor.modified());
    // Without the selection argument the whole text is replaced, and the last argument now sets
    // the modified flag.
    EXPECT_FALSE(StreamInEditor(&editor, u"all new", false, false, true));
    EXPECT_EQ(editor.text(false), u"all new");
    EXPECT_TRUE(editor.modified());
    EXPECT_TRUE(StreamInEditor(&editor, u"{\\rtf1}", true, false, true));
}

} // namespace
