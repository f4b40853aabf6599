#pragma once
// The extension's process-wide state and the token operations built on it: the logged-in token and
// its policy, the status of the last outside call and its report, the two key choices, the banner,
// random bytes, the key look-ups and the chunk cipher every codec of the extension runs on.
#include "mail/exchange/core/ExchRecords.h"
#include "ui/WindowHandle.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zxp::exch {

// Policy bits the extension tests.
namespace policy {
inline constexpr std::uint32_t NoExtension = 0x20;
inline constexpr std::uint32_t PlainDeleteTempFiles = 0x2000;
inline constexpr std::uint32_t AskToEncrypt = 0x10000;
} // namespace policy

inline constexpr std::uint32_t kKeyFileTokenType = 4;
// The chunk every cipher call covers; a body's byte offset runs on across chunks.
inline constexpr std::size_t kCipherChunk = 65535;
inline constexpr std::uint16_t kPasswordSlot = 0xFFFF;

struct ExchState
{
    std::uint32_t tokenSerial = 0;
    std::uint32_t policyFlags = 0;
    std::uint32_t lastStatus = 0;
    WindowHandle owner = nullptr; // owner of the extension's messages
    KeyChoice messageKey;
    KeyChoice attachmentKey;
    std::string banner; // "\r\n" banner "\r\n", UTF-8
};

// The process's one state. All callers run on one thread (the host's user-interface thread).
ExchState& state();

void SetLastStatus(std::uint32_t status);
std::uint32_t GetLastStatus();
// A 0x8021xxxx result: handled, never shown.
bool IsQuietStatus(std::uint32_t status);
// ReportError: nothing for a quiet status (true); otherwise the front end's error report with the
// context text, the status and the last recorded status, which is consumed.
std::uint32_t ReportError(std::uint32_t contextId, std::uint32_t status);

// RefreshLoggedInToken: the serial of the logged-in token into the state (0 when none); type gets
// the key-file token type when one is logged in.
bool RefreshLoggedInToken(std::uint32_t* type = nullptr);
bool IsTokenPresentNotLoggedIn();
void OpenLoginDialog();
std::uint32_t RefreshPolicyFlags();
// RequireLogin: 0 when a token is logged in; NotLoggedIn (after offering the login when ask) or
// NoKeyFile (after saying so when ask).
std::uint32_t RequireLogin(WindowHandle owner, bool ask);

// BuildBanner: the banner line from its text, cut to 100 bytes at a character boundary.
void BuildBanner();
const std::string& Banner();

// FillRandom: out from the system's random source; 0, or Failed with out zeroed.
std::uint32_t FillRandom(std::span<std::uint8_t> out);

// FindKeySlot: the slot of the token key the reference names, when its algorithm matches; -1 and
// false otherwise. The call's status is recorded.
bool FindKeySlot(const MessageKeyRef& ref, std::int32_t& slot);
// FillKeyChoice: the token identifier, and for a chosen key its algorithm, attribute word and id
// pair from the record's slot. False when a call fails.
bool FillKeyChoice(KeyChoice& choice);
// True when the logged-in token is the key-file token.
bool LoggedInTokenIsKeyFile();

// The key-use record of a choice: its key, or its password hash.
KeyUseRecord KeyUseFromChoice(const KeyChoice& choice, std::uint32_t tokenSerial);

// CipherChunks / CipherChunksInPlace: the token library's self-inverse transform of (key, IV) over
// the data, in chunks of 65,535 bytes from byte offset `offset`, which is advanced. The first
// failing chunk stops it (false) and its status is recorded.
bool CipherChunksInPlace(std::span<std::uint8_t> data, std::span<const std::uint8_t, 20> iv, const KeyUseRecord& key,
                         std::uint64_t& offset);
bool CipherChunks(std::span<std::uint8_t> data, std::span<const std::uint8_t, 20> iv, const KeyUseRecord& key);

} // namespace zxp::exch
