// The client's token calls. The key-file and its login belong to the caller's own token agent, not
// to the machine service, so these calls go through the token library to that agent; the context
// names the token (type in the high word, serial in the low one). Every record is checked whole
// before anything is asked, and digests are held only in wiped storage.
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "clients/service/ServiceProtocol.h"
#include "clients/service/TokenRecords.h"
#include "clients/service/ZxpComm.h"
#include "clients/zxpapi/zxpapi.h"
#include "platform/SecureBuffer.h"
#include "platform/text/Text.h"

using namespace zxp::service;
namespace rec = zxp::service::tokenrecords;
namespace fde = zxp::fde;

namespace {

// The key-file token of a context, or nullopt when the context names no key-file token.
std::optional<std::uint32_t> keyFileSerial(std::uint64_t context)
{
    // The low word is the serial and the high word must be 4. Context 0x0000000480000001 gives
    // type 4 and serial 0x80000001 and is accepted; 0x0000000400000001 has the right type but
    // lacks the top serial bit, so it yields nullopt.
    const std::uint32_t serial = rec::contextSerial(context);
    if (rec::contextType(context) != rec::kKeyFileTokenType || (serial & rec::kKeyFileSerialBit) == 0)
        return std::nullopt;
    return serial;
}

// A record's name field as text for the token library; nullopt when it is not UTF-8.
std::optional<std::u16string> recordName(const std::uint8_t* field)
{
    // getName stops at the first NUL or after 16 bytes, so the converted text has at most 16
    // UTF-16 units. GenerateKey's 17-unit name buffer relies on that bound.
    return zxp::platform::toUtf16(rec::getName(field));
}

// Checks the nine bytes that follow a credential block's digest: length 20, kind 5, tail 2, at
// offsets 20, 24 and 28 from the block's start. The digest itself is not looked at here;
// ConfigureToken compares the two copies afterwards.
bool block(const std::uint8_t* r, std::size_t at)
{
    return zxp::loadLe32(r + at + rec::config::kBlockLength) == rec::kDigestSize &&
           zxp::loadLe32(r + at + rec::config::kBlockKind) == rec::config::kKind &&
           r[at + rec::config::kBlockTail] == rec::config::kTail;
}

// Collects the differences of all 20 bytes instead of stopping at the first, so the running time
// does not tell where two digests part. One differing pair such as 0x5A and 0x5B leaves bit 0x01
// set in diff, and no later byte can clear it.
bool sameDigest(const std::uint8_t* a, const std::uint8_t* b)
{
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < rec::kDigestSize; ++i)
        diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

// The key the last GenerateKey of this process made, for ModifyToken's "make it the default".
struct LastKey
{
    // The key is remembered by its identifiers and its token's serial, not by its slot;
    // ModifyToken looks the slot up again when it needs it.
    std::uint32_t serial = 0, keyId = 0;
    std::uint16_t keySubId = 0;
    // Stays false until the identifiers of a new key have been read back, so ModifyToken cannot
    // act on zeroed ones.
    bool valid = false;
};
// Guards g_lastKey, which GenerateKey writes and ModifyToken reads, possibly on different threads.
// It is held just for the copy, not across calls into the token library.
std::mutex g_lastKeyMutex;
LastKey g_lastKey;

} // namespace

extern "C" {

// The caller must provide 42 bytes, as no size is passed. The record is written after the name has
// been read, so a failing call leaves it untouched.
std::uint32_t ZXPCOMM_TOKEN_GetTokenInfoEx(std::uint64_t context, std::uint8_t* record)
{
    const auto serial = keyFileSerial(context);
    if (!serial || record == nullptr)
        return fde::kResultOutOfRange;
    // Room for the 16 characters of a name and a terminating NUL.
    std::array<char16_t, 17> name{};
    if (const std::uint32_t st = Zxp_GetTokenNameW(*serial, name.data(), name.size()); st != 0)
        return st;
    const std::optional<std::string> utf8 = zxp::platform::toUtf8(name.data());
    // Zero means set up and becomes state 3 in the record; every other result becomes state 0 and
    // does not fail the call.
    const std::uint32_t setup = Zxp_IsTokenSetup(*serial);
    rec::makeInfo(record, *serial, utf8.value_or(std::string()), setup == 0);
    return 0;
}

std::uint32_t ZXPCOMM_TOKEN_GetKeyInfoForSlot(std::uint64_t context, std::uint8_t slot, std::uint8_t* record)
{
    const auto serial = keyFileSerial(context);
    // Slots count from one, so 0 is refused, and 0x7F (127) is the highest accepted.
    if (!serial || record == nullptr || slot == 0 || slot > 0x7F)
        return fde::kResultOutOfRange;
    std::array<char16_t, 17> name{};
    std::uint32_t isDefault = 0, algorithm = 0, keyLength = 0, groupCode = 0;
    rec::KeyInfo k;
    // The null arguments are outputs the record has no field for. The library's key identifier and
    // sub-identifier land in keySerial and keyId, the same pair GenerateKey stores as keyId and
    // keySubId.
    if (const std::uint32_t st =
            Zxp_GetEncryptionKeyInformationForSlotW(*serial, slot, name.data(), name.size(), &isDefault, &algorithm,
                                                    &keyLength, nullptr, &k.keySerial, &k.keyId, &groupCode, nullptr);
        st != 0)
        return st;
    k.slot = slot;
    // Translates the library's number into the service's, for example 3 (AES) into 9; an unknown
    // algorithm is reported as 0.
    k.serviceAlgorithm = rec::keygen::serviceAlgorithm(algorithm);
    k.keyLength = keyLength;
    k.isDefault = isDefault != 0;
    k.utf8Name = zxp::platform::toUtf8(name.data()).value_or(std::string());
    k.groupCode = groupCode;
    rec::makeKeyInfo(record, k);
    return 0;
}

std::uint32_t ZXPCOMM_TOKEN_GetTokenTypeID(std::uint64_t context, std::uint32_t* type)
{
    const auto serial = keyFileSerial(context);
    if (!serial || type == nullptr)
        return fde::kResultOutOfRange;
    // The token must still be there: a context outlives the key-file it named.
    std::array<char16_t, 17> name{};
    // The name is read merely to prove that the token answers; its text is dropped, and the type
    // is stored once this has succeeded.
    if (const std::uint32_t st = Zxp_GetTokenNameW(*serial, name.data(), name.size()); st != 0)
        return st;
    *type = rec::kKeyFileTokenType;
    return 0;
}

std::uint32_t ZXPCOMM_TOKEN_DecryptDataBlob(std::uint64_t context, std::uint8_t* block, std::uint32_t size)
{
    const auto serial = keyFileSerial(context);
    // The size must be exactly 128 because the library call below receives the pointer without a
    // length.
    if (!serial || block == nullptr || size != 128)
        return fde::kResultOutOfRange;
    return Internal_Zxp_UnwrapKeyBlock(*serial, block);
}

std::uint32_t ZXPCOMM_TOKEN_ServiceEventNotice(std::uint64_t context, std::uint32_t notice, std::uint32_t,
                                               std::uint32_t)
{
    const auto serial = keyFileSerial(context);
    if (!serial || notice != 1)
        return fde::kResultOutOfRange;
    return Internal_Zxp_AnnounceKeyFileChange(*serial);
}

std::uint32_t ZXPCOMM_TOKEN_Logon(std::uint64_t context, std::uint32_t kind, std::uint32_t reserved,
                                  const std::uint8_t* digest)
{
    const auto serial = keyFileSerial(context);
    if (!serial || kind != 1 || reserved != 0 || digest == nullptr)
        return fde::kResultOutOfRange;
    // The password check works on a private copy of the 20 digest bytes, which is wiped when the
    // buffer goes out of scope; the caller's own copy is left as it is.
    const zxp::SecureBuffer copy(digest, rec::kDigestSize);
    return Internal_Zxp_CheckTokenPassword(*serial, copy.data());
}

std::uint32_t ZXPCOMM_TOKEN_Logoff(std::uint64_t context, std::uint32_t)
{
    // Logon proves the password and keeps nothing, so there is nothing left to end.
    return keyFileSerial(context) ? 0 : fde::kResultOutOfRange;
}

std::uint32_t ZXPCOMM_TOKEN_ConfigureToken(std::uint64_t context, const std::uint8_t* record)
{
    const auto serial = keyFileSerial(context);
    if (!serial || record == nullptr)
        return fde::kResultOutOfRange;
    const std::uint8_t* r = record;
    // No length comes with the record, so the caller must supply all 81 bytes. The blocks start at
    // 1 and 30, the flags stand at 59, the name at 61 and the zero u32 at 77. One mismatch refuses
    // the record before the token is touched.
    const bool wellFormed = r[0] == rec::config::kVersion && block(r, rec::config::kBlock1) &&
                            block(r, rec::config::kBlock2) &&
                            sameDigest(r + rec::config::kBlock1, r + rec::config::kBlock2) &&
                            zxp::loadLe16(r + rec::config::kFlags) == rec::config::kFlagsValue &&
                            zxp::loadLe32(r + rec::config::kReserved) == 0;
    if (!wellFormed)
        return fde::kResultOutOfRange;
    const std::optional<std::u16string> name = recordName(r + rec::config::kName);
    if (!name)
        return fde::kResultOutOfRange;
    // Either block would do, since both digests were found equal above.
    const zxp::SecureBuffer digest(r + rec::config::kBlock1, rec::kDigestSize);
    return Internal_Zxp_ConfigureToken(*serial, digest.data(), name->data(), static_cast<std::uint32_t>(name->size()));
}

std::uint32_t ZXPCOMM_TOKEN_GenerateKeyPair(std::uint64_t context)
{
    const auto serial = keyFileSerial(context);
    if (!serial)
        return fde::kResultOutOfRange;
    return Internal_Zxp_GenerateTokenKeyPair(*serial);
}

std::uint32_t ZXPCOMM_TOKEN_GenerateKey(std::uint64_t context, const std::uint8_t* request, std::uint32_t count)
{
    const auto serial = keyFileSerial(context);
    if (!serial || request == nullptr || count != 1)
        return fde::kResultOutOfRange;
    const std::uint8_t* r = request;
    const std::uint32_t algorithm = rec::keygen::tokenAlgorithm(zxp::loadLe32(r + rec::keygen::kAlgorithm));
    // The first seven bytes (u8, u32, u16) must be zero, as makeKeyGen leaves them; the algorithm
    // follows at offset 7. An algorithm the token library has no number for was mapped to 0 and is
    // refused here.
    const bool wellFormed = r[0] == 0 && zxp::loadLe32(r + 1) == 0 && zxp::loadLe16(r + 5) == 0 && algorithm != 0 &&
                            zxp::loadLe32(r + rec::keygen::kKeyBytes) == rec::keygen::kKeyBytesValue &&
                            zxp::loadLe32(r + rec::keygen::kSlotLimit) == rec::keygen::kSlotLimitValue &&
                            r[rec::keygen::kTail] == rec::keygen::kTailValue;
    if (!wellFormed)
        return fde::kResultOutOfRange;
    std::optional<std::u16string> name = recordName(r + rec::keygen::kName);
    if (!name)
        return fde::kResultOutOfRange;
    std::uint8_t slot = 0;
    if (const std::uint32_t st = Zxp_GetFirstFreeEncryptionKeySlot(*serial, &slot); st != 0)
        return st;
    // Zero-filled with 17 units, so a name of the full 16 still ends in a NUL after the copy.
    std::array<char16_t, 17> keyName{};
    std::copy(name->begin(), name->end(), keyName.begin());
    if (const std::uint32_t st = Zxp_CreateEncryptionKeyW(*serial, slot, keyName.data(), keyName.size(), algorithm, 0);
        st != 0)
        return st;
    LastKey made;
    made.serial = *serial;
    // The key already exists at this point, so failing to read its identifiers does not fail the
    // call. It leaves made.valid false, and a following ModifyToken is refused rather than picking
    // an older key.
    if (Zxp_GetEncryptionKeyInformationForSlotW(*serial, slot, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                                &made.keyId, &made.keySubId, nullptr, nullptr) == 0)
        made.valid = true;
    std::lock_guard lock(g_lastKeyMutex);
    g_lastKey = made;
    return 0;
}

std::uint32_t ZXPCOMM_TOKEN_ModifyToken(std::uint64_t context, const std::uint8_t* record)
{
    const auto serial = keyFileSerial(context);
    if (!serial || record == nullptr || zxp::loadLe32(record) != rec::modify::kMakeLastKeyDefault)
        return fde::kResultOutOfRange;
    LastKey last;
    {
        std::lock_guard lock(g_lastKeyMutex);
        last = g_lastKey;
    }
    // Refused when this process has made no key yet, or when the last one was made on another
    // token.
    if (!last.valid || last.serial != *serial)
        return fde::kResultOutOfRange;
    // The key is searched by its identifiers, so the default goes to that very key even if its
    // slot has changed, and a key that is gone ends in the library's error.
    std::uint8_t slot = 0;
    if (const std::uint32_t st = Zxp_FindEncryptionKey(*serial, last.keyId, last.keySubId, &slot); st != 0)
        return st;
    return Zxp_SetDefaultEncryptionKey(*serial, slot);
}

std::uint32_t ZXPCOMM_TOKEN_AcquireEncryptionKeyContext(std::uint64_t context, std::uint16_t slot,
                                                        std::uint64_t* keyContext,
                                                        const std::uint8_t* passphraseRequest)
{
    const auto serial = keyFileSerial(context);
    if (!serial || keyContext == nullptr)
        return fde::kResultOutOfRange;
    *keyContext = 0;
    // Slot 0xFFFF selects the passphrase form. For any other value the passphrase request is
    // ignored and no hash is passed on.
    if (slot != 0xFFFF)
        return Internal_Zxp_AcquireKeyContext(*serial, slot, nullptr, keyContext);
    // The passphrase request: version, size, 1, 0, then the hash; anything else is refused.
    if (passphraseRequest == nullptr || zxp::loadLe32(passphraseRequest) != 0x00010000 ||
        zxp::loadLe32(passphraseRequest + 4) != 36 || zxp::loadLe32(passphraseRequest + 8) != 1 ||
        zxp::loadLe32(passphraseRequest + 12) != 0)
        return fde::kResultOutOfRange;
    // Four u32 fields take 16 bytes, and the declared size of 36 leaves 20 for the hash, the
    // length of a digest.
    return Internal_Zxp_AcquireKeyContext(*serial, slot, passphraseRequest + 16, keyContext);
}

std::uint32_t ZXPCOMM_TOKEN_ReleaseEncryptionKeyContext(std::uint64_t context, std::uint64_t keyContext)
{
    const auto serial = keyFileSerial(context);
    if (!serial)
        return fde::kResultOutOfRange;
    return Internal_Zxp_ReleaseKeyContext(*serial, keyContext);
}

std::uint32_t ZXPCOMM_TOKEN_EncryptBufferWithContext(std::uint64_t context, std::uint64_t keyContext,
                                                     std::uint32_t length, std::uint8_t* data, std::uint64_t offset,
                                                     const std::uint8_t* iv)
{
    const auto serial = keyFileSerial(context);
    // An empty buffer may be null when the length is 0, but the IV is required even then.
    if (!serial || iv == nullptr || (length != 0 && data == nullptr))
        return fde::kResultOutOfRange;
    return Internal_Zxp_EncryptWithKeyContext(*serial, keyContext, iv, offset, data, length);
}

std::uint32_t ZXPCOMM_SOFT_QueryToken(char16_t* buffer, std::uint32_t capacity)
{
    // This call takes no token context, so the buffer is all there is to check.
    if (buffer == nullptr || capacity == 0)
        return fde::kResultOutOfRange;
    // A path that does not fit is refused whole, never handed out cut.
    return Zxp_GetDefaultPathToTokenStoreW(buffer, capacity, 1);
}

} // extern "C"
