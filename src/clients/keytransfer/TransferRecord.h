#pragma once
// The key-transfer record: a key request (type 12) or a key update (type 14), 377 bytes, which is
// also the blob that travels in files, mails and archives. Callers read a few fields straight from
// the bytes (marked *); the rest is this library's.
//
//      0 u32 length 377 *              36 u32 type 12 or 14 *
//      4 u32 record version (1)        40 request: 32 X25519 public key of the requester's key-file
//      8 u32 marker "ZXKT"                update: u32 algorithm, u32 key length (bits), u32 key id,
//     12 24  zero                                 u16 key sub-id, u16 zero, 32 ephemeral public key,
//                                                 12 nonce, 32 sealed key, 16 tag (up to 148)
//    176 16  request: requester name; update: target name (UTF-8, NUL-padded, at most 15 bytes) *
//    192 u32 request: requester serial; update: target serial *
//    196 u32 request: requester serial again; update: the key's group code *
//    200 16  request: u32 group code, then zero; update: key name (as at 176) *
//    216 u8  zero                     217 u8 key slot (low 7 bits), bit 7 = no group code *
//    218 u16 zero                     220 u32 update: issuing key-file's serial
//    224 16  update: issuing key-file's name (as at 176)
//    240 105 zero                     345 32 SHA-256 of bytes 0..344
// Unused bytes are zero and checked to be so. Names keep a NUL within their 16 bytes, because
// callers print them as NUL-terminated text.
//
// The check finds damage, not forgery: nothing here proves who made an update. The sealed key is
// bound to the key's description and readable only by the target key-file; the user's confirmation,
// showing the key and who sent it, is what guards against an update from the wrong person.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace zxp::ktw {

inline constexpr std::size_t kRecordSize = 377;
inline constexpr std::uint32_t kTypeRequest = 12;
inline constexpr std::uint32_t kTypeUpdate = 14;
inline constexpr std::uint32_t kRecordVersion = 1;
inline constexpr std::uint32_t kMarker = 0x544B585A; // "ZXKT"
inline constexpr std::size_t kNameBytes = 16;
inline constexpr std::uint8_t kNoGroupCode = 0x80;

namespace offset {
inline constexpr std::size_t Length = 0, Version = 4, Marker = 8, Type = 36, PublicKey = 40;
inline constexpr std::size_t Algorithm = 40, KeyLength = 44, KeyId = 48, KeySubId = 52, Ephemeral = 56, Nonce = 88,
                             Sealed = 100, Tag = 132, SealedEnd = 148;
inline constexpr std::size_t Name = 176, Serial = 192, Word196 = 196, At200 = 200, Slot = 217, IssuerSerial = 220,
                             IssuerName = 224, IssuerNameEnd = 240, Check = 345;
} // namespace offset

using Record = std::array<std::uint8_t, kRecordSize>;
using Key32 = std::array<std::uint8_t, 32>;

struct Request
{
    std::string requesterName; // UTF-8
    std::uint32_t requesterSerial = 0;
    bool hasGroupCode = false;
    std::uint32_t groupCode = 0;
    Key32 publicKey{};
};

struct Update
{
    std::string targetName; // UTF-8, the requester's name
    std::uint32_t targetSerial = 0;
    std::uint32_t algorithm = 0, keyLength = 0, keyId = 0;
    std::uint16_t keySubId = 0;
    std::uint32_t groupCode = 0;
    bool hasGroupCode = false;
    std::string keyName; // UTF-8
    std::uint8_t slot = 0;
    std::uint32_t issuerSerial = 0;
    std::string issuerName; // UTF-8
    Key32 ephemeral{};
    std::array<std::uint8_t, 12> nonce{};
    Key32 sealed{};
    std::array<std::uint8_t, 16> tag{};
};

enum class RecordError
{
    None,
    NotValid, // size, marker, version, type or layout wrong: not a transfer of ours
    Damaged,  // the check does not match
};

Record makeRecord(const Request& request);
Record makeRecord(const Update& update);

// The type of a sound record, or the error.
RecordError checkRecord(std::span<const std::uint8_t> bytes, std::uint32_t* type = nullptr);
// checkRecord, and the fields of its type sound as well (names, ids): what a caller may read.
RecordError validateRecord(std::span<const std::uint8_t> bytes, std::uint32_t* type = nullptr);
RecordError readRequest(std::span<const std::uint8_t> bytes, Request& out);
RecordError readUpdate(std::span<const std::uint8_t> bytes, Update& out);

// UTF-8 of at most 15 bytes, cut between characters.
std::string fitName(std::u16string_view name);

// Every road that saves a request or an update to a file goes through here: readable by its owner
// alone, since an update carries a key sealed for one person and a request names its key-file.
std::error_code saveTransferFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

} // namespace zxp::ktw
