/*
 * Carries crypto requests to a device over a link. The request record holds addresses in the
 * caller's memory, so ioctl picks out the buffers an operation uses, and send copies their bytes
 * behind the record and puts the output back. Long data goes out as several requests. Two results
 * must be kept apart: the bool tells whether the exchange took place, the record's status field
 * how the operation ended. The device must be open before the first request.
 */
#include "clients/cryptcore/CryptCoreDevice.h"

#include <algorithm>
#include <vector>

#include "clients/cryptcore/CryptCoreEngine.h"
#include "clients/cryptcore/CryptCoreSettings.h"
#include "platform/SecureBuffer.h"

namespace zxp::cryptcore {
namespace {

// Data beyond this is sent in several requests (the stream position keeps them in step).
constexpr std::size_t kChunk = 1u << 20;
// Lengths a sender may give for keys, salts and IVs; anything longer is not dereferenced.
constexpr std::size_t kMaxSmallField = 64;

// Sends a request whose data is longer than one request carries as several, each naming its own
// length; the first failing status ends it and is the status of the whole.
template <typename Send> bool inPieces(CryptCoreRequest& record, std::size_t lengthField, Send send)
{
    const std::uint32_t length = readU32(record, lengthField);
    // The pieces change a copy, so the caller's record keeps its full length and takes over only
    // the final status.
    CryptCoreRequest piece = record;
    std::size_t done = 0;
    // The body runs at least once, so a length of 0 still sends one request and gets a status. A
    // length of 2.5 MiB makes three requests: 1 MiB, 1 MiB and 0.5 MiB.
    do {
        const std::size_t n = std::min<std::size_t>(kChunk, length - done);
        writeU32(piece, lengthField, static_cast<std::uint32_t>(n));
        // When a piece cannot be exchanged, the caller's record is left without a new status, so
        // the status must not be read after false.
        if (!send(piece, done, n))
            return false;
        done += n;
    } while (done < length && readU32(piece, off::status) == codes::Ok);
    writeU32(record, off::status, readU32(piece, off::status));
    return true;
}

// A length of 64 passes and 65 becomes 0. The record still carries the original length, so only
// the bytes are held back.
std::size_t fieldLength(const CryptCoreRequest& record, std::size_t at, std::size_t limit)
{
    const std::size_t n = readU32(record, at);
    return n <= limit ? n : 0;
}

} // namespace

bool CryptCoreDevice::open()
{
    return m_link.open(devicelink::devicePath(kCryptCoreDeviceName));
}

// Sends the record, the stream offset as 8 little-endian bytes, then a, b and c with nothing
// between them. The reply is a record followed by the output, which must be exactly outLength
// bytes long.
bool CryptCoreDevice::send(std::uint32_t code, CryptCoreRequest& record, std::uint64_t streamOffset,
                           const std::uint8_t* a, std::size_t aLength, const std::uint8_t* b, std::size_t bLength,
                           const std::uint8_t* c, std::size_t cLength, std::uint8_t* out, std::size_t outLength)
{
    // A null pointer stands for no bytes; the device then finds the lengths wrong and says so.
    if (a == nullptr)
        aLength = 0;
    if (b == nullptr)
        bLength = 0;
    if (c == nullptr)
        cLength = 0;
    std::vector<std::uint8_t> payload;
    // Reserving the full size keeps the vector from moving while it grows; a move would leave key
    // bytes in freed memory that the wipe below does not reach.
    payload.reserve(kRequestSize + 8 + aLength + bLength + cLength);
    payload.assign(record.begin(), record.end());
    std::uint8_t offsetField[8];
    storeLe64(offsetField, streamOffset);
    payload.insert(payload.end(), offsetField, offsetField + 8);
    payload.insert(payload.end(), a, a + aLength);
    payload.insert(payload.end(), b, b + bLength);
    payload.insert(payload.end(), c, c + cLength);
    devicelink::DeviceReply reply;
    const bool delivered = m_link.call(code, payload, reply);
    // Wiped before the result is looked at, so a failed call leaves no key or data bytes behind
    // either.
    secureWipe(payload.data(), payload.size());
    bool ok = delivered && reply.error == 0 && reply.data.size() >= kRequestSize;
    if (ok) {
        CryptCoreRequest answer;
        std::copy_n(reply.data.begin(), kRequestSize, answer.begin());
        const std::uint32_t status = readU32(answer, off::status);
        // Only the status, and after a successful open the handle, are taken from the answer; the
        // caller's addresses and lengths stay as they were.
        writeU32(record, off::status, status);
        if (status == codes::Ok && code == CC_CODE_OPERATION && readU32(record, off::operation) == CC_OP_OPEN)
            writeU64(record, off::handle, readU64(answer, off::handle));
        const std::size_t produced = reply.data.size() - kRequestSize;
        // Output with nowhere to go (a null address) must not pass for success.
        if (status == codes::Ok && produced != outLength)
            writeU32(record, off::status, codes::cryptcore::Malformed);
        else if (status == codes::Ok && produced != 0)
            std::copy_n(reply.data.begin() + kRequestSize, produced, out);
    }
    secureWipe(reply.data.data(), reply.data.size());
    return ok;
}

bool CryptCoreDevice::ioctl(std::uint32_t code, CryptCoreRequest& record)
{
    if (code != CC_CODE_OPERATION)
        return send(code, record, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
    switch (readU32(record, off::operation)) {
    case CC_OP_OPEN: {
        // Only the keyed kind has key and value bytes to bring along; for other kinds the record
        // says it all.
        if (readU32(record, off::kind) != CC_KIND_KEYED)
            return send(code, record, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
        // The third field is sent only for a password; otherwise it is left out even if the record
        // holds an address for it.
        const bool password = readU32(record, off::selector1) == CC_SELECT_PASSWORD;
        return send(code, record, 0, readAddress(record, off::keyAddress),
                    fieldLength(record, off::keyLength, kMaxSmallField), readAddress(record, off::valueAddress),
                    fieldLength(record, off::valueLength, kMaxSmallField),
                    password ? readAddress(record, off::ivAddress) : nullptr,
                    password ? fieldLength(record, off::ivLength, kMaxSmallField) : 0, nullptr, 0);
    }
    case CC_OP_HASH: {
        std::uint8_t* data = readAddress(record, off::hashAddress);
        // The same address field serves both ways: it names the input while hashing and receives
        // the 20-byte digest at the end.
        if (record[off::hashFinal] != 0)
            return send(code, record, 0, nullptr, 0, nullptr, 0, nullptr, 0, data, data != nullptr ? 20 : 0);
        return inPieces(record, off::hashLength, [&](CryptCoreRequest& piece, std::size_t done, std::size_t n) {
            return send(code, piece, 0, data != nullptr ? data + done : nullptr, n, nullptr, 0, nullptr, 0, nullptr, 0);
        });
    }
    case CC_OP_TRANSFORM: {
        std::uint8_t* data = readAddress(record, off::dataAddress);
        return inPieces(record, off::dataLength, [&](CryptCoreRequest& piece, std::size_t done, std::size_t n) {
            std::uint8_t* at = data != nullptr ? data + done : nullptr;
            // Works in place, with `at` as both source and target. The offset counts from the
            // start of this call, so the third piece starts at 2097152. If a later piece fails,
            // the earlier ones are already changed in the caller's buffer.
            return send(code, piece, done, at, n, nullptr, 0, nullptr, 0, at, at != nullptr ? n : 0);
        });
    }
    case CC_OP_RANDOM: {
        std::uint8_t* buffer = readAddress(record, off::randomAddress);
        return inPieces(record, off::randomLength, [&](CryptCoreRequest& piece, std::size_t done, std::size_t n) {
            std::uint8_t* at = buffer != nullptr ? buffer + done : nullptr;
            return send(code, piece, 0, nullptr, 0, nullptr, 0, nullptr, 0, at, at != nullptr ? n : 0);
        });
    }
    default:
        return send(code, record, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
    }
}

CryptCoreRequest newRequest(std::uint32_t operation)
{
    // Starting from zeros leaves every address null and every length 0 until the caller fills them
    // in.
    CryptCoreRequest r{};
    const auto& tag = cryptCoreSettings().requestTag;
    std::copy(tag.begin(), tag.end(), r.begin());
    writeU32(r, off::size, kRequestSize);
    writeU32(r, off::operation, operation);
    return r;
}

// The caller owns the returned device and gives it back through cc_close; null means it could not
// be opened.
CryptCoreDevice* cc_open()
{
    auto device = std::make_unique<CryptCoreDevice>();
    return device->open() ? device.release() : nullptr;
}

// A null device gives false, so the result of a failed cc_open may be passed on.
bool cc_ioctl(CryptCoreDevice* device, std::uint32_t code, CryptCoreRequest& record)
{
    return device != nullptr && device->ioctl(code, record);
}

void cc_close(CryptCoreDevice* device)
{
    delete device;
}

} // namespace zxp::cryptcore
