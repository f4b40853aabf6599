/*
 * Forwards each virtual-disk call through a function pointer looked up in a library loaded at run
 * time. Every wrapper first goes through bound(), which loads the library on the first call, then
 * tests its own pointer and passes the library's result back unchanged. One process-wide record
 * holds the path, the handle and the pointers. Setting another path empties that record, so the
 * next call binds afresh.
 */
#include "media/drive-detector/core/VirtualDiskCalls.h"

#include <mutex>

#include <dlfcn.h>

#include "platform/Environment.h"

namespace zxp::rdd {

namespace {

// The lock covers binding and replacing. It is released before a wrapper calls into the library,
// so the calls themselves are not serialised here.
struct Library
{
    std::mutex lock;
    std::filesystem::path path;
    bool tried = false;
    void* handle = nullptr;
    decltype(&ZXPVDAPI_GetVirtualDiskInformation) information = nullptr;
    decltype(&ZXPVDAPI_MountVirtualDisk) mount = nullptr;
    decltype(&ZXPVDAPI_EnumerateVirtualDisks) enumerate = nullptr;
    decltype(&ZXPVDAPI_DismountVirtualDisk) dismount = nullptr;
    decltype(&ZXPVDAPI_SetVirtualDiskPassword) setPassword = nullptr;
};

Library& library()
{
    static Library l;
    return l;
}

// Binds the calls once; a failed load is tried again only after the place changes.
Library& bound()
{
    Library& l = library();
    std::lock_guard guard(l.lock);
    if (l.tried)
        return l;
    // Set before the load is attempted, so an absent library costs one dlopen and later calls
    // report kLibraryMissing without searching again.
    l.tried = true;
    const std::filesystem::path path =
        l.path.empty() ? platform::placePath(platform::Place::InstallDir) / "libzxpvdapi.so" : l.path;
    l.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (l.handle == nullptr)
        return l;
    // dlsym yields null for a name the library lacks. Only the wrapper of that name then fails,
    // and the others keep working.
    l.information = reinterpret_cast<decltype(l.information)>(::dlsym(l.handle, "ZXPVDAPI_GetVirtualDiskInformation"));
    l.mount = reinterpret_cast<decltype(l.mount)>(::dlsym(l.handle, "ZXPVDAPI_MountVirtualDisk"));
    l.enumerate = reinterpret_cast<decltype(l.enumerate)>(::dlsym(l.handle, "ZXPVDAPI_EnumerateVirtualDisks"));
    l.dismount = reinterpret_cast<decltype(l.dismount)>(::dlsym(l.handle, "ZXPVDAPI_DismountVirtualDisk"));
    l.setPassword = reinterpret_cast<decltype(l.setPassword)>(::dlsym(l.handle, "ZXPVDAPI_SetVirtualDiskPassword"));
    return l;
}

} // namespace

void setVirtualDiskLibraryPath(const std::filesystem::path& path)
{
    Library& l = library();
    std::lock_guard guard(l.lock);
    if (l.handle != nullptr)
        ::dlclose(l.handle);
    // These pointers lead into the library just closed, so all of them must go with the handle. A
    // call added to the record has to be cleared here too.
    l.handle = nullptr;
    l.information = nullptr;
    l.mount = nullptr;
    l.enumerate = nullptr;
    l.dismount = nullptr;
    l.setPassword = nullptr;
    l.tried = false;
    l.path = path;
}

std::uint32_t VdGetInformation(const char16_t* containerPath, VirtualDiskInfo& info)
{
    // Cleared before the library test, so a caller that gets kLibraryMissing sees zeros and not an
    // earlier container's data.
    info = VirtualDiskInfo{};
    Library& l = bound();
    if (l.information == nullptr)
        return kLibraryMissing;
    return l.information(containerPath, 0, &info);
}

std::uint32_t VdMount(std::uint32_t flags, const void* container, char16_t* mountPoint, const std::uint8_t* digest)
{
    Library& l = bound();
    if (l.mount == nullptr)
        return kLibraryMissing;
    return l.mount(flags, container, mountPoint, digest);
}

std::uint32_t VdEnumerate(std::uint32_t flags, ZXPVDAPI_ENUM_CALLBACK callback, void* context)
{
    Library& l = bound();
    if (l.enumerate == nullptr)
        return kLibraryMissing;
    return l.enumerate(flags, callback, context);
}

std::uint32_t VdDismount(const void* container, bool force)
{
    Library& l = bound();
    if (l.dismount == nullptr)
        return kLibraryMissing;
    return l.dismount(container, force ? 1 : 0);
}

std::uint32_t VdSetVirtualDiskPassword(const void* container, const std::uint8_t* digest, bool enable,
                                       std::uint32_t attemptLimit)
{
    Library& l = bound();
    if (l.setPassword == nullptr)
        return kLibraryMissing;
    return l.setPassword(container, digest, enable ? 1 : 0, attemptLimit);
}

} // namespace zxp::rdd
