// The named-object calls of the launchers, in a file of their own: the named-object and registry
// headers of the platform layer cannot meet in one translation unit.
#include "frontend-api/Launchers.h"

#include "platform/named/NamedObjects.h"

#include <string>

namespace zxp::feapi {

namespace {

bool deniedAsExisting()
{
    const win::LSTATUS e = win::GetLastError();
    return e == win::ERROR_ACCESS_DENIED || e == win::ERROR_ALREADY_EXISTS;
}

} // namespace

bool namedMutexExists(std::u16string_view name)
{
    const std::u16string n(name);
    if (win::HANDLE h = win::OpenMutexW(0, FALSE, n.c_str()); h != nullptr) {
        win::CloseHandle(h);
        return false;
    }
    return deniedAsExisting();
}

bool namedSemaphoreExists(std::u16string_view name)
{
    const std::u16string n(name);
    if (win::HANDLE h = win::OpenSemaphoreW(0, FALSE, n.c_str()); h != nullptr) {
        win::CloseHandle(h);
        return false;
    }
    return deniedAsExisting();
}

void* createNamedMutex(std::u16string_view name, bool& alreadyExisted)
{
    const std::u16string n(name);
    win::HANDLE h = win::CreateMutexW(nullptr, FALSE, n.c_str());
    alreadyExisted = h != nullptr && win::GetLastError() == win::ERROR_ALREADY_EXISTS;
    return h;
}

void* createNamedSemaphore(std::u16string_view name, std::int32_t initial, std::int32_t maximum)
{
    const std::u16string n(name);
    return win::CreateSemaphoreW(nullptr, initial, maximum, n.c_str());
}

void closeNamedObject(void* handle)
{
    if (handle != nullptr)
        win::CloseHandle(handle);
}

} // namespace zxp::feapi
