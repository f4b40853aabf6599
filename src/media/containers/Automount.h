#pragma once
// The automount pass at key-file login and logout: containers marked for it are mounted while a
// token is logged in (key containers whose key that token holds; password containers never) and
// unmounted once tokens exist but none is logged in. Silent: every failure skips that container.
#include <cstdint>
#include <functional>
#include <string>

#include "media/vdisk/zxpvdapi.h"

namespace zxp::vdman {

// The calls the pass makes, bound to the virtual-disk, front-end and token libraries in the
// program and to fakes in tests.
struct AutomountCalls
{
    // 0 and the serial and logged-in flag, or non-zero when there is no token at all.
    std::function<std::uint32_t(std::uint32_t& serial, bool& loggedIn)> loggedInToken;
    std::function<std::uint32_t(std::uint32_t flags, ZXPVDAPI_ENUM_CALLBACK callback, void* context)> enumerate;
    std::function<std::uint32_t(const VirtualDiskEnumRecord& record, VirtualDiskMountSettings& settings)>
        mountInformation;
    std::function<std::uint32_t(const VirtualDiskEnumRecord& record, VirtualDiskInfo& info)> information;
    std::function<std::uint32_t(std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId)> findKey;
    std::function<std::uint32_t(std::uint32_t flags, const VirtualDiskEnumRecord& record, char16_t* mountPoint,
                                const std::uint8_t* digest)>
        mount;
    std::function<std::uint32_t(const VirtualDiskEnumRecord& record, std::uint32_t force)> dismount;
};

void runAutomount(const AutomountCalls& calls);

// The calls bound to the real libraries.
AutomountCalls realAutomountCalls();

} // namespace zxp::vdman
