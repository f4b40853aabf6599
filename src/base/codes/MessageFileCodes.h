#pragma once
// Facility 0x01E: the message-and-file library. Codes of the token library and of the front-end
// library pass through it unchanged.
#include "base/codes/Codes.h"

#include <array>

namespace zxp::codes::messagefile {

using codes::Ok;

// No armoured block was found, or the working dialog's window cannot be made.
inline constexpr std::uint32_t NoBlockOrWindow = 0xC01E0001;
inline constexpr std::uint32_t MissingArgument = 0xC01E0004;
inline constexpr std::uint32_t NoMemory = 0xC01E0008; // also: no IV could be made
inline constexpr std::uint32_t NotLoggedIn = 0xC01E0009;
inline constexpr std::uint32_t PolicyForbids = 0xC01E0010;
inline constexpr std::uint32_t BufferTooSmall = 0xC01E0011;
inline constexpr std::uint32_t ViewerRequested = 0xC01E0012;
inline constexpr std::uint32_t NotValid = 0xC01E0013;        // magic, kind, length or key check wrong
inline constexpr std::uint32_t IntegrityFailed = 0xC01E0014; // a digest does not match
inline constexpr std::uint32_t Cancelled = 0x401E0015;
inline constexpr std::uint32_t SourceEmpty = 0xC01E0016;
inline constexpr std::uint32_t SourceTooLarge = 0xC01E0017;
inline constexpr std::uint32_t SourceOpen = 0xC01E0018;
inline constexpr std::uint32_t TargetCreate = 0xC01E0019;
inline constexpr std::uint32_t ReadFailed = 0xC01E001A;
inline constexpr std::uint32_t WriteFailed = 0xC01E001B;
inline constexpr std::uint32_t SeekFailed = 0xC01E001C;
inline constexpr std::uint32_t KeyNotHeld = 0xC01E001D;
inline constexpr std::uint32_t PassphraseNeeded = 0xC01E001E;
inline constexpr std::uint32_t WrongPassphrase = 0xC01E001F;
inline constexpr std::uint32_t NotEncryptedFile = 0xC01E0020;
inline constexpr std::uint32_t ShownInViewer = 0x401E0026;
// The clipboard.
inline constexpr std::uint32_t ClipboardNoText = 0xC01E0021;
inline constexpr std::uint32_t ClipboardEmptyText = 0xC01E0022;
inline constexpr std::uint32_t ClipboardCannotOpen = 0xC01E0023;
inline constexpr std::uint32_t ClipboardCannotRead = 0xC01E0024;
inline constexpr std::uint32_t ClipboardCannotWrite = 0xC01E0025;

inline constexpr std::array kAll{
    NoBlockOrWindow,     MissingArgument,     NoMemory,        NotLoggedIn,        PolicyForbids,
    BufferTooSmall,      ViewerRequested,     NotValid,        IntegrityFailed,    Cancelled,
    SourceEmpty,         SourceTooLarge,      SourceOpen,      TargetCreate,       ReadFailed,
    WriteFailed,         SeekFailed,          KeyNotHeld,      PassphraseNeeded,   WrongPassphrase,
    NotEncryptedFile,    ShownInViewer,       ClipboardNoText, ClipboardEmptyText, ClipboardCannotOpen,
    ClipboardCannotRead, ClipboardCannotWrite};

} // namespace zxp::codes::messagefile
