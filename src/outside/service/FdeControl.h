#pragma once
// The service's way to the full-disk encryption driver host: one `ZxpFdeRequest` record per
// request on the host's private control device (or, for the few codes served only there, its
// public one). The record carries digests, so it lives in a wiped buffer.
#include <cstddef>
#include <cstdint>

#include "platform/SecureBuffer.h"

namespace zxp::service {

enum class FdeDevice
{
    Private,
    Public,
};

enum class FdeTransport
{
    Answered, // the record came back; its result field tells the outcome
    NoDevice, // no driver host serves the device on this machine
    Failed,   // the host refused the request at the transport or did not answer
};

inline constexpr std::uint32_t kFdeRecordSize = 1237;
inline constexpr std::uint32_t kFdeLargeRecordSize = 4096;
inline constexpr std::size_t kFdeResult = 4;
inline constexpr std::size_t kFdeParameters = 520;

// Results of the host that are no answer to the question.
inline constexpr std::uint32_t kDriverNotServed = 0xC0010022;
inline constexpr std::uint32_t kDriverUnhandled = 0xDEADDEAD;

// Control codes the service sends.
inline constexpr std::uint32_t kFdeEncryptDisk = 0x8004200C;
inline constexpr std::uint32_t kFdeStopOperation = 0x80042010;
inline constexpr std::uint32_t kFdeQueryProgress = 0x80042014;
inline constexpr std::uint32_t kFdeDecryptDisk = 0x80042054;
inline constexpr std::uint32_t kFdeResume = 0x80042068;
inline constexpr std::uint32_t kFdeQuerySystem = 0x80042040;
inline constexpr std::uint32_t kFdeUserAdmin = 0x80042024;
inline constexpr std::uint32_t kFdeReadStatusBlock = 0x80042078;
inline constexpr std::uint32_t kFdePreCheck = 0x8004207C;
inline constexpr std::uint32_t kFdeGetDiskLayout = 0x800520C4; // public device, 4096 bytes
inline constexpr std::uint32_t kFdeSetKeyboard = 0x800520FC;   // public device, 4096 bytes

// One request record: the size field set, the result preset to "not handled", the rest zero.
class FdeRecord
{
public:
    explicit FdeRecord(std::uint32_t size = kFdeRecordSize);
    std::uint8_t* data() { return m_bytes.data(); }
    const std::uint8_t* data() const { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    // The disk selector in its number form (0xFFFF, then the disk number).
    void selectDisk(std::uint32_t disk);
    std::uint32_t result() const;
    std::uint8_t u8(std::size_t offset) const { return m_bytes.data()[offset]; }
    std::uint32_t u32(std::size_t offset) const;
    std::uint64_t u64(std::size_t offset) const;
    void putU32(std::size_t offset, std::uint32_t value);

private:
    SecureBuffer m_bytes;
};

class FdeControl
{
public:
    virtual ~FdeControl() = default;
    // Sends the record and puts the answer in its place.
    virtual FdeTransport send(FdeDevice device, std::uint32_t code, FdeRecord& record) = 0;
};

// The driver host's control devices, opened for each request.
class DriverHostControl final : public FdeControl
{
public:
    FdeTransport send(FdeDevice device, std::uint32_t code, FdeRecord& record) override;
};

} // namespace zxp::service
