#pragma once
// Maildir file names and the entry identifiers built from them. A message file is "<unique>:2,<flags>";
// other clients rename it to change its flags, so only the unique part names a message for good.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::mail {

struct MaildirName
{
    std::string unique;
    std::string flags;    // the letters after ":2,", sorted; empty when the name has no info part
    bool hasInfo = false; // ":2," present (a message in cur/)
};

// Splits a file name of cur/ or new/. nullopt for names no message may have: empty, ".", "..", a leading
// dot (temporary files of some clients), '/', control characters, an info part other than "2,".
std::optional<MaildirName> parseMaildirName(std::string_view fileName);
// "<unique>:2,<flags>" with the flag letters sorted and each once (as the Maildir convention wants).
std::string composeMaildirName(std::string_view unique, std::string_view flags);
std::string normaliseFlags(std::string_view flags);
bool hasFlag(std::string_view flags, char flag);

// A fresh unique name: "<seconds>.M<microseconds>P<pid>Q<counter>R<random>.<host>", the host name with
// '/' and ':' escaped as the convention asks.
std::string newUniqueName();

// PR_MESSAGE_FLAGS of a message: S gives read (0x01); a message in Drafts or flagged D is unsent (0x08);
// attachments give 0x10.
std::uint32_t messageFlags(std::string_view maildirFlags, bool inDrafts, bool hasAttachments);

// An entry identifier is the bytes of "<folder>/<unique>"; its text form is two upper-case hex digits
// a byte. The folder is "Inbox" for the Maildir's root, else the Maildir++ name without its dot.
std::vector<std::uint8_t> entryIdBytes(std::string_view folder, std::string_view unique);
std::string entryIdHex(std::string_view folder, std::string_view unique);
std::string hexFromBin(const std::vector<std::uint8_t>& bytes);
std::optional<std::vector<std::uint8_t>> binFromHex(std::string_view hex);
struct EntryIdParts
{
    std::string folder;
    std::string unique;
};
// nullopt for anything that is not "<folder>/<unique>" with a valid folder and unique name.
std::optional<EntryIdParts> parseEntryId(const std::vector<std::uint8_t>& bytes);

// Whether a Maildir++ folder name may be used ("Drafts", "Work.Projects"): no '/', no empty
// components, no leading dot, no control characters.
bool isValidFolderName(std::string_view name);

} // namespace zxp::mail
