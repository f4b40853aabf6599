/*
 * The logged-in token is asked for once, then the enumeration drives the work: the callback gets
 * the Pass back from the record's context and handles one container per call. The serial in the
 * Pass picks the direction, non-zero to mount and 0 to dismount.
 */
#include "media/containers/Automount.h"

#include <cstring>

namespace zxp::vdman {

namespace {

constexpr std::uint32_t kProtectedByKey = 1;

struct Pass
{
    const AutomountCalls* calls;
    std::uint32_t serial; // 0: tokens exist, none logged in
};

void handle(const Pass& pass, const VirtualDiskEnumRecord& record)
{
    const AutomountCalls& calls = *pass.calls;
    VirtualDiskMountSettings settings{};
    if (record.valid == 0 || calls.mountInformation(record, settings) != 0)
        return;
    if (pass.serial != 0) {
        VirtualDiskInfo info{};
        // The order matters: info holds nothing usable until information has returned 0, and only
        // then can its key ids be looked up on the token.
        if (record.mounted != 0 || settings.automount == 0 || calls.information(record, info) != 0 ||
            info.protection != kProtectedByKey || calls.findKey(pass.serial, info.keyId, info.keySubId) != 0)
            return;
        char16_t mountPoint[ZXPVDAPI_TEXT];
        std::memcpy(mountPoint, info.preferredDrive, sizeof mountPoint);
        const std::uint8_t noPassword[20] = {};
        (void)calls.mount(0, record, mountPoint, noPassword);
        return;
    }
    // Either flag is enough, and forceUnmount alone also decides the force argument.
    if (record.mounted != 0 && (settings.autoUnmount != 0 || settings.forceUnmount != 0))
        (void)calls.dismount(record, settings.forceUnmount != 0 ? 1 : 0);
}

std::uint32_t callback(VirtualDiskEnumRecord* record)
{
    if (record != nullptr && record->context != nullptr)
        handle(*static_cast<const Pass*>(record->context), *record);
    return 0;
}

} // namespace

void runAutomount(const AutomountCalls& calls)
{
    std::uint32_t serial = 0;
    bool loggedIn = false;
    // With no token at all nothing is enumerated, so mounted containers stay as they are.
    if (calls.loggedInToken(serial, loggedIn) != 0)
        return;
    Pass pass{&calls, loggedIn ? serial : 0};
    (void)calls.enumerate(0, callback, &pass);
}

} // namespace zxp::vdman
