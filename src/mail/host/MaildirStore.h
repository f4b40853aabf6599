#pragma once
// The user's Maildir as the mail host's one message store. Inbox is the Maildir's root; other folders
// are Maildir++ folders ".Drafts", ".Sent", ".Trash", ".Work.Projects". Other mail programs share the
// folders, so every change is a whole new file renamed into place, a save refuses a file that changed
// since it was read, and a message is found again by its unique name after another program renamed it
// to change its flags. Symbolic links are never followed where the store writes or deletes: a
// symlinked message can be read but not changed.
#include "mail/host/MapiCodes.h"
#include "platform/file/AtomicFile.h"
#include "platform/sys/UniqueFd.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zxp::mail {

inline constexpr std::string_view kInbox = "Inbox";

struct MessageRef
{
    std::string folder;   // "Inbox", "Drafts", …
    std::string unique;   // the name before ":2,"
    std::string fileName; // the name found last
    bool inNew = false;   // in new/ (not yet seen by any client)
    std::string flags;    // Maildir flag letters

    std::vector<std::uint8_t> entryId() const;
};

struct LoadedFile
{
    std::vector<std::uint8_t> bytes;
    FileIdentity identity;
    bool readOnly = false; // a symbolic link
};

class MaildirStore
{
public:
    explicit MaildirStore(std::filesystem::path root);

    const std::filesystem::path& root() const { return m_root; }
    // The folder's path; nullopt for a name no folder may have.
    std::optional<std::filesystem::path> folderPath(std::string_view folder) const;
    // Makes the folder with cur/, new/ and tmp/ (0700) when missing.
    HRESULT ensureFolder(std::string_view folder) const;
    // "Inbox" and every Maildir++ folder under the root, Inbox first, the rest by name.
    std::vector<std::string> folders() const;

    // The messages of cur/ and new/ (names that are no message are passed over), by file name.
    HRESULT list(std::string_view folder, std::vector<MessageRef>& out) const;
    // The message's current file; MAPI_E_NOT_FOUND when it has gone.
    HRESULT find(std::string_view folder, std::string_view unique, MessageRef& out) const;
    HRESULT findByEntryId(const std::vector<std::uint8_t>& entryId, MessageRef& out) const;
    std::optional<std::filesystem::path> pathOf(const MessageRef& ref) const;

    // Reads the message file (at most kMaxMessageBytes: MAPI_E_TOO_BIG). `ref` follows a rename.
    HRESULT load(MessageRef& ref, LoadedFile& out) const;
    // Reads only the message's header block, through the blank line that ends it (the whole file when
    // it has no body), for listings that show no body: a long message costs no more than a short one.
    // `ref` follows a rename; a header larger than kMaxMessageBytes gives MAPI_E_TOO_BIG.
    HRESULT loadHeader(MessageRef& ref, std::vector<std::uint8_t>& out) const;
    // Writes new contents over the message: the file is found again by its unique name, must still be
    // the one `expected` describes (else MAPI_E_OBJECT_CHANGED and nothing is written), and is replaced
    // by a file written in tmp/, synced and renamed into cur/. `identity` is the new file's.
    HRESULT save(MessageRef& ref, std::span<const std::uint8_t> bytes, const FileIdentity& expected,
                 FileIdentity* identity = nullptr, const CommitHook& hook = {}) const;
    // A new message in the folder (cur/, with these flags); `ref` names it.
    HRESULT create(std::string_view folder, std::span<const std::uint8_t> bytes, std::string_view flags,
                   MessageRef& ref, const CommitHook& hook = {}) const;
    // Renames within the folder to give the message these flags.
    HRESULT setFlags(MessageRef& ref, std::string_view flags) const;
    // Moves the message to another folder, keeping its unique name (and so its place in an entry id's
    // unique part); MAPI_E_COLLISION when the target already holds that name.
    HRESULT move(MessageRef& ref, std::string_view targetFolder) const;
    // Unlinks the file, leaving nothing of it in the store.
    HRESULT hardDelete(MessageRef& ref) const;

private:
    std::filesystem::path m_root;
};

// Reads the header blocks of one folder's messages for one listing: the folder's cur/ and new/ are
// opened once and each message by its name within them, so a message costs no walk of the store's
// path. A message that has been renamed since, or is of another folder, is read as
// MaildirStore::loadHeader reads it; the results are the same.
class HeaderReader
{
public:
    HeaderReader(const MaildirStore& store, std::string_view folder);
    // Safe to call from several threads at once for different refs.
    HRESULT load(MessageRef& ref, std::vector<std::uint8_t>& out) const;

private:
    const MaildirStore& m_store;
    std::string m_folder;
    platform::UniqueFd m_dirs[2]; // cur/, new/
};

} // namespace zxp::mail
