/*
 * Builds crypto-core requests and sends them through ccOperate, which folds delivery failure and
 * device status into one result. An open yields a context number that the hash, random and close
 * calls put into their own records; the sender closes it when done.
 */
#include "clients/cryptcore/CryptCoreOps.h"

namespace zxp::cryptcore {

// A null device counts as an undelivered request. The status field is read only after delivery,
// since before that it is not the device's.
std::uint32_t ccOperate(CryptCoreDevice* device, CryptCoreRequest& record)
{
    if (device == nullptr || !device->ioctl(CC_CODE_OPERATION, record))
        return codes::cryptcore::RequestFailed;
    return readU32(record, off::status);
}

namespace {

std::uint32_t openContext(CryptCoreDevice* device, std::uint32_t kind, std::uint32_t selector, std::uint64_t& context)
{
    CryptCoreRequest r = newRequest(CC_OP_OPEN);
    writeU32(r, off::kind, kind);
    writeU32(r, off::selector1, selector);
    const std::uint32_t st = ccOperate(device, r);
    // On failure the caller's context variable keeps its old value.
    if (st == 0)
        context = readU64(r, off::handle);
    return st;
}

} // namespace

std::uint32_t ccOpenRandomContext(CryptCoreDevice* device, std::uint64_t& context)
{
    return openContext(device, CC_KIND_RANDOM, 0, context);
}

std::uint32_t ccOpenHashContext(CryptCoreDevice* device, std::uint64_t& context)
{
    return openContext(device, CC_KIND_HASH, 1, context);
}

std::uint32_t ccCloseContext(CryptCoreDevice* device, std::uint64_t context)
{
    CryptCoreRequest r = newRequest(CC_OP_CLOSE);
    writeU64(r, off::handle, context);
    return ccOperate(device, r);
}

// Hashing three bytes takes two calls: length 3 without final, then final with a separate or
// reused buffer of at least 20. Bytes already in the buffer on the final call are not hashed.
std::uint32_t ccHashData(CryptCoreDevice* device, std::uint64_t context, std::uint8_t* data, std::uint32_t length,
                         bool final)
{
    CryptCoreRequest r = newRequest(CC_OP_HASH);
    writeU64(r, off::handle, context);
    r[off::hashFinal] = final ? 1 : 0;
    writeAddress(r, off::hashAddress, data);
    writeU32(r, off::hashLength, length);
    return ccOperate(device, r);
}

std::uint32_t ccFillRandom(CryptCoreDevice* device, std::uint64_t context, std::uint8_t* buffer, std::uint32_t length)
{
    CryptCoreRequest r = newRequest(CC_OP_RANDOM);
    writeU64(r, off::handle, context);
    writeAddress(r, off::randomAddress, buffer);
    writeU32(r, off::randomLength, length);
    return ccOperate(device, r);
}

} // namespace zxp::cryptcore
