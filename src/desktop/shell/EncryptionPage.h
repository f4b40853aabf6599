#pragma once
// The encryption page of encrypted files, as data: the record summing up the selection's headers
// (how many are encrypted, key or password, key name and serial, algorithm, when, size before
// encryption) and what the page's controls show for it. Both are pure, so every summary rule is
// tested without a window.
#include "platform/time/Time.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zxp::shell {

// One encrypted file's header as the message-and-file library read it, or its failure.
struct HeaderRead
{
    std::uint32_t status = 0;
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    std::u16string algorithm;
    bool password = false;
    win::SYSTEMTIME time{};
    std::uint32_t plainSize = 0; // the header's field is 32 bits wide
};

struct EncryptionPageRecord
{
    std::uint32_t encrypted = 0;
    std::uint32_t other = 0;
    std::uint32_t total = 0;
    std::uint32_t keyId = 0;
    std::uint32_t keySubId = 0;
    std::u16string keyName;
    std::u16string algorithm;
    std::u16string encryptionType;
    std::u16string keySerial;
    win::SYSTEMTIME firstTime{};
    win::SYSTEMTIME lastTime{};
    std::uint64_t totalSize = 0; // summed in 64 bits: many files pass 4 GiB together
    bool variousKeys = false;
    bool variousAlgorithms = false;
    bool mixed = false;
    bool passwordSeen = false;
    // The folder page: the hide option as the box shows it (bit 0 hidden, else bit 1 shown, else
    // undecided; bit 31 the box cannot be changed), and whether the key-file lacks the folder's key.
    bool folderPage = false;
    std::uint32_t hideFlags = 0;
    bool keyMissing = false;
    std::filesystem::path folder;
};

namespace hide {
inline constexpr std::uint32_t Hidden = 1;
inline constexpr std::uint32_t Shown = 2;
inline constexpr std::uint32_t Undecided = 4;
inline constexpr std::uint32_t Locked = 0x80000000;
} // namespace hide

// One encrypted folder's marker as the folder layer read it.
struct FolderRead
{
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    std::u16string algorithm;
    win::SYSTEMTIME time{}; // as stored, in UTC
    bool hidden = false;
};

// The key's name on the logged-in token, or nullopt when it does not hold the key.
using KeyNameLookup = std::function<std::optional<std::u16string>(std::uint32_t keyId, std::uint16_t keySubId)>;

// The file page's record: `headers` are the files carrying the signature, in selection order;
// `others` the files without it. A header that cannot be read counts as another file and takes
// no part in the key, type, algorithm and time summary.
EncryptionPageRecord summarizeFiles(const std::vector<HeaderRead>& headers, std::uint32_t others,
                                    const KeyNameLookup& keyName);

// The folder page's record of one encrypted folder: its time in local time; with no key-file
// logged in, or one without the folder's key, the hide option cannot be changed (and a logged-in
// key-file without the key gets the warning).
EncryptionPageRecord summarizeFolder(const std::filesystem::path& folder, const FolderRead& read, bool loggedIn,
                                     const KeyNameLookup& keyName);

// What the page's controls show.
struct EncryptionPageView
{
    std::u16string firstCount;
    std::u16string secondCount; // empty: the second line is hidden
    std::u16string type;
    bool keyDetails = true; // false: the key labels disabled and their values hidden (passwords only)
    std::u16string keyName;
    std::u16string keySerial;
    std::u16string algorithm;
    std::u16string encryptedOn;
    std::u16string size; // empty on the folder page: the size line is hidden
    // The folder page's box: shown, its state (BST_ value), whether it takes three states, enabled.
    bool hideBox = false;
    int hideState = 0;
    bool hideTristate = false;
    bool hideEnabled = false;
    bool warning = false;
};

EncryptionPageView encryptionPageView(const EncryptionPageRecord& record);

// The hide option Apply writes for the box's state: 1 hide, 0 show, nullopt (undecided) nothing.
std::optional<int> hideOptionToApply(int boxState);

} // namespace zxp::shell
