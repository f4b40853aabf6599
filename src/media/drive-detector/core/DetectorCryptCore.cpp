/*
 * Gives the process one shared connection to the crypto-core device and sends random and hash
 * requests over it. StartCryptoCore opens the device and marks the core started; until that
 * succeeds, the context calls are turned away before they reach the device. GetRandomBytes and
 * PasswordDigest each open a context, use it and close it, taking the lock anew for every step, so
 * calls of other threads may fall in between. After StopCryptoCore a new start is needed.
 */
#include "media/drive-detector/core/DetectorCryptCore.h"

#include <memory>
#include <mutex>

#include "base/codes/CryptCoreCodes.h"
#include "clients/cryptcore/CryptCoreOps.h"
#include "platform/registry/RegistryKey.h"

namespace zxp::rdd {

using namespace cryptcore;

namespace {

constexpr char16_t kCryptParametersKey[] = u"SYSTEM\\CurrentControlSet\\services\\ZXPCRYPT\\parameters";
constexpr std::size_t kDigestSize = 20;

struct Core
{
    std::mutex lock;
    std::unique_ptr<CryptCoreDevice> device;
    // Follows the device's start status, not the handle: after a refused start the device stays
    // open while this is false.
    bool started = false;
};

Core& core()
{
    static Core c;
    return c;
}

// Runs a context call on the started core, under the lock that serialises the process's calls.
template <typename F> std::uint32_t onStarted(F&& f)
{
    Core& c = core();
    // The mutex is not recursive, so f must not call back into a function here that takes it.
    std::lock_guard guard(c.lock);
    if (!c.started)
        return codes::cryptcore::NoSession;
    return f(c.device.get());
}

} // namespace

bool readForceFips()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kCryptParametersKey) != win::ERROR_SUCCESS)
        return false;
    return key.readDword(u"ForceFIPS").value_or(0) != 0;
}

std::uint32_t StartCryptoCore(bool forceFips)
{
    Core& c = core();
    std::lock_guard guard(c.lock);
    if (!c.device) {
        auto device = std::make_unique<CryptCoreDevice>();
        if (!device->open())
            return codes::cryptcore::RequestFailed;
        // Stored only once open has succeeded. A failed open leaves the pointer null for the next
        // try, while a failed start request keeps the handle, and a retry sends just the request
        // again.
        c.device = std::move(device);
    }
    CryptCoreRequest r = newRequest(0);
    r[off::operation] = forceFips ? 1 : 0;
    if (!c.device->ioctl(CC_CODE_STARTUP, r))
        return codes::cryptcore::RequestFailed;
    const std::uint32_t status = readU32(r, off::status);
    c.started = status == 0;
    return status;
}

std::uint32_t StopCryptoCore()
{
    Core& c = core();
    std::lock_guard guard(c.lock);
    if (c.device) {
        CryptCoreRequest r = newRequest(0);
        (void)c.device->ioctl(CC_CODE_SHUTDOWN, r);
        c.device->close();
        c.device.reset();
    }
    c.started = false;
    return 0;
}

std::uint32_t OpenRandomContext(std::uint64_t& context)
{
    return onStarted([&](CryptCoreDevice* d) { return ccOpenRandomContext(d, context); });
}

std::uint32_t OpenHashContext(std::uint64_t& context)
{
    return onStarted([&](CryptCoreDevice* d) { return ccOpenHashContext(d, context); });
}

std::uint32_t CloseContext(std::uint64_t context)
{
    return onStarted([&](CryptCoreDevice* d) { return ccCloseContext(d, context); });
}

std::uint32_t FillRandom(std::uint64_t context, std::uint8_t* buffer, std::uint32_t length)
{
    return onStarted([&](CryptCoreDevice* d) { return ccFillRandom(d, context, buffer, length); });
}

std::uint32_t HashData(std::uint64_t context, std::uint8_t* data, std::uint32_t length, bool final)
{
    return onStarted([&](CryptCoreDevice* d) { return ccHashData(d, context, data, length, final); });
}

std::uint32_t GetRandomBytes(std::span<std::uint8_t> buffer)
{
    std::uint64_t context = 0;
    if (const std::uint32_t r = OpenRandomContext(context); r != 0)
        return r;
    const std::uint32_t r = FillRandom(context, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    (void)CloseContext(context);
    return r;
}

std::uint32_t PasswordDigest(std::string_view narrowPassword, SecureBuffer& digest20)
{
    std::uint64_t context = 0;
    if (const std::uint32_t r = OpenHashContext(context); r != 0)
        return r;
    // HashData takes a writable pointer, so the password is hashed from a copy and not through the
    // caller's view.
    SecureBuffer text(reinterpret_cast<const std::uint8_t*>(narrowPassword.data()), narrowPassword.size());
    SecureBuffer digest(kDigestSize);
    // The first call feeds the text; the second, with final set, brings no text but the 20 bytes
    // of room for the result.
    std::uint32_t r = HashData(context, text.data(), static_cast<std::uint32_t>(text.size()), false);
    if (r == 0)
        r = HashData(context, digest.data(), kDigestSize, true);
    (void)CloseContext(context);
    // On failure digest20 keeps what it held before.
    if (r == 0)
        digest20 = std::move(digest);
    return r;
}

} // namespace zxp::rdd
