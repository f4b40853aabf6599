#pragma once
// Result codes of the message-and-file library (the 0xC01E00xx family). Codes of the token library
// and of the front-end library pass through unchanged.
#include <cstdint>

namespace zxp::maf::code {

inline constexpr std::uint32_t Ok = 0;
inline constexpr std::uint32_t NoBlock = 0xC01E0001;  // no armoured block found
inline constexpr std::uint32_t NoWindow = 0xC01E0001; // the working dialog's window cannot be made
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

} // namespace zxp::maf::code
