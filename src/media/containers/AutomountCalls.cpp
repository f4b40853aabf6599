// The automount pass bound to the libraries it runs against in the program.
#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/ZxpFEApi.h"
#include "media/containers/Automount.h"

namespace zxp::vdman {

// Each lambda turns the references of the pass into the pointers the library calls take and hands
// the result code back unchanged, so 0 keeps meaning success. Every member must be set here,
// because calling an empty std::function throws std::bad_function_call.
AutomountCalls realAutomountCalls()
{
    AutomountCalls calls;
    calls.loggedInToken = [](std::uint32_t& serial, bool& loggedIn) {
        // BOOL is an integer type, so the call needs a local of its own; starting at 0 makes the
        // flag read as not logged in if the call leaves it untouched.
        BOOL in = 0;
        const std::uint32_t result = ZxpFEApi_GetLoggedInToken(&serial, &in);
        loggedIn = in != 0;
        return result;
    };
    calls.enumerate = [](std::uint32_t flags, ZXPVDAPI_ENUM_CALLBACK callback, void* context) {
        return ZXPVDAPI_EnumerateVirtualDisks(flags, callback, context);
    };
    calls.mountInformation = [](const VirtualDiskEnumRecord& record, VirtualDiskMountSettings& settings) {
        return ZXPVDAPI_GetMountInformation(&record, &settings);
    };
    calls.information = [](const VirtualDiskEnumRecord& record, VirtualDiskInfo& info) {
        return ZXPVDAPI_GetVirtualDiskInformation(&record, 0, &info);
    };
    calls.findKey = [](std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId) {
        // The pass needs only the result code, so the last argument is null.
        return Zxp_FindEncryptionKey(serial, keyId, keySubId, nullptr);
    };
    calls.mount = [](std::uint32_t flags, const VirtualDiskEnumRecord& record, char16_t* mountPoint,
                     const std::uint8_t* digest) {
        return ZXPVDAPI_MountVirtualDisk(flags, &record, mountPoint, digest);
    };
    calls.dismount = [](const VirtualDiskEnumRecord& record, std::uint32_t force) {
        return ZXPVDAPI_DismountVirtualDisk(&record, force);
    };
    return calls;
}

} // namespace zxp::vdman
