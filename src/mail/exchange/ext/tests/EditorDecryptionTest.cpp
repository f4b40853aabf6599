// Decrypting a window's text: a read window's editor or item, a compose window's quoted text for a
// reply (its key kept), text the sender wants read in the viewer, and a body that cannot be read.
#include "ExtensionFixture.h"

#include "mail/exchange/core/ExchState.h"
#include "mail/exchange/ext/MessageDecryption.h"

using namespace zxp::exch;
using namespace zxp::exch::testing;
namespace mail = zxp::mail;
namespace code = zxp::codes::exchange;

namespace {

using EditorDecryptionTest = ExtensionTest;

constexpr std::uint32_t kBodyStyles = mail::ES_SAVESEL | mail::ES_NOHIDESEL;

std::u16string wide(const std::string& s)
{
    return zxp::platform::toUtf16Lossy(s);
}

TEST_F(EditorDecryptionTest, AReadWindowsTextIsDecryptedInPlaceOrInTheViewer)
{
    EditorWindowInfo richEdit;
    richEdit.isRichEdit = 1;
    mail::TextMessageEditor editor(u"RichEdit20W", kBodyStyles, 100, wide(libEncrypt("plain words", nullptr, 0)));
    ASSERT_EQ(DecryptEditorText(nullptr, &editor, richEdit, nullptr, true), code::Ok);
    EXPECT_EQ(editor.text(false), u"plain words");
    EXPECT_TRUE(editor.modified());

    // The sender asked for the viewer: the text is shown there, the editor keeps the block.
    const std::u16string forced = wide(libEncrypt("viewer only", nullptr, ZXPMAF_MSG_FORCE_VIEWER));
    mail::TextMessageEditor viewerEditor(u"RichEdit20W", kBodyStyles, 100, forced);
    EXPECT_EQ(DecryptEditorText(nullptr, &viewerEditor, richEdit, nullptr, false), code::ViewerRequired);
    ASSERT_EQ(scripted.viewed.size(), 1u);
    EXPECT_EQ(scripted.viewed[0], u"viewer only");
    EXPECT_EQ(viewerEditor.text(false), forced);

    // The HTML editor's text comes and goes through the item.
    ComPtr<mapi::MapiMessage> m = parse("From: a@example.org\r\nTo: b@example.org\r\nSubject: x\r\n\r\n" +
                                        libEncrypt("through the item", nullptr, 0) + "\r\n");
    EditorWindowInfo html;
    html.isHtml = 1;
    ASSERT_EQ(DecryptEditorText(nullptr, nullptr, html, m->item(), false), code::Ok);
    EXPECT_NE(m->item()->Body().find(u"through the item"), std::u16string::npos);
    EXPECT_EQ(DecryptEditorText(nullptr, nullptr, html, nullptr, false), code::EditorTextUnreadable);
}

TEST_F(EditorDecryptionTest, AReplyTakesTheKeyAndAnUnreadableBodyIsNoSuccess)
{
    EditorWindowInfo richEdit;
    richEdit.isRichEdit = 1;
    const std::u16string forced = wide(libEncrypt("viewer only", nullptr, ZXPMAF_MSG_FORCE_VIEWER));
    mail::TextMessageEditor editor(u"RichEdit20W", kBodyStyles, 100, forced);
    MessageKeyRef key;
    EXPECT_EQ(DecryptEditorTextForReply(nullptr, &editor, false, richEdit, nullptr, &key), code::ViewerRequired);
    EXPECT_EQ(key.keyId(), s_keys[0].keyId); // taken before the viewer check
    EXPECT_EQ(editor.text(false), forced);

    mail::TextMessageEditor quoted(u"RichEdit20W", kBodyStyles, 100, wide(libEncrypt("answer me", nullptr, 0)));
    ASSERT_EQ(DecryptEditorTextForReply(nullptr, &quoted, false, richEdit, nullptr, nullptr), code::Ok);
    EXPECT_EQ(quoted.text(false), u"answer me");
    EXPECT_FALSE(quoted.modified());

    // Word's body cannot be had: said once, and a quiet failure rather than success.
    EditorWindowInfo word;
    word.isWord = 1;
    const std::uint32_t status = DecryptEditorTextForReply(nullptr, nullptr, false, word, nullptr, &key);
    EXPECT_EQ(status, code::BodyNotAccessible);
    EXPECT_TRUE(IsQuietStatus(status));
    ASSERT_EQ(scripted.notices.size(), 1u);
    EXPECT_EQ(scripted.notices[0], u"Unable to access the message body.");
}

} // namespace
