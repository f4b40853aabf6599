#pragma once
// Which editor of a compose or read window holds the message body, and its text streamed out and
// in. Of several plain editors (the address and subject lines are rich edits too) the lowest on the
// screen holds the body; only a rich edit with the body styles holds plain text that can be
// encrypted without losing formatting.
#include "mail/exchange/core/ExchRecords.h"
#include "mail/host/MessageEditor.h"
#include "mail/host/om/ObjectModel.h"
#include "ui/WindowHandle.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zxp::exch {

struct EditorWindowInfo
{
    mail::MessageEditor* window = nullptr;
    std::int32_t lowestBottom = 0;
    std::uint32_t isHtml = 0;
    std::uint32_t isWord = 0;
    std::uint32_t isRichEdit = 0;

    // A body that is not plain rich edit text.
    bool formatted() const { return isHtml != 0 || isWord != 0 || isRichEdit == 0; }
};

// FindEditorWindow: the body editor among the window's editors (none found: null, all flags 0).
mail::MessageEditor* FindEditorWindow(mail::EditorHost& parent, EditorWindowInfo& info);

// StreamOutEditor: the editor's text (or its selection); none when it cannot be had (RTF is not
// offered by these editors).
std::optional<std::u16string> StreamOutEditor(mail::MessageEditor* editor, bool asRtf, bool selectionOnly);
// StreamInEditor: the text (or selection) replaced, the modified flag kept, then set when
// markModified and it was clear. True when the editor reported an error.
bool StreamInEditor(mail::MessageEditor* editor, std::u16string_view text, bool asRtf, bool selectionOnly,
                    bool markModified);

// EncodeIntoEditor: the UTF-8 text encoded (EncodeBlock) and put into the compose window's body
// editor as its whole text, marked modified.
std::uint32_t EncodeIntoEditor(mail::MessageEditor* editor, std::string_view text, bool forceViewer,
                               const KeyUseRecord* use, std::uint32_t flags);
// The same through the object model: the armoured text becomes the mail item's Body; the item is
// released. A missing item is E_POINTER.
std::uint32_t EncodeIntoItem(mail::om::ComPtr<mail::om::_MailItem> item, std::string_view text, bool forceViewer,
                             const KeyUseRecord* use, std::uint32_t flags);

// ChooseSaveFileName: the save dialog proposing the source's file name (and, when asked, its
// folder); the chosen path, or the proposal after Cancel with chosen false.
struct SaveChoice
{
    bool chosen = false;
    std::filesystem::path path;
};
SaveChoice ChooseSaveFileName(const std::filesystem::path& source, std::u16string_view title,
                              std::u16string_view filter, bool useSourceFolder);

} // namespace zxp::exch
