#include "disk/driver/FilterDevice.h"

#include "devices/kernel/Pool.h"
#include "disk/driver/ConversionThreads.h"
#include "disk/driver/Driver.h"
#include "disk/driver/FilterControl.h"
#include "disk/driver/SectorMap.h"

namespace zxp::fde {

using namespace kernel;

namespace {

constexpr std::uint32_t kEntropyRequests = 1000;

NTSTATUS complete(IoRequest& request, NTSTATUS status)
{
    if (!NT_SUCCESS(status))
        request.information = 0;
    IoCompleteRequest(request, status);
    return status;
}

} // namespace

NTSTATUS ZxpFdeFilterDevice::dispatch(IoRequest& request)
{
    // Once the removal has begun the disk object is being taken apart: nothing may reach it.
    RemoveLockHold hold(m_removeLock);
    if (!hold)
        return complete(request, STATUS_NO_SUCH_DEVICE);
    switch (request.major) {
    case IrpMajor::Create:
    case IrpMajor::Close:
    case IrpMajor::Cleanup:
        return complete(request, STATUS_SUCCESS);
    case IrpMajor::Read:
    case IrpMajor::Write:
        // The transforms work on whole units: a partial one would go out or come back untransformed.
        if (request.byteOffset % 512 != 0 || request.length % 512 != 0)
            return complete(request, STATUS_INVALID_PARAMETER);
        // The first requests of a run still carry some timing entropy worth having.
        if (ZxpFdeState().readWriteCounter.fetch_add(1) + 1 < kEntropyRequests)
            GatherEntropy();
        return request.major == IrpMajor::Read ? FilterRead(request) : FilterWrite(request);
    case IrpMajor::DeviceControl:
        return FilterDeviceControl(m_disk, request);
    default:
        if (m_disk.lowerDevice == nullptr)
            return complete(request, STATUS_NO_SUCH_DEVICE);
        return IoCallDriver(*m_disk.lowerDevice, request);
    }
}

bool ZxpFdeFilterDevice::routeThroughQueue(IoRequest& request, ZxpFdeDirectTicket& ticket, NTSTATUS& answer)
{
    const std::uint32_t bytesPerSector = m_disk.sectorSize != 0 ? m_disk.sectorSize : 512;
    const std::uint64_t first = request.byteOffset / bytesPerSector;
    const std::uint64_t count =
        (request.byteOffset % bytesPerSector + std::uint64_t{request.length} + bytesPerSector - 1) / bytesPerSector;
    // The ticket comes first and the conversion's state is read after it: a thread that starts later
    // drains this ticket before it touches a sector, and one that started earlier is seen running here.
    const bool admitted = m_disk.directIo.enter(ticket, first, count);
    const bool converting = m_disk.conversionThreadRunning.load() != 0;
    if (admitted && !converting)
        return false;
    if (converting && m_disk.removing.load()) {
        ticket.leave();
        answer = complete(request, STATUS_NO_SUCH_DEVICE);
        return true;
    }
    if (admitted && RegionRangeState(m_disk, static_cast<std::int64_t>(first), request.length / bytesPerSector) == 2)
        return false;
    ticket.leave();
    if (!m_disk.syncQueue) {
        answer = complete(request, STATUS_DEVICE_NOT_READY);
        return true;
    }
    answer = m_disk.syncQueue->QueueIoRequest(m_disk, request);
    if (answer != STATUS_PENDING)
        answer = complete(request, answer);
    return true;
}

NTSTATUS ZxpFdeFilterDevice::FilterRead(IoRequest& request)
{
    if (RemovableLockedOut(m_disk) && request.byteOffset > m_disk.recordSector * 512)
        return complete(request, STATUS_ACCESS_DENIED);
    ZxpFdeDirectTicket ticket;
    NTSTATUS answer = STATUS_SUCCESS;
    if (routeThroughQueue(request, ticket, answer))
        return answer;
    NTSTATUS status = m_disk.ForwardAndWait(request);
    if (NT_SUCCESS(status)) {
        std::uint8_t* data = requestDataAddress(request);
        // Data that cannot be reached cannot be decrypted, and ciphertext is never handed on.
        if (data == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            const std::uint64_t transferred = std::min<std::uint64_t>(request.information, request.length);
            status = DecryptAfterRead(m_disk, data, data, static_cast<std::uint32_t>(transferred / 512),
                                      request.byteOffset, false);
        }
    }
    ticket.leave();
    return complete(request, status);
}

NTSTATUS ZxpFdeFilterDevice::FilterWrite(IoRequest& request)
{
    if (m_disk.metadataPresent != 0 && request.byteOffset / 512 == m_disk.recordSector) {
        request.information = 0;
        return complete(request, STATUS_SUCCESS);
    }
    if (RemovableLockedOut(m_disk))
        return complete(request, STATUS_ACCESS_DENIED);
    // Without the key a write into the encrypted region would put plaintext among the ciphertext.
    if (WriteNeedsMissingKey(m_disk, request.byteOffset, request.length / 512))
        return complete(request, STATUS_ACCESS_DENIED);
    ZxpFdeDirectTicket ticket;
    NTSTATUS answer = STATUS_SUCCESS;
    if (routeThroughQueue(request, ticket, answer))
        return answer;

    const std::uint8_t* callerData = requestDataAddress(request);
    // The thread's own bounce block: a fresh one per write cost more than the write's encryption.
    const ScratchBuffer bounce(request.length, poolTag("zxpb"));
    if (callerData == nullptr || (!bounce && request.length != 0))
        return complete(request, STATUS_INSUFFICIENT_RESOURCES);
    NTSTATUS status =
        EncryptForWrite(m_disk, bounce.data(), callerData, request.length / 512, request.byteOffset, false);
    if (!NT_SUCCESS(status))
        return complete(request, status);
    Mdl bounceMdl{bounce.data(), request.length};
    Mdl* callerMdl = request.mdl;
    std::uint8_t* callerBuffer = request.userBuffer;
    request.mdl = &bounceMdl;
    request.userBuffer = bounce.data();
    status = m_disk.ForwardAndWait(request);
    request.mdl = callerMdl;
    request.userBuffer = callerBuffer;
    ticket.leave();
    return complete(request, status);
}

void ZxpFdeFilterDevice::SurpriseRemoval()
{
    m_surpriseRemoved = true;
    setPnpState(kPnpSurpriseRemoved);
}

void ZxpFdeFilterDevice::RemoveDevice(CZXPFDE_Driver& context)
{
    setPnpState(kPnpRemoved);
    StopConversion(m_disk, kStopCodeRemoval);
    m_disk.removing = true;
    RemoveDiskObject(context, m_disk);
    m_removeLock.releaseAllAndWait();
    DestroyDisk(m_disk);
}

void DrainDirectRequests(ZxpFdeDisk& disk)
{
    disk.directIo.drain();
}

} // namespace zxp::fde
