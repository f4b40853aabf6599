/*
 * Carries requests to a device and brings back their outcome. sendDeviceControl builds a request
 * over a pool buffer and hands it to IoCallDriverAndWait, which swaps in its own completion,
 * dispatches, and sleeps until IoCompleteRequest has stored the status and run that completion. A
 * device that never completes a request therefore blocks its sender for good. Mappings made for
 * requestDataAddress share one process-wide counter that can make them fail on purpose.
 */
#include "devices/kernel/Io.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "devices/kernel/Pool.h"
#include "devices/kernel/Sync.h"

namespace zxp::kernel {
namespace {

std::atomic<int> g_mappingFaultSkip{-1};

// A skip of 2 counts down 2, 1, 0 over two successful mappings, then stays at 0 and fails the rest
// until the counter is set again. A lost exchange reloads skip and retries, so concurrent mappings
// each use up one count.
bool mappingFails()
{
    int skip = g_mappingFaultSkip.load();
    while (skip >= 0) {
        if (skip == 0)
            return true;
        if (g_mappingFaultSkip.compare_exchange_weak(skip, skip - 1))
            return false;
    }
    return false;
}

} // namespace

std::uint8_t* MmGetSystemAddressForMdlSafe(const Mdl* mdl)
{
    if (mdl == nullptr || mappingFails())
        return nullptr;
    return mdl->address;
}

ScopedMappingFault::ScopedMappingFault(int skip)
{
    g_mappingFaultSkip = skip;
}

ScopedMappingFault::~ScopedMappingFault()
{
    g_mappingFaultSkip = -1;
}

std::uint8_t* requestDataAddress(const IoRequest& request)
{
    if (request.mdl != nullptr)
        return MmGetSystemAddressForMdlSafe(request.mdl);
    return request.userBuffer;
}

void IoMarkIrpPending(IoRequest& request)
{
    request.pending = true;
}

void IoCompleteRequest(IoRequest& request, NTSTATUS status)
{
    request.status = status;
    if (request.onComplete) {
        // The completion may free the request's owner's state; it runs last.
        auto completion = request.onComplete;
        // Runs from a copy, since IoCallDriverAndWait may wake and put the saved completion back
        // into the request while this call is still going.
        completion(request);
    }
}

NTSTATUS IoCallDriver(DeviceObject& device, IoRequest& request)
{
    return device.dispatch(request);
}

NTSTATUS IoCallDriverAndWait(DeviceObject& device, IoRequest& request)
{
    KernelEvent done(EventType::Notification);
    auto saved = std::move(request.onComplete);
    request.onComplete = [&done](IoRequest&) { done.set(); };
    request.status = STATUS_PENDING;
    // The return value may be only STATUS_PENDING, so the outcome is read from the request after
    // the wait.
    IoCallDriver(device, request);
    done.wait();
    request.onComplete = std::move(saved);
    return request.status;
}

NTSTATUS sendDeviceControl(DeviceObject& device, std::uint32_t code, std::span<const std::uint8_t> input,
                           std::span<std::uint8_t> output, std::uint64_t* returned, bool internal)
{
    if (returned != nullptr)
        *returned = 0;
    const std::size_t size = std::max(input.size(), output.size());
    PoolBuffer buffer(std::max<std::size_t>(size, 1), poolTag("zxio"));
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (!input.empty())
        std::memcpy(buffer.data(), input.data(), input.size());
    IoRequest request;
    request.major = internal ? IrpMajor::InternalDeviceControl : IrpMajor::DeviceControl;
    request.ioControlCode = code;
    request.systemBuffer = buffer.data();
    request.inputLength = static_cast<std::uint32_t>(input.size());
    request.outputLength = static_cast<std::uint32_t>(output.size());
    const NTSTATUS status = IoCallDriverAndWait(device, request);
    // A warning (a name that did not fit, say) still hands back what the device wrote.
    if (!NT_ERROR(status)) {
        // The device's count is capped at the caller's space.
        const std::size_t given = std::min<std::size_t>(request.information, output.size());
        if (given != 0)
            std::memcpy(output.data(), buffer.data(), given);
        if (returned != nullptr)
            *returned = given;
    }
    return status;
}

} // namespace zxp::kernel
