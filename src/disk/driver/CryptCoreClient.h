#pragma once
// The driver's one session with the crypto-core device, and the buffer transformation that the
// public control device offers under a handle made from a key derived from the system data block's
// random secret (never the secret itself, which is the workstation key).
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>

#include "clients/cryptcore/CryptCoreDevice.h"
#include "clients/fdecontrol/FdeProtocol.h"

namespace zxp::fde {

class ZxpFdeCryptCoreSession
{
public:
    // 0 at once when a session exists; 0xC0030002 when the device cannot be opened; else the
    // status of the start request.
    std::uint32_t CC_Startup();
    // 0xC0030002 when no session exists; else ends it and answers 0.
    std::uint32_t CC_Shutdown();
    std::uint32_t CryptCoreOpenHandle(std::uint64_t* handle, const std::uint8_t* secondValue32,
                                      const std::uint8_t* key32);
    std::uint32_t CryptCoreTransform(std::uint64_t handle, std::uint8_t* data, std::uint32_t length,
                                     std::uint32_t mode);
    std::uint32_t CryptCoreCloseHandle(std::uint64_t handle);
    bool exists() const;

private:
    // False when the request could not be delivered; the record's status then reads 0xC0030002.
    bool SendCryptCoreRequest(std::uint32_t code, cryptcore::CryptCoreRequest& record);

    mutable std::shared_mutex m_lock; // written at start-up, re-initialisation and unload only
    std::shared_ptr<cryptcore::CryptCoreDevice> m_device;
};

// Result codes of the transformation (those of the control records).
inline constexpr std::uint32_t kCryptBufferRefused = kResultRefused;
inline constexpr std::uint32_t kCryptBufferNotEnabled = kResultNoBufferSecret;
// Bit 0x2 of the system data block's flag word enables the transformation.
inline constexpr std::uint32_t kSystemDataCryptBufferEnabled = 0x2;

// Transforms the caller's data in place: 0, 0xC0010026 when the system data block does not enable
// it, 0xC0010005 when there is no session or the device refuses the handle or the transformation.
std::uint32_t CryptBufferTransform(ZxpFdeCryptCoreSession& session, std::uint32_t systemDataFlags,
                                   const std::uint8_t* systemDataSecret32, const std::uint8_t* requestValue32,
                                   std::uint32_t mode, std::span<std::uint8_t> data);

} // namespace zxp::fde
