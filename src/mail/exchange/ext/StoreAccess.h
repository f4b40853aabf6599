#pragma once
// The extension's ways into the host's store and object model: the Drafts folder and its drafts,
// attachments added from memory, the draft-state properties, the current window's item, showing a
// message and printing a decrypted copy of one.
#include "mail/host/exchext/ExchangeExtension.h"
#include "mail/host/mapi/MapiMessage.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class QPrinter;

namespace zxp::exch {

using mail::mapi::MapiMessage;
using mail::mapi::MapiSession;

// FindDraftsFolderId: the Drafts folder's entry id; false when the store has none.
bool FindDraftsFolderId(MapiSession* session, std::vector<std::uint8_t>& folderId);
// FindOrDeleteDraft: whether the Drafts folder holds the message (1 or 0), or with `remove` its
// deletion (0, DraftNotFound, Failed). The entry id is hexadecimal text.
std::uint32_t FindOrDeleteDraft(MapiSession* session, bool remove, std::string_view entryIdHex);
// AttachBlob: a new attachment by value with the bytes; its number.
bool AttachBlob(MapiMessage* message, std::uint32_t& number, const std::string& fileName,
                std::span<const std::uint8_t> data);
// SetStoredParamsFlag: the extension's named 32-bit property on the message.
bool SetStoredParamsFlag(MapiMessage* message, std::string_view name, std::int32_t value);

// IsOutlookHost: the callback's host offers its object model.
bool IsOutlookHost(mail::exchext::IExchExtCallback* callback);
// GetCurrentItem: the item of the callback's window through the host's object model; none outside
// compose and read windows or when the host does not offer it.
mail::om::ComPtr<mail::om::_MailItem> GetCurrentItem(mail::exchext::IExchExtCallback* callback);
// DisplayItemById: opens the message in a window of the host.
bool DisplayItemById(MapiSession* session, std::string_view entryIdHex);
// PrintDecryptedCopy: the message's headers and the plain text printed on `printer` (the default
// printer when none is given). The copy lives only in memory: nothing decrypted is stored.
bool PrintDecryptedCopy(MapiSession* session, std::string_view entryIdHex, std::u16string_view text,
                        QPrinter* printer = nullptr);

} // namespace zxp::exch
