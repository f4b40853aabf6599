#pragma once
// The enterprise client's session on the crypto-core device, which wraps its protected registry
// values. The context it opens is the device's own workstation-key pair, named by selector: the
// client holds no wrapping key, and a value wrapped here opens with the front-end library's
// workstation transform and the other way round.
#include <cstdint>
#include <span>

#include "clients/cryptcore/CryptCoreRequest.h"

namespace zxp::enterprise {

// Opens the device (once) and starts the session: 0, the device's status, or 0xC0030001 when the
// device is missing or the start-up request is not delivered. The client must not start without 0.
std::uint32_t CryptCoreStartup();
// Ends the session and closes the device; always 0.
std::uint32_t CryptCoreShutdown();
// True between a successful start-up and the shutdown.
bool CryptCoreSessionOpen();

// A context on the workstation pair: 0 with its handle (when asked for), 0xC0030002 without an
// open device, 0xC0030001 when the request is not delivered, else the device's status.
std::uint32_t CryptCoreOp1Request(std::uint64_t* handle);
// Releases a context: 0xC0030002 without an open session.
std::uint32_t CryptCoreOp2Request(std::uint64_t handle);
// Wraps or unwraps `data` in place with a context (the transform is its own inverse).
std::uint32_t CryptCoreOp4Request(std::uint64_t handle, std::span<std::uint8_t> data);

// Sends any operation record on the session's device: the record's status, or 0xC0030001 when it
// is not delivered (no device included). Other clients in the process build their own records.
std::uint32_t CryptCoreOperation(cryptcore::CryptCoreRequest& record);

} // namespace zxp::enterprise
