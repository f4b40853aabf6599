/*
 * Turns each cryptographic step of the disc writer into a request to the crypto-core device. A
 * context is opened for one purpose (keyed, hash or random), its handle goes into the requests
 * that use it, and the caller closes it afterwards. CryptCoreRandom and CryptCoreDigest run that
 * whole cycle themselves, while the keyed contexts are left to their callers. The channel has to
 * be opened first, since the opening calls refuse to work without a session. Status 0 means
 * success throughout.
 */
#include "media/optical/OpticalCryptCore.h"

#include "base/codes/CryptCoreCodes.h"
#include "clients/cryptcore/CryptCoreDevice.h"
#include "devices/devicelink/DeviceLink.h"
#include "enterprise/client/helpers/CryptCoreSession.h"

namespace zxp::optical {

using namespace cryptcore;

namespace {

constexpr std::uint32_t kKeyLength = 32;
constexpr std::uint32_t kIvLength = 32;
constexpr std::uint32_t kDigestLength = 20;

// Shared end of the context-opening calls: it checks the session, sends the prepared request and
// takes the handle from the reply. The caller's context keeps its old value on failure, so a
// status other than 0 means there is nothing to close.
std::uint32_t openWith(CryptCoreRequest& r, std::uint64_t& context)
{
    if (!enterprise::CryptCoreSessionOpen())
        return codes::cryptcore::NoSession;
    const std::uint32_t status = enterprise::CryptCoreOperation(r);
    if (status == 0)
        context = readU64(r, off::handle);
    return status;
}

} // namespace

std::uint32_t CryptCoreOpenChannel()
{
    return enterprise::CryptCoreStartup();
}

std::uint32_t CryptCoreCloseContext(std::uint64_t context)
{
    return enterprise::CryptCoreOp2Request(context);
}

std::uint32_t CryptCoreOpenContext(std::uint64_t& context, const std::uint8_t iv[32], const std::uint8_t key[32])
{
    // All three selectors name the cipher, so the 32 key bytes are used as the key directly, and
    // the value fields carry the IV. The request holds addresses rather than bytes, so key and iv
    // must stay valid until the operation returns.
    CryptCoreRequest r = newRequest(CC_OP_OPEN);
    writeU32(r, off::kind, CC_KIND_KEYED);
    writeU32(r, off::selector1, CC_SELECT_CIPHER);
    writeU32(r, off::selector2, CC_SELECT_CIPHER);
    writeU32(r, off::selector3, CC_SELECT_CIPHER);
    writeU32(r, off::keyLength, kKeyLength);
    writeAddress(r, off::keyAddress, key);
    writeAddress(r, off::valueAddress, iv);
    writeU32(r, off::valueLength, kIvLength);
    return openWith(r, context);
}

std::uint32_t CryptCoreOpenPasswordContext(std::uint64_t& context, const std::uint8_t digest[20],
                                           const std::uint8_t salt[32], const std::uint8_t iv[32])
{
    // Unlike the plain keyed open, the first two selectors ask for password derivation. The
    // 20-byte digest takes the key's place and the salt takes the value fields, so the IV moves to
    // fields of its own.
    CryptCoreRequest r = newRequest(CC_OP_OPEN);
    writeU32(r, off::kind, CC_KIND_KEYED);
    writeU32(r, off::selector1, CC_SELECT_PASSWORD);
    writeU32(r, off::selector2, CC_SELECT_PASSWORD);
    writeU32(r, off::selector3, CC_SELECT_CIPHER);
    writeU32(r, off::keyLength, kDigestLength);
    writeAddress(r, off::keyAddress, digest);
    writeAddress(r, off::valueAddress, salt);
    writeU32(r, off::valueLength, 32);
    writeAddress(r, off::ivAddress, iv);
    writeU32(r, off::ivLength, kIvLength);
    return openWith(r, context);
}

std::uint32_t CryptCoreOpenHashContext(std::uint64_t& context)
{
    CryptCoreRequest r = newRequest(CC_OP_OPEN);
    writeU32(r, off::kind, CC_KIND_HASH);
    writeU32(r, off::selector1, 1);
    return openWith(r, context);
}

std::uint32_t CryptCoreOpenRandomContext(std::uint64_t& context)
{
    CryptCoreRequest r = newRequest(CC_OP_OPEN);
    writeU32(r, off::kind, CC_KIND_RANDOM);
    return openWith(r, context);
}

// The data pointer changes its role with final: while false it is input to hash, and when true it
// is where the digest is written.
std::uint32_t CryptCoreHashData(std::uint64_t context, std::uint8_t* data, std::uint32_t length, bool final)
{
    CryptCoreRequest r = newRequest(CC_OP_HASH);
    writeU64(r, off::handle, context);
    r[off::hashFinal] = final ? 1 : 0;
    writeAddress(r, off::hashAddress, data);
    writeU32(r, off::hashLength, length);
    return enterprise::CryptCoreOperation(r);
}

// Because the stream is addressed by position, a long body can be processed in pieces as long as
// each call passes the offset at which its piece starts. In counter mode the same call both
// encrypts and decrypts.
std::uint32_t CryptCoreTransform(std::uint64_t context, std::uint8_t* buffer, std::uint32_t length,
                                 std::uint32_t position)
{
    CryptCoreRequest r = newRequest(CC_OP_TRANSFORM);
    writeU64(r, off::handle, context);
    writeU32(r, off::position, position);
    writeAddress(r, off::dataAddress, buffer);
    writeU32(r, off::dataLength, length);
    return enterprise::CryptCoreOperation(r);
}

std::uint32_t CryptCoreGetRandom(std::uint64_t context, std::uint8_t* buffer, std::uint32_t length)
{
    CryptCoreRequest r = newRequest(CC_OP_RANDOM);
    writeU64(r, off::handle, context);
    writeAddress(r, off::randomAddress, buffer);
    writeU32(r, off::randomLength, length);
    return enterprise::CryptCoreOperation(r);
}

// On a failed status the buffer's content must not be used as random data. The size is narrowed to
// 32 bits for the request.
std::uint32_t CryptCoreRandom(std::span<std::uint8_t> buffer)
{
    if (!enterprise::CryptCoreSessionOpen())
        return codes::cryptcore::NoSession;
    std::uint64_t context = 0;
    if (const std::uint32_t status = CryptCoreOpenRandomContext(context); status != 0)
        return status;
    // The fill status is kept across the close, so that closing the context cannot hide a failed
    // fill.
    const std::uint32_t status = CryptCoreGetRandom(context, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    (void)CryptCoreCloseContext(context);
    return status;
}

std::uint32_t CryptCoreDigest(std::span<const std::uint8_t> bytes, SecureBuffer& digest20)
{
    std::uint64_t context = 0;
    if (const std::uint32_t status = CryptCoreOpenHashContext(context); status != 0)
        return status;
    // The device request names writable memory; the bytes are copied so the caller's stay const.
    SecureBuffer fed(bytes.data(), bytes.size());
    SecureBuffer digest(kDigestLength);
    // Two requests make one digest: the first feeds all the bytes, the second is final and
    // receives the 20-byte result. The second is skipped if the first fails, but the context is
    // closed either way.
    std::uint32_t status = CryptCoreHashData(context, fed.data(), static_cast<std::uint32_t>(fed.size()), false);
    if (status == 0)
        status = CryptCoreHashData(context, digest.data(), kDigestLength, true);
    (void)CryptCoreCloseContext(context);
    // The result is moved out on success alone; after a failure the caller's buffer is as it was.
    if (status == 0)
        digest20 = std::move(digest);
    return status;
}

void NotifyAccessFilter(bool starting)
{
    devicelink::DeviceHandle device;
    // The timeout is set before the open so that it is in place for the call; an absent filter
    // simply ends the notification.
    device.setTimeout(2000);
    if (!device.open(devicelink::devicePath(kAccessFilterDeviceName)))
        return;
    devicelink::DeviceReply reply;
    (void)device.call(starting ? kAccessFilterStart : kAccessFilterEnd, {}, reply);
}

} // namespace zxp::optical
