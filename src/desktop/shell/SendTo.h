#pragma once
// The send-to and archiver entries on every file and folder: add the selection to a new archive, to
// the archive named after the first item or to another archive of its folder, extract archives,
// and "Encrypt and Send" (the selection mailed as one encrypted archive or as encrypted files).
//
// A file manager's menu is fixed, so the menu a context menu would build is computed here as data
// (which entry sits at which command offset, greyed or not) and each host verb checks that its entry
// would have been offered before it runs.
#include "desktop/shell/ShellHelpers.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zxp::shell {

// Policy bits: no archives from the shell, no single-file encryption from the shell.
inline constexpr std::uint32_t kPolicyNoShellArchives = 0x8;

// Send modes: ask, mail one archive, mail encrypted files.
namespace sendmode {
enum : std::uint32_t
{
    Ask = 0,
    Archive = 1,
    Files = 2,
};
}

struct SendToItem
{
    fs::path path;
    bool folder = false;
    bool encrypted = false; // a valid encrypted file
    bool archive = false;   // ".zpk" with the archive signature
};

// What the menu is decided from: the token, the policy, the archive application and the settings.
struct SendToFacts
{
    bool tokenAnswered = false; // the front end told the logged-in token
    std::uint32_t serial = 0;
    bool loggedIn = false;
    std::optional<std::uint32_t> policy; // nullopt: the policy could not be read
    bool archiverPresent = false;
    std::filesystem::path archiverFolder;     // where the archive application was looked for
    std::optional<std::u16string> caption;    // machine policy ZPKExt_1
    bool userSettingsOpen = true;             // the user's settings key could be opened
    std::optional<std::uint32_t> sendOff;     // user setting EncryptAndSend
    std::optional<std::uint32_t> ensOverride; // machine policy EnSOverride
    std::optional<std::uint32_t> ensSetting;  // user setting EnSSetting
    std::vector<SendToItem> items;            // the selection, items that no longer exist left out
};

struct SendToState
{
    std::uint32_t serial = 0;
    bool loggedIn = false;
    bool archiveItems = false; // archive application present and archives allowed
    bool sendDisabled = true;
    std::uint32_t sendMode = sendmode::Ask;
    std::u16string sendCaption;
    std::vector<SendToItem> selection;
    std::uint32_t nonEncrypted = 0;
    bool folderSelected = false;
    bool singleArchive = false;
    bool allArchives = false;
};

// kS_OK and the state; kE_FAIL when the policy cannot be read, forbids both archives and
// single-file encryption, or nothing usable is selected.
HRESULT decideSendTo(const SendToFacts& facts, SendToState& state);

// Command offsets of the entries.
namespace sendto {
enum : unsigned
{
    Submenu = 0,
    AddNew = 1, // or "Encrypt and Send" when archives are not offered
    AddNamed = 2,
    Send = 3,
    Extract = 4,
    ExtractTo = 5,
    AddToOther = 6,
    FirstOther = 7,
};
}

struct SendToEntry
{
    unsigned offset = 0;
    std::u16string text;
    bool enabled = true;
};

// The entries, in menu order, for the state and the other archives of the first item's folder;
// every entry is greyed while no key-file is logged in.
std::vector<SendToEntry> sendToEntries(const SendToState& state, const std::vector<std::string>& otherArchives);
// The offset "Encrypt and Send" sits at; nullopt for an archive-only selection.
std::optional<unsigned> sendOffset(const SendToState& state);

// The archive named after an item, beside it: its name without extension (a folder's whole name)
// and ".zpk".
fs::path archiveNamedAfter(const fs::path& item, bool isFolder);
// The archives of a folder other than the selected ones: regular files named "*.zpk" (any case)
// that start with the archive signature, by name.
std::vector<std::string> otherArchives(const fs::path& folder, const std::vector<SendToItem>& selection);
// Whether a file is an archive: ".zpk" (any case) and the signature.
bool isArchiveFile(const fs::path& path);

// The archive application's arguments; every path is one argument, unchanged.
std::vector<std::string> addArguments(const std::vector<SendToItem>& selection);
std::vector<std::string> multiArguments(const fs::path& archive, const std::vector<SendToItem>& selection);
std::vector<std::string> addAndMailArguments(const fs::path& archive, const std::vector<SendToItem>& selection);

} // namespace zxp::shell
