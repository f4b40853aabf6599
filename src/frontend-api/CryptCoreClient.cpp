/*
 * Talks to the crypto-core device through fixed-layout requests: an operation is written into a
 * request, sent, and its status or handle read back from the same request. The cc functions are
 * single steps on a device the caller passes in; the functions after them take the process's
 * device from Library and chain open, use and close into one call. Connection control goes by
 * separate control codes, and the connection is started before the device is handed out and ended
 * before it is closed. Data is transformed in the caller's buffer.
 */
#include "frontend-api/CryptCoreClient.h"

#include "base/ByteOrder.h"
#include "clients/cryptcore/CryptCoreDevice.h"
#include "clients/cryptcore/CryptCoreOps.h"
#include "clients/cryptcore/CryptCoreSettings.h"
#include "frontend-api/FeApiCodes.h"
#include "frontend-api/Library.h"
#include "frontend-api/Registry.h"
#include "frontend-api/ZxpFEApi.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace zxp::feapi {

using namespace cryptcore;

namespace {

// Two codes of its own tell a device that is not open from a request that could not be sent; any
// other value is the status the device wrote into the request.
std::uint32_t connection(CryptCoreDevice* device, std::uint32_t controlCode)
{
    if (device == nullptr || !device->isOpen())
        return codes::cryptcore::StartNotOpen;
    CryptCoreRequest r = newRequest(0);
    if (!device->ioctl(controlCode, r))
        return codes::cryptcore::StartNotSent;
    return readU32(r, off::status);
}

} // namespace

// The result of the startup is not looked at, so a non-null device means opened, not connected.
// The caller owns the pointer and gives it back through closeCryptCore.
CryptCoreDevice* openCryptCore()
{
    auto device = std::make_unique<CryptCoreDevice>();
    if (!device->open())
        return nullptr;
    (void)ccStartup(device.get());
    return device.release();
}

// Shutdown has to come before close, because connection() sends nothing to a device that is no
// longer open. The pointer is dead afterwards; null is accepted.
void closeCryptCore(CryptCoreDevice* device)
{
    if (device == nullptr)
        return;
    (void)ccShutdown(device);
    device->close();
    delete device;
}

std::uint32_t ccStartup(CryptCoreDevice* device)
{
    return connection(device, CC_CODE_STARTUP);
}

std::uint32_t ccShutdown(CryptCoreDevice* device)
{
    return connection(device, CC_CODE_SHUTDOWN);
}

// key32 and value32 must each point to 32 readable bytes: the request carries their addresses, not
// copies. `handle` is written only on status 0, and the caller then closes it with ccCloseHandle.
std::uint32_t ccOpenTransform(CryptCoreDevice* device, const std::uint8_t* key32, const std::uint8_t* value32,
                              std::uint64_t& handle)
{
    CryptCoreRequest r = newRequest(CC_OP_OPEN);
    writeU32(r, off::kind, CC_KIND_KEYED);
    writeU32(r, off::selector1, 2);
    writeU32(r, off::selector2, 2);
    writeU32(r, off::selector3, 2);
    writeU32(r, off::keyLength, 32);
    writeAddress(r, off::keyAddress, key32);
    writeAddress(r, off::valueAddress, value32);
    writeU32(r, off::valueLength, 32);
    const std::uint32_t st = ccOperate(device, r);
    // The handle is read before the wipe below, which clears the whole request whatever the
    // outcome.
    if (st == 0)
        handle = readU64(r, off::handle);
    secureWipe(r.data(), r.size());
    return st;
}

std::uint32_t ccOpenRandom(CryptCoreDevice* device, std::uint64_t& handle)
{
    return ccOpenRandomContext(device, handle);
}

// Overwrites `data` with the result. Each call asks for position 0, so a second call on the same
// handle does not carry on where the first ended.
std::uint32_t ccTransform(CryptCoreDevice* device, std::uint64_t handle, std::uint8_t* data, std::uint32_t length)
{
    CryptCoreRequest r = newRequest(CC_OP_TRANSFORM);
    writeU64(r, off::handle, handle);
    writeU32(r, off::position, 0);
    writeAddress(r, off::dataAddress, data);
    writeU32(r, off::dataLength, length);
    return ccOperate(device, r);
}

std::uint32_t ccCloseHandle(CryptCoreDevice* device, std::uint64_t handle)
{
    if (device == nullptr || !device->isOpen())
        return codes::cryptcore::NoSession;
    return ccCloseContext(device, handle);
}

std::uint32_t ccRandom20(CryptCoreDevice* device, std::uint64_t handle, std::uint8_t* out20)
{
    return ccFillRandom(device, handle, out20, 20);
}

// One-shot transform in place, used both to protect the auto-login record and to read it back. The
// key comes from the caller, the second value from the session settings.
bool transformWithKey(std::span<std::uint8_t> data, const std::uint8_t* key32)
{
    CryptCoreDevice* device = Library::instance().cryptCore();
    if (device == nullptr || !device->isOpen())
        return false;
    std::uint64_t handle = 0;
    if (ccOpenTransform(device, key32, cryptCoreSettings().sessionValue.data(), handle) != 0)
        return false;
    // The handle is closed whether or not the transform worked, and the close result does not
    // change the answer.
    const bool ok = ccTransform(device, handle, data.data(), static_cast<std::uint32_t>(data.size())) == 0;
    (void)ccCloseHandle(device, handle);
    return ok;
}

std::uint32_t unwrapWithWorkstationPair(std::span<std::uint8_t> data)
{
    CryptCoreDevice* device = Library::instance().cryptCore();
    if (device == nullptr || !device->isOpen())
        return codes::cryptcore::NoSession;
    // The workstation-key pair never leaves the device: the open names it by selector and carries
    // no key or value, so no user's process ever holds the secret that unwraps every workstation.
    CryptCoreRequest r = newRequest(CC_OP_OPEN);
    writeU32(r, off::kind, CC_KIND_KEYED);
    writeU32(r, off::selector1, CC_SELECT_WORKSTATION);
    writeU32(r, off::selector2, CC_SELECT_WORKSTATION);
    writeU32(r, off::selector3, CC_SELECT_CIPHER);
    // A failed open leaves no handle, so there is nothing to close.
    if (const std::uint32_t st = ccOperate(device, r); st != 0)
        return st;
    const std::uint64_t handle = readU64(r, off::handle);
    const std::uint32_t st = ccTransform(device, handle, data.data(), static_cast<std::uint32_t>(data.size()));
    (void)ccCloseHandle(device, handle);
    return st;
}

// Expects 36 bytes: the 4-byte tag, then the wrapped 32-byte key. key32 is assigned only on
// success; each failure returns the same code.
std::uint32_t readWorkstationKey(SecureBuffer& key32)
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, reg::kCentralCtrl, reg::kRead) != win::ERROR_SUCCESS)
        return code::GeneralFailure;
    win::DWORD type = 0;
    std::vector<std::uint8_t> raw;
    if (key.readValue(u"RoamingWSKey", type, raw) != win::ERROR_SUCCESS || type != win::REG_BINARY || raw.empty())
        return code::GeneralFailure;
    SecureBuffer value(raw.data(), raw.size());
    secureWipe(raw.data(), raw.size());
    // A value shorter than 4 bytes gets tag 0, which does not match, so it is refused without
    // reading past its end.
    const std::uint32_t tag = value.size() >= 4 ? loadLe32(value.data()) : 0;
    // The shape is checked before the device sees anything.
    if (tag != kDeviceFormTag || value.size() != 4 + 32)
        return code::GeneralFailure;
    // Only the 32 bytes after the tag are unwrapped, in place, so the key is then copied from
    // offset 4.
    if (unwrapWithWorkstationPair(value.span().subspan(4)) != 0)
        return code::GeneralFailure;
    key32 = SecureBuffer(value.data() + 4, 32);
    return code::Ok;
}

// out20 must have room for 20 bytes. The returned status is that of the open or the fill, not of
// the close.
std::uint32_t deviceRandom20(std::uint8_t* out20)
{
    CryptCoreDevice* device = Library::instance().cryptCore();
    if (device == nullptr || !device->isOpen())
        return codes::cryptcore::NoSession;
    std::uint64_t handle = 0;
    if (const std::uint32_t st = ccOpenRandom(device, handle); st != 0)
        return st;
    const std::uint32_t st = ccRandom20(device, handle, out20);
    // The source is closed again at once: nothing in the process keeps it.
    (void)ccCloseHandle(device, handle);
    return st;
}

} // namespace zxp::feapi

// Only bit 0 counts, and a missing value reads as 0: 3 gives TRUE, 2 gives FALSE. The auto-login
// code asks this both when storing and when replaying, so a change in between makes the stored
// record unreadable.
extern "C" BOOL ZxpFEApi_UseAlternateStorageMechanism(void)
{
    using namespace zxp::feapi;
    // A roaming mandatory profile, the other case, does not exist on this system.
    return (reg::readDword(zxp::win::HKEY_LOCAL_MACHINE, reg::kCentralCtrl, u"AppCompatFlags").value_or(0) & 1) != 0
               ? TRUE
               : FALSE;
}
