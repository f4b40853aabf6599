#include "disk/driver/CryptCoreClient.h"

#include <mutex>

#include "clients/cryptcore/CryptCoreSettings.h"
#include "formats/disk/Hash.h"
#include "platform/SecureBuffer.h"

namespace zxp::fde {

using namespace cryptcore;

namespace {

CryptCoreRequest blankRequest()
{
    CryptCoreRequest record{};
    const auto& tag = cryptCoreSettings().requestTag;
    std::copy(tag.begin(), tag.end(), record.begin());
    writeU32(record, off::size, kRequestSize);
    return record;
}

constexpr char kBufferKeyLabel[] = "ZXPFDE buffer transformation";

// The system data block's secret is also the workstation key: the server seals the security block
// and its workstation updates under it in counter mode. The buffer transformation serves every
// account and runs the stream at whatever counter and position the caller names, so under the secret
// itself it would open those and forge updates for anyone. It runs under a key made from the secret
// one way instead, which nothing else is encrypted under.
SecureBuffer bufferKey(const std::uint8_t* secret32)
{
    SecureBuffer key(disk::Sha256Hash::kDigestSize);
    disk::Sha256Hash hash;
    hash.Update(kBufferKeyLabel, sizeof kBufferKeyLabel - 1);
    hash.Update(secret32, 32);
    hash.Final(key.data());
    return key;
}

} // namespace

bool ZxpFdeCryptCoreSession::SendCryptCoreRequest(std::uint32_t code, CryptCoreRequest& record)
{
    std::shared_ptr<CryptCoreDevice> device;
    {
        std::shared_lock guard(m_lock);
        device = m_device;
    }
    // A request that never reached the device must not read as the device's success.
    if (!device || !device->ioctl(code, record)) {
        writeU32(record, off::status, codes::cryptcore::NoSession);
        return false;
    }
    return true;
}

bool ZxpFdeCryptCoreSession::exists() const
{
    std::shared_lock guard(m_lock);
    return m_device != nullptr;
}

std::uint32_t ZxpFdeCryptCoreSession::CC_Startup()
{
    std::unique_lock guard(m_lock);
    if (m_device)
        return codes::Ok;
    auto device = std::make_shared<CryptCoreDevice>();
    if (!device->open())
        return codes::cryptcore::NoSession;
    CryptCoreRequest record = blankRequest();
    record[off::operation] = 1;
    if (!device->ioctl(CC_CODE_STARTUP, record))
        return codes::cryptcore::NoSession;
    m_device = device;
    return readU32(record, off::status);
}

std::uint32_t ZxpFdeCryptCoreSession::CC_Shutdown()
{
    std::shared_ptr<CryptCoreDevice> device;
    {
        std::unique_lock guard(m_lock);
        device = std::move(m_device);
        m_device.reset();
    }
    if (!device)
        return codes::cryptcore::NoSession;
    CryptCoreRequest record = blankRequest();
    device->ioctl(CC_CODE_SHUTDOWN, record);
    device->close();
    return codes::Ok;
}

std::uint32_t ZxpFdeCryptCoreSession::CryptCoreOpenHandle(std::uint64_t* handle, const std::uint8_t* secondValue32,
                                                          const std::uint8_t* key32)
{
    if (!exists())
        return codes::cryptcore::NoSession;
    CryptCoreRequest record = blankRequest();
    writeU32(record, off::operation, CC_OP_OPEN);
    writeU32(record, off::kind, CC_KIND_KEYED);
    writeU32(record, off::selector1, CC_SELECT_CIPHER);
    writeU32(record, off::selector2, CC_SELECT_CIPHER);
    writeU32(record, off::selector3, CC_SELECT_CIPHER);
    writeU32(record, 44, 0);
    writeU32(record, off::keyLength, 32);
    writeAddress(record, off::keyAddress, key32);
    writeAddress(record, off::valueAddress, secondValue32);
    writeU32(record, off::valueLength, 32);
    SendCryptCoreRequest(CC_CODE_OPERATION, record);
    const std::uint32_t status = readU32(record, off::status);
    if (status == codes::Ok && handle != nullptr)
        *handle = readU64(record, off::handle);
    return status;
}

std::uint32_t ZxpFdeCryptCoreSession::CryptCoreTransform(std::uint64_t handle, std::uint8_t* data, std::uint32_t length,
                                                         std::uint32_t mode)
{
    if (!exists())
        return codes::cryptcore::NoSession;
    CryptCoreRequest record = blankRequest();
    writeU32(record, off::operation, CC_OP_TRANSFORM);
    writeU64(record, off::handle, handle);
    writeU32(record, off::position, mode);
    writeAddress(record, off::dataAddress, data);
    writeU32(record, off::dataLength, length);
    SendCryptCoreRequest(CC_CODE_OPERATION, record);
    return readU32(record, off::status);
}

std::uint32_t ZxpFdeCryptCoreSession::CryptCoreCloseHandle(std::uint64_t handle)
{
    if (!exists())
        return codes::cryptcore::NoSession;
    CryptCoreRequest record = blankRequest();
    writeU32(record, off::operation, CC_OP_CLOSE);
    writeU64(record, off::handle, handle);
    SendCryptCoreRequest(CC_CODE_OPERATION, record);
    return readU32(record, off::status);
}

std::uint32_t CryptBufferTransform(ZxpFdeCryptCoreSession& session, std::uint32_t systemDataFlags,
                                   const std::uint8_t* systemDataSecret32, const std::uint8_t* requestValue32,
                                   std::uint32_t mode, std::span<std::uint8_t> data)
{
    if ((systemDataFlags & kSystemDataCryptBufferEnabled) == 0)
        return kCryptBufferNotEnabled;
    std::uint64_t handle = 0;
    const SecureBuffer key = bufferKey(systemDataSecret32);
    if (!session.exists() || session.CryptCoreOpenHandle(&handle, requestValue32, key.data()) != codes::Ok)
        return kCryptBufferRefused;
    // A transformation that failed leaves the data as it was: it must not be answered as done.
    const std::uint32_t transformed =
        session.CryptCoreTransform(handle, data.data(), static_cast<std::uint32_t>(data.size()), mode);
    if (session.exists())
        session.CryptCoreCloseHandle(handle);
    return transformed == codes::Ok ? 0 : kCryptBufferRefused;
}

} // namespace zxp::fde
