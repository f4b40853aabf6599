/*
 * Builds the key block of a newly encrypted drive and checks whether a token key fits an existing
 * one. Both builders start from fillHead, which stores the key's identity and random bytes, and
 * then add the part that depends on the kind of encryption. Each works in a local block that is
 * copied to the caller only when every step succeeded and is wiped on either outcome, so a failed
 * build leaves the caller's block as it was.
 */
#include "media/drive-detector/core/DriveBlockBuilder.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/KeyCheck.h"
#include "base/codes/DetectorCodes.h"
#include "clients/zxpapi/zxpapi.h"
#include "media/drive-detector/core/DetectorCryptCore.h"
#include "platform/SecureBuffer.h"
#include "platform/time/Time.h"

namespace zxp::rdd {

namespace ff = folderfilter;
namespace off = folderfilter::blockoff;
namespace code = codes::detector;

namespace {

constexpr std::size_t kNameField = 16;
// One more than the 16-byte field, leaving room for the terminator the narrow-string calls write.
constexpr std::uint32_t kNameBuffer = 17;

struct KeyFacts
{
    std::uint32_t keyId = 0;
    std::uint16_t subId = 0;
    std::uint32_t algorithm = 0;
    char keyName[kNameBuffer]{};
    char tokenName[kNameBuffer]{};
};

std::uint32_t readKeyFacts(std::uint32_t serial, std::uint8_t slot, KeyFacts& facts)
{
    std::uint32_t isDefault = 0, keyLength = 0, terminator = 0, group = 0, extra = 0;
    if (Zxp_GetEncryptionKeyInformationForSlotA(serial, slot, facts.keyName, kNameBuffer, &isDefault, &facts.algorithm,
                                                &keyLength, &terminator, &facts.keyId, &facts.subId, &group,
                                                &extra) != 0)
        return code::KeyInfoUnreadable;
    if (Zxp_GetTokenNameA(serial, facts.tokenName, kNameBuffer) != 0)
        return code::TokenNameUnreadable;
    return 0;
}

// The common head of both kinds: identity of the key, its token, and 20 random bytes.
std::uint32_t fillHead(std::uint32_t serial, std::uint8_t slot, DriveBlock& block)
{
    KeyFacts facts;
    if (const std::uint32_t r = readKeyFacts(serial, slot, facts); r != 0)
        return r;
    block.fill(0);
    // These 20 bytes start at checkIv, and the full-disk builder later uses them as the IV for its
    // key check.
    if (GetRandomBytes(std::span(block.data() + off::checkIv, 20)) != 0)
        return code::RandomFailed;
    storeLe32(block.data() + off::keyId, facts.keyId);
    storeLe16(block.data() + off::subId, facts.subId);
    block[off::algorithm] = static_cast<std::uint8_t>(facts.algorithm);
    // Names are 16 narrow bytes; the byte after each stays zero.
    std::memcpy(block.data() + off::tokenName, facts.tokenName, ::strnlen(facts.tokenName, kNameField));
    std::memcpy(block.data() + off::keyName, facts.keyName, ::strnlen(facts.keyName, kNameField));
    return 0;
}

void stampTime(DriveBlock& block)
{
    win::SYSTEMTIME now{};
    win::GetSystemTime(&now);
    const auto bytes = platform::systemTimeBytes(now);
    std::copy(bytes.begin(), bytes.end(), block.begin() + off::time);
}

// Encrypts in place, with the same buffer as input and output. The key is named by the ids stored
// in the block, so fillHead must have filled them in before this is called.
std::uint32_t encryptWithTokenKey(std::uint32_t serial, const DriveBlock& block, const std::uint8_t* iv,
                                  std::uint8_t* data, std::uint32_t length)
{
    const std::uint32_t keyId = loadLe32(block.data() + off::keyId);
    const std::uint16_t subId = loadLe16(block.data() + off::subId);
    if (Zxp_Encrypt(serial, keyId, subId, iv, 0, data, length, data, length) != 0) {
        (void)Internal_Zxp_GetLastError();
        return code::KeyNotEncrypted;
    }
    return 0;
}

} // namespace

std::uint32_t BuildFileModeBlock(std::uint32_t tokenSerial, std::uint8_t keySlot, DriveBlock& block)
{
    DriveBlock b{};
    std::uint32_t r = fillHead(tokenSerial, keySlot, b);
    if (r == 0) {
        storeLe32(b.data() + off::flags, ff::BLOCK_FILE_MODE_VERIFIED);
        stampTime(b);
        // The first 32 random bytes are the new drive key itself, placed where its wrapped form
        // will stand; the second 32 are the IV for wrapping it.
        if (GetRandomBytes(std::span(b.data() + off::wrappedKey, 32)) != 0 ||
            GetRandomBytes(std::span(b.data() + off::wrapIv, 32)) != 0)
            r = code::RandomFailed;
    }
    // The drive key is never kept in the clear: only its wrapped form goes into the block.
    if (r == 0)
        r = encryptWithTokenKey(tokenSerial, b, b.data() + off::wrapIv, b.data() + off::wrappedKey, 32);
    if (r == 0) {
        // The known constant goes in and the transformed value is stored, so CheckDriveKey can
        // later run the transform again and compare with the constant. This comes after the
        // wrapping because the filter is handed the block and must find the wrapped key in it.
        KeyCheckValue check = kKeyCheckConstant;
        r = TransformKeyCheck(b, check);
        if (r == 0)
            std::copy(check.begin(), check.end(), b.begin() + off::keyCheck);
    }
    if (r == 0)
        block = b;
    // Runs on failure too: if the wrapping failed, the local block may still hold the plain drive
    // key.
    secureWipe(b.data(), b.size());
    return r;
}

std::uint32_t BuildFullDiskBlock(std::uint32_t tokenSerial, std::uint8_t keySlot, DriveBlock& block)
{
    DriveBlock b{};
    std::uint32_t r = fillHead(tokenSerial, keySlot, b);
    if (r == 0) {
        std::copy(kKeyCheckConstant.begin(), kKeyCheckConstant.end(), b.begin() + off::keyCheck);
        // Replaces the 8 constant bytes just copied in with their encrypted form, so the block
        // never leaves here with the plain constant from this step.
        r = encryptWithTokenKey(tokenSerial, b, b.data() + off::checkIv, b.data() + off::keyCheck, 8);
    }
    if (r == 0) {
        stampTime(b);
        r = PrepareFullDiskBlock(b);
    }
    if (r == 0)
        block = b;
    secureWipe(b.data(), b.size());
    return r;
}

bool CheckDriveKey(DriveBlock& block, std::uint8_t keySlot)
{
    // The slot is written into the caller's block and stays there even when the check fails.
    block[off::keySlot] = keySlot;
    KeyCheckValue check;
    // The transform works on a copy, and a filter error counts as a key that does not fit.
    std::copy_n(block.begin() + off::keyCheck, check.size(), check.begin());
    return TransformKeyCheck(block, check) == 0 && check == kKeyCheckConstant;
}

} // namespace zxp::rdd
