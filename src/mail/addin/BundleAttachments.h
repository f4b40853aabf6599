#pragma once
// Bundle attachments of mail items: at sending, with "Mobile device compatibility" on, the encrypted
// attachments of a message go into one "Encrypted Message.Zentrox" with the message's details; at
// reading (and when an unsent message is opened) a bundle becomes separate attachments again. The
// attachments a received item had before its bundle was expanded can be kept in a folder and put
// back, so a decrypted message is restored as it was received.
#include "mail/host/om/ObjectModel.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zxp::mail::addin {

// The first attachment whose file name ends in `suffix` (case ignored) and is longer than it; its
// number (from 1) in `index`.
bool FindAttachmentBySuffix(om::_MailItem* item, std::string_view suffix, std::int32_t* index = nullptr);

// The item has no bundle yet and carries an armoured body or an encrypted attachment.
bool CarriesEncryptedContent(om::_MailItem* item);

// The details text of the bundle's first entry: lines "Label:value" ending CR LF, blind copies left
// out. `uid` is the "MessageUID" value.
std::string MessageDetailsText(om::_MailItem* item, const std::string& uid);

// Builds and attaches the bundle (see the file comment). With `justEncrypted` it runs unless the
// item has a bundle already; otherwise only when CarriesEncryptedContent. An attachment leaves the
// item only once it is in the bundle; the bundle is attached only when it was written whole.
HRESULT BuildBundleAttachment(om::_MailItem* item, bool justEncrypted, bool plainDelete);

// Every bundle attachment of the item becomes the attachments it holds, added after the existing
// ones; a bundle that cannot be read to its end adds nothing and stays.
HRESULT ExpandBundleAttachments(om::_MailItem* item, bool plainDelete);

// Saves every attachment into a new folder, each in its own numbered sub-folder under its safe name.
// True (and the folder) only when the item has a bundle attachment and every attachment was saved;
// otherwise nothing is kept.
bool SaveAttachmentsToFolder(om::_MailItem* item, std::filesystem::path& folder);

// Puts the attachments saved by SaveAttachmentsToFolder back in their order in place of the item's
// current ones, and removes the folder. True when every file was attached again.
bool ReplaceAttachmentsFromFolder(om::_MailItem* item, const std::filesystem::path& folder, bool plainDelete);

} // namespace zxp::mail::addin
