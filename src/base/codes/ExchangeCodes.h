#pragma once
// Facility 0x021: the mail extension. 0xC021xxxx are failures a user may see; 0x8021xxxx are
// conditions the extension handles itself and never reports.
#include "base/codes/Codes.h"

#include <array>

namespace zxp::codes::exchange {

using codes::Ok;

inline constexpr std::uint32_t Failed = 0xC0210001;          // also: no marker, no random bytes, prompt failed
inline constexpr std::uint32_t NoMessage = 0xC0210002;       // also: no digest state
inline constexpr std::uint32_t NotFound = 0xC0210004;        // no request or update attachment, or no such key
inline constexpr std::uint32_t NotEncrypted = 0xC0210005;    // no armoured block, not an encrypted file, wrong length
inline constexpr std::uint32_t NoMemory = 0xC0210008;        // also: a digest could not be computed
inline constexpr std::uint32_t ViewerFailed = 0xC0210009;    // the viewer could not be shown
inline constexpr std::uint32_t NoArmouredBody = 0xC021000A;  // no readable body or no armoured header
inline constexpr std::uint32_t EncryptFailed = 0xC021000B;   // encryption or base64 encoding
inline constexpr std::uint32_t DecryptFailed = 0xC021000C;   // base64 decoding or decryption
inline constexpr std::uint32_t IntegrityFailed = 0xC021000D; // unknown version or a digest mismatch
inline constexpr std::uint32_t KeyNotHeld = 0xC021000E;      // the header's key is not on the token
inline constexpr std::uint32_t FileOpen = 0xC021000F;
inline constexpr std::uint32_t NotLoggedIn = 0xC0210011; // a key-file is there but nobody is logged in
inline constexpr std::uint32_t ReaderOpen = 0xC0210013;  // the reader could not open or create a file
inline constexpr std::uint32_t ReadFailed = 0xC0210014;
inline constexpr std::uint32_t WriteFailed = 0xC0210015;
inline constexpr std::uint32_t WrongKey = 0xC0210017;
inline constexpr std::uint32_t StreamFailed = 0xC0210018;
inline constexpr std::uint32_t ViewerRequired = 0xC0210019; // decrypted, but the sender asked for the viewer
inline constexpr std::uint32_t DraftNotFound = 0xC021001A;
inline constexpr std::uint32_t NothingToProcess = 0xC021001B;
inline constexpr std::uint32_t NoDraftsFolder = 0xC021001C;
inline constexpr std::uint32_t SuiteNotLoaded = 0xC021001D;
inline constexpr std::uint32_t NoKeyFile = 0xC021001E; // nobody logged in and no key-file to log in to
inline constexpr std::uint32_t NothingToEncrypt = 0xC0210021;
inline constexpr std::uint32_t WrongPassword = 0xC0210022;
inline constexpr std::uint32_t WrongKeyFileKey = 0xC0210023;      // wrong key on a key-file token
inline constexpr std::uint32_t EditorTextUnreadable = 0xC0210020; // through the object model
inline constexpr std::uint32_t BodyOpenFailed = 0xC0210026;

// Quiet results: the user cancelled or chose so; nothing is shown for them.
inline constexpr std::uint32_t Cancelled = 0x80210001;
inline constexpr std::uint32_t PasswordCancelled = 0x80210006;
inline constexpr std::uint32_t NothingToDetach = 0x8021000A;
inline constexpr std::uint32_t SizeMismatchDeclined = 0x8021000D;
inline constexpr std::uint32_t BodyNotAccessible = 0x8021000F; // said so already

// The failures; the quiet results above are never shown and have no text.
inline constexpr std::array kAll{
    Failed,           NoMessage,     NotFound,         NotEncrypted,         NoMemory,       ViewerFailed,
    NoArmouredBody,   EncryptFailed, DecryptFailed,    IntegrityFailed,      KeyNotHeld,     FileOpen,
    NotLoggedIn,      ReaderOpen,    ReadFailed,       WriteFailed,          WrongKey,       StreamFailed,
    ViewerRequired,   DraftNotFound, NothingToProcess, NoDraftsFolder,       SuiteNotLoaded, NoKeyFile,
    NothingToEncrypt, WrongPassword, WrongKeyFileKey,  EditorTextUnreadable, BodyOpenFailed};

} // namespace zxp::codes::exchange
