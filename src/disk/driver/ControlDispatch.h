#pragma once
// The two control devices' request routines: the length and size rules every request passes
// before a handler runs, and the codes that are served. The outcome of a served request travels in
// the record's result field; the transport status reports only the length and size checks.
#include <cstddef>
#include <cstdint>

#include "disk/kernel/ControlDevice.h"

namespace zxp::fde {

class CZXPFDE_Driver;

inline constexpr char kPrivateDeviceName[] = "ZXPFde_CDO";
inline constexpr char kPublicDeviceName[] = "ZXPFdePub_CDO";

// `ZxpFdeRequest`: record size (32-bit) at 0, result code (32-bit) at 4, disk selector 8..519,
// parameters from 520.
inline constexpr std::uint32_t kRecordSize = 1237;
inline constexpr std::uint32_t kLargeRecordSize = 4096;
inline constexpr std::size_t kRecordSizeField = 0;
inline constexpr std::size_t kRecordResult = 4;
inline constexpr std::size_t kRecordParameters = 520;

inline constexpr std::uint32_t kResultUnhandled = 0xDEADDEAD;
inline constexpr std::uint32_t kResultRefused = 0xC0010005;
inline constexpr std::uint32_t kResultNotServed = 0xC0010022;
inline constexpr std::uint32_t kResultPassiveMode = 0xC0010023;

inline constexpr std::uint32_t IOCTL_ZXPFDE_GETVERSION = 0x80042000;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_GETVERSION = 0x800560C8;

// Driver version 1.3.76.78, as the version codes report it at 520, 524, 528 and 532.
inline constexpr std::uint32_t kDriverVersion[4] = {1, 3, 76, 78};

// The record size each device expects for a code.
std::uint32_t PrivateRecordSize(std::uint32_t code);
std::uint32_t PublicRecordSize(std::uint32_t code);

kernel::NTSTATUS DispatchPrivateRequest(CZXPFDE_Driver& context, const kernel::ControlPeer& peer,
                                        kernel::ControlRequest& request);
kernel::NTSTATUS DispatchPublicRequest(CZXPFDE_Driver& context, const kernel::ControlPeer& peer,
                                       kernel::ControlRequest& request);

} // namespace zxp::fde
