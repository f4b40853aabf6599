/*
 * Finds the editor that holds a message body and moves text in and out of it. FindEditorWindow
 * classifies the window's editors by class name and records the choice in an EditorWindowInfo,
 * whose flags tell whether the body is plain text. The two Encode functions share one path, from
 * UTF-8 text through EncodeBlock to UTF-16, and differ only in the destination: an editor control
 * or the mail item's Body.
 */
#include "mail/exchange/core/MessageEditors.h"

#include "base/codes/ExchangeCodes.h"
#include "mail/exchange/core/ArmourCodec.h"
#include "mail/exchange/core/ExchServices.h"
#include "mail/exchange/core/ExchState.h"
#include "mail/exchange/core/ExchText.h"

namespace zxp::exch {

namespace code = codes::exchange;

mail::MessageEditor* FindEditorWindow(mail::EditorHost& parent, EditorWindowInfo& info)
{
    info = EditorWindowInfo();
    for (mail::MessageEditor* editor : parent.editors()) {
        const std::u16string cls = editor->className();
        if (cls == u"RICHEDIT" || cls == u"RichEdit20A" || cls == u"RichEdit20W") {
            // Starting from 0, a strictly greater bottom wins: with bottoms 40, 70 and 300 the
            // third editor is taken, and on a tie the first one stays. The HTML and Word flags are
            // not cleared here, so formatted() stays true once either was seen.
            if (editor->bottom() > info.lowestBottom) {
                info.lowestBottom = editor->bottom();
                info.window = editor;
                info.isRichEdit = 1;
            }
        } else if (cls == u"Internet Explorer_Server") {
            info.isHtml = 1;
            info.window = editor;
            info.isRichEdit = 0;
        } else if (cls == u"_WwG" || cls == u"_WwW") {
            info.isWord = 1;
            info.isRichEdit = 0;
            info.window = editor;
        }
    }
    if (info.window != nullptr && info.isRichEdit != 0) {
        const std::uint32_t style = info.window->style();
        // Both styles are required. Without them only the flag is cleared: the window is still
        // returned, but formatted() now reports true.
        if ((style & mail::ES_SAVESEL) == 0 || (style & mail::ES_NOHIDESEL) == 0)
            info.isRichEdit = 0;
    }
    return info.window;
}

std::optional<std::u16string> StreamOutEditor(mail::MessageEditor* editor, bool asRtf, bool selectionOnly)
{
    if (editor == nullptr || asRtf)
        return std::nullopt;
    return editor->text(selectionOnly);
}

bool StreamInEditor(mail::MessageEditor* editor, std::u16string_view text, bool asRtf, bool selectionOnly,
                    bool markModified)
{
    // True means failure here, so a missing editor and a request for RTF both count as errors.
    if (editor == nullptr || asRtf)
        return true;
    const bool wasModified = editor->modified();
    const bool failed = !editor->setText(std::u16string(text), selectionOnly);
    // Undoes whatever setText did to the flag. With markModified a clear flag then ends up set;
    // without it, the flag ends as it began.
    editor->setModified(wasModified);
    if (markModified && !wasModified)
        editor->setModified(true);
    return failed;
}

std::uint32_t EncodeIntoEditor(mail::MessageEditor* editor, std::string_view text, bool forceViewer,
                               const KeyUseRecord* use, std::uint32_t flags)
{
    std::string armoured;
    if (const std::uint32_t s = EncodeBlock(text, forceViewer, use, flags, armoured); s != code::Ok)
        return s;
    std::u16string wide;
    if (const std::uint32_t s = Utf8ToWide(armoured, wide); s != code::Ok)
        return s;
    // Checked after encoding, so an encoding error takes precedence over NoMessage.
    if (editor == nullptr)
        return code::NoMessage;
    return StreamInEditor(editor, wide, false, false, true) ? code::StreamFailed : code::Ok;
}

std::uint32_t EncodeIntoItem(mail::om::ComPtr<mail::om::_MailItem> item, std::string_view text, bool forceViewer,
                             const KeyUseRecord* use, std::uint32_t flags)
{
    if (!item)
        return static_cast<std::uint32_t>(mail::hr(0x80004003)); // E_POINTER
    std::string armoured;
    if (const std::uint32_t s = EncodeBlock(text, forceViewer, use, flags, armoured); s != code::Ok)
        return s;
    std::u16string wide;
    if (const std::uint32_t s = Utf8ToWide(armoured, wide); s != code::Ok)
        return s;
    const mail::HRESULT h = item->put_Body(wide);
    // A failed put_Body passes its HRESULT through, so callers can receive values outside the
    // exchange codes.
    return mail::succeeded(h) ? code::Ok : static_cast<std::uint32_t>(h);
}

SaveChoice ChooseSaveFileName(const std::filesystem::path& source, std::u16string_view title,
                              std::u16string_view filter, bool useSourceFolder)
{
    const std::filesystem::path proposal = useSourceFolder ? source : std::filesystem::path(source.filename());
    const std::string extension = source.extension().string();
    // The dialog gets the extension without its dot, ".txt" becoming "txt"; the empty case is
    // split off because substr(1) throws on an empty string.
    const std::optional<std::filesystem::path> chosen = services().chooseSaveFile(
        state().owner, title, filter, proposal, extension.empty() ? std::string() : extension.substr(1));
    if (!chosen)
        return {false, proposal};
    return {true, *chosen};
}

} // namespace zxp::exch
