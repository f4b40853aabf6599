/*
 * Passes requests to an inner device until a chosen write or flush, then answers them itself. The
 * die... methods set the trigger as plain fields, so call them before requests arrive from other
 * threads; both write triggers share one prefix length.
 */
#include "devices/kernel/testing/DyingDevice.h"

#include <algorithm>

namespace zxp::kernel::testing {

void DyingDevice::dieAtWrite(int n, std::uint32_t prefixSectors)
{
    // With 5 writes counted and n = 2 the target is 7, the second write from now.
    m_dieAtWrite = m_writes.load() + n;
    m_prefix = prefixSectors;
}

void DyingDevice::dieAtWriteCovering(std::uint64_t offset, std::uint32_t prefixSectors)
{
    m_dieCovering = offset;
    m_prefix = prefixSectors;
}

void DyingDevice::dieAtFlush(int n)
{
    m_dieAtFlush = m_flushes.load() + n;
}

NTSTATUS DyingDevice::dispatch(IoRequest& request)
{
    if (!m_dead.load()) {
        // Subtracting avoids overflow in offset + length: a write of 1024 bytes at 1024 covers
        // byte 1536, as 512 < 1024.
        const bool covering = request.major == IrpMajor::Write && request.byteOffset <= m_dieCovering &&
                              m_dieCovering - request.byteOffset < request.length;
        if (request.major == IrpMajor::Write && (++m_writes == m_dieAtWrite || covering)) {
            const std::uint32_t bytes = std::min(request.length, m_prefix * 512);
            if (bytes != 0) {
                // A separate request carries the prefix, so the original stays open and is
                // completed below with the dead answer.
                IoRequest part;
                part.major = IrpMajor::Write;
                part.byteOffset = request.byteOffset;
                part.length = bytes;
                part.mdl = request.mdl;
                part.userBuffer = request.userBuffer;
                IoCallDriverAndWait(m_inner, part);
            }
            m_dead = true;
        } else if (request.major == IrpMajor::Flush && ++m_flushes == m_dieAtFlush) {
            m_dead = true;
        } else {
            return m_inner.dispatch(request);
        }
    }
    if (request.major == IrpMajor::DeviceControl && m_options.deviceControlsAfterDeath)
        return m_inner.dispatch(request);
    IoCompleteRequest(request, m_options.deadAnswer);
    return m_options.deadAnswer;
}

} // namespace zxp::kernel::testing
