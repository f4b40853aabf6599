/*
 * Carries key-file requests from the enterprise client to the user's token agent. Each Poke
 * function opens its own connection, builds a fixed-size record, and has send put the record and
 * the data in one UpdateKeyFile frame. send copies the reply's status into the record, where the
 * caller reads it. A missing connection and a failed exchange have their own return codes, so they
 * can be told apart from a status the agent gave.
 */
#include "clients/vtoken/VirtualTokenClient.h"

#include "base/ByteOrder.h"
#include "clients/zxpapi/Protocol.h"
#include "clients/zxpapi/VirtualTokenRecord.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace zxp::vtoken {

namespace record = zxpapi::vtoken;
using zxpapi::protocol::Message;

namespace {

constexpr std::uint32_t kFlagsWordOffset = 12;
constexpr std::uint32_t kNoPasswordCheck = 0x40;
constexpr std::uint32_t kTypeIFlag = 0x200;
constexpr std::uint32_t kTypeIIFlag = 0x400;

// "<text>".
void logLine(const Log& log, std::string_view text, std::uint32_t value)
{
    if (!log)
        return;
    // Eight hex digits and the terminator, so any 32-bit value fits: 0xC00B001F prints as
    // C00B001F.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(value));
    std::string line(text);
    line.append(" : ").append(hex).append("\n");
    log(line);
}

// Member order matters: fd is initialised first, so error takes errno straight after the open.
// error means something only when fd is negative.
struct Connection
{
    int fd = OpenVirtualTokenDevice();
    int error = errno;
    ~Connection()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Sends the record and the data; false when the request was not delivered or not answered.
bool send(int fd, record::Record& r, std::span<const std::uint8_t> data)
{
    Message request;
    request.op(zxpapi::protocol::Op::UpdateKeyFile).raw(r.data(), r.size()).raw(data.data(), data.size());
    zxpapi::protocol::Message reply;
    if (!zxpapi::protocol::writeFrame(fd, request.bytes()) ||
        zxpapi::protocol::readFrame(fd, reply) != zxpapi::protocol::ReadResult::Ok)
        return false;
    zxpapi::protocol::Reader in(reply.bytes());
    const zxpapi::Status status = in.status();
    // A reply too short to hold a status counts as not answered.
    if (!in.ok())
        return false;
    storeLe32(r.data() + record::off::status, status.code);
    return true;
}

// Fields not set here stay zero, which is what PokeNewContents sends for the flags and both
// digests.
record::Record blankRecord(std::uint32_t operation, std::size_t dataLength)
{
    record::Record r{};
    storeLe32(r.data() + record::off::sessionId, static_cast<std::uint32_t>(::getsid(0)));
    storeLe32(r.data() + record::off::size, record::kRecordSize);
    storeLe32(r.data() + record::off::operation, operation);
    storeLe32(r.data() + record::off::dataLength, static_cast<std::uint32_t>(dataLength));
    return r;
}

} // namespace

int OpenVirtualTokenDevice()
{
    int error = 0;
    const int fd = zxpapi::protocol::connectAgentSocket(error);
    if (fd < 0)
        errno = error;
    return fd;
}

std::uint32_t PokeInitialKeyFile(const std::uint8_t (&first)[20], const std::uint8_t (&second)[20],
                                 std::span<std::uint8_t> data, std::uint32_t lockType, const Log& log)
{
    Connection device;
    if (device.fd < 0) {
        logLine(log, "Failed to open driver in PokeInitalKeyFile", static_cast<std::uint32_t>(device.error));
        return kNoDevice;
    }
    std::uint32_t flags = record::kFlagAlways;
    // The data's flags word is edited only where the data has one.
    const bool hasFlagsWord = data.size() >= kFlagsWordOffset + 4;
    // Data under 16 bytes has no such word: the edits below then touch only this local, while the
    // record's own flags are still set.
    std::uint32_t word = hasFlagsWord ? loadLe32(data.data() + kFlagsWordOffset) : 0;
    if (lockType == kLockTypeII) {
        flags |= record::kFlagLockTypeII;
        word = (word & ~kNoPasswordCheck) | kTypeIFlag | kTypeIIFlag;
    } else if (lockType == kLockTypeI) {
        flags |= record::kFlagLockTypeI;
        word |= kTypeIFlag;
    } else {
        if (log)
            log("Invalid lock mode.  Turn off.");
        word &= ~kNoPasswordCheck;
    }
    if (hasFlagsWord)
        storeLe32(data.data() + kFlagsWordOffset, word);

    record::Record r = blankRecord(record::kInstallInitial, data.size());
    storeLe32(r.data() + record::off::flags, flags);
    std::copy(std::begin(first), std::end(first), r.begin() + record::off::first);
    std::copy(std::begin(second), std::end(second), r.begin() + record::off::second);
    const bool delivered = send(device.fd, r, data);
    // Zeroes one range covering both digests, which relies on second lying after first in the
    // record. It comes before the delivery check so that both returns pass through it.
    std::fill(r.begin() + record::off::first, r.begin() + record::off::second + 20, 0);
    if (!delivered) {
        logLine(log, "IOCTL failed in PokeInitialKeyFile", static_cast<std::uint32_t>(errno));
        return kNotDelivered;
    }
    const std::uint32_t status = loadLe32(r.data() + record::off::status);
    if (status != 0)
        logLine(log, "Failure from IOCTL_VZXPTKN2_UPDATEKEYFILE in PokeInitialKeyFile", status);
    return status;
}

// Unlike the initial install, a non-zero status from the agent is returned without a log line.
std::uint32_t PokeNewContents(std::span<const std::uint8_t> data, const Log& log)
{
    Connection device;
    if (device.fd < 0) {
        logLine(log, "Failed to open driver in PokeNewContents", static_cast<std::uint32_t>(device.error));
        return kNoDevice;
    }
    record::Record r = blankRecord(record::kReplaceContents, data.size());
    if (!send(device.fd, r, data)) {
        logLine(log, "IOCTL failed in PokeNewContents", static_cast<std::uint32_t>(errno));
        return kNotDelivered;
    }
    return loadLe32(r.data() + record::off::status);
}

} // namespace zxp::vtoken
