/*
 * Builds a MAPI library out of plain functions and reports which entry points it lacks.
 * hostLibrary stores the application in a global and fills a map from export name to function
 * pointer; logonEx later reads that global to make a session. The message helpers check their
 * pointers and pass the work to MapiMessage or MapiSession. Buffers come from the C heap, with
 * linked blocks recorded in a shared map until their root is freed. One mutex guards both globals,
 * and hostLibrary must run before a logon can succeed.
 */
#include "mail/host/mapi/MapiEntryPoints.h"

#include "base/HexDigits.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace zxp::mail::mapi {
namespace {

// The host's one session: MAPILogonEx shares it, as an extension's logon shares Outlook's.
std::mutex g_lock;
// Set by hostLibrary without taking a reference, so the application must outlive its use here;
// each session made from it takes its own.
om::HostApplication* g_application = nullptr;
std::unordered_map<void*, std::vector<void*>> g_more; // MAPIAllocateMore blocks by their link

HRESULT initialize()
{
    return S_OK;
}

void uninitialize() {}

HRESULT logonEx(std::uint32_t, MapiSession** session)
{
    if (session == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    std::lock_guard lock(g_lock);
    if (g_application == nullptr)
        return MAPI_E_CALL_FAILED;
    *session = new MapiSession(g_application);
    return S_OK;
}

// A size of 0 still allocates one byte, so a null result means only that memory ran out. The block
// comes back zeroed.
HRESULT allocateBuffer(std::uint32_t size, void** buffer)
{
    if (buffer == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *buffer = std::calloc(1, size == 0 ? 1 : size);
    return *buffer != nullptr ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
}

HRESULT allocateMore(std::uint32_t size, void* link, void** buffer)
{
    if (link == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    // allocateBuffer takes the lock nowhere, so the mutex is held just for the map update. A
    // failed allocation leaves no entry under the link.
    const HRESULT made = allocateBuffer(size, buffer);
    if (made == S_OK) {
        std::lock_guard lock(g_lock);
        g_more[link].push_back(*buffer);
    }
    return made;
}

HRESULT freeBuffer(void* buffer)
{
    if (buffer == nullptr)
        return S_OK;
    // The list is moved out and its entry erased under the lock, then freed outside it. A later
    // block at the same address thus starts with no linked blocks. The lookup goes one level deep,
    // so blocks must be linked to the root buffer.
    std::vector<void*> linked;
    {
        std::lock_guard lock(g_lock);
        if (const auto it = g_more.find(buffer); it != g_more.end()) {
            linked = std::move(it->second);
            g_more.erase(it);
        }
    }
    for (void* p : linked)
        std::free(p);
    std::free(buffer);
    return S_OK;
}

HRESULT getOneProp(MapiMessage* message, std::uint32_t tag, SPropValue* value)
{
    if (message == nullptr || value == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    std::vector<SPropValue> values;
    (void)message->GetProps({tag}, values);
    // GetProps gives one value for each tag asked, so front() exists even when the property does
    // not; an absent one is told by its PT_ERROR type.
    if (propType(values.front().ulPropTag) == PT_ERROR)
        return MAPI_E_NOT_FOUND;
    *value = std::move(values.front());
    return S_OK;
}

HRESULT setOneProp(MapiMessage* message, const SPropValue* value)
{
    if (message == nullptr || value == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    return message->SetProps({*value});
}

HRESULT queryAllRows(MapiSession* session, const std::vector<std::uint8_t>* folderId,
                     std::vector<std::vector<std::uint8_t>>* rows)
{
    if (session == nullptr || folderId == nullptr || rows == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    return session->GetContents(*folderId, *rows);
}

void freeRows(void*) {}

void hexFromBin(const std::uint8_t* bytes, int count, char* text)
{
    for (int i = 0; i < count; ++i) {
        text[2 * i] = hexDigitChar(bytes[i] >> 4, true);
        text[2 * i + 1] = hexDigitChar(bytes[i], true);
    }
    // A zero or negative count skips the loop and writes just the terminator at text[0]; a count
    // of 3 puts it at text[6].
    text[2 * (count < 0 ? 0 : count)] = '\0';
}

std::uint32_t ulRelease(om::IUnknown* object)
{
    return object != nullptr ? object->Release() : 0;
}

HRESULT rtfSync(MapiMessage* message, std::uint32_t flags, bool* updated)
{
    if (message == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    return message->Sync(flags, updated);
}

HRESULT wrapCompressedRtfStream(IStream* stream, std::uint32_t, IStream** out)
{
    if (stream == nullptr || out == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    stream->AddRef();
    *out = stream;
    return S_OK;
}

// The advise-sink helpers: the host delivers notifications on its own thread, so a sink needs no
// wrapping for another thread and there is nothing to dispatch by hand.
HRESULT allocAdviseSink(void*, void*, void** sink)
{
    if (sink == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *sink = nullptr;
    return MAPI_E_NO_SUPPORT;
}

HRESULT thisThreadAdviseSink(void* sink, void** out)
{
    if (out == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *out = sink;
    return S_OK;
}

HRESULT dispatchNotifications(std::uint32_t)
{
    return S_OK;
}

// Erases the function's type for the export map. A caller must cast back to the matching Fn type
// in the header before calling.
template <typename Fn> void* entry(Fn fn)
{
    return reinterpret_cast<void*>(fn);
}

} // namespace

MapiLibrary MapiLibrary::hostLibrary(om::HostApplication* application)
{
    {
        std::lock_guard lock(g_lock);
        g_application = application;
    }
    MapiLibrary lib;
    lib.m_exports = {
        {"MAPILogonEx", entry(&logonEx)},
        {"MAPIFreeBuffer", entry(&freeBuffer)},
        {"MAPIInitialize", entry(&initialize)},
        {"MAPIUninitialize", entry(&uninitialize)},
        {"MAPIAllocateBuffer", entry(&allocateBuffer)},
        {"HrGetOneProp@12", entry(&getOneProp)},
        {"HrQueryAllRows@24", entry(&queryAllRows)},
        {"FreePadrlist@4", entry(&freeRows)},
        {"FreeProws@4", entry(&freeRows)},
        {"MAPIAllocateMore", entry(&allocateMore)},
        {"HrAllocAdviseSink@12", entry(&allocAdviseSink)},
        {"HexFromBin@12", entry(&hexFromBin)},
        {"UlRelease@4", entry(&ulRelease)},
        {"RTFSync", entry(&rtfSync)},
        {"HrThisThreadAdviseSink@8", entry(&thisThreadAdviseSink)},
        {"HrDispatchNotifications@4", entry(&dispatchNotifications)},
        {"WrapCompressedRTFStream", entry(&wrapCompressedRtfStream)},
        {"HrSetOneProp@8", entry(&setOneProp)},
    };
    return lib;
}

MapiLibrary MapiLibrary::without(std::string_view name) const
{
    MapiLibrary copy = *this;
    // The map's transparent comparison lets find take a string_view; erasing by iterator avoids
    // building a string key. An unknown name gives an unchanged copy.
    if (const auto it = copy.m_exports.find(name); it != copy.m_exports.end())
        copy.m_exports.erase(it);
    return copy;
}

void* MapiLibrary::find(std::string_view name) const
{
    const auto it = m_exports.find(name);
    return it != m_exports.end() ? it->second : nullptr;
}

std::uint32_t bindMapi(const MapiLibrary* library, std::uint32_t profileMapi, bool& bound)
{
    bound = false;
    if (profileMapi == 0 || library == nullptr)
        return 0;
    // Lookups go through the whole table rather than stopping at the first gap, so the word names
    // each missing function. Without RTFSync and HexFromBin@12 it is 0x2000 | 0x800 = 0x2800, and
    // bound stays false.
    std::uint32_t missing = 0;
    for (const MapiEntryPoint& e : kMapiEntryPoints) {
        if (library->find(e.name) == nullptr)
            missing |= e.missingBit;
    }
    bound = missing == 0;
    return missing;
}

} // namespace zxp::mail::mapi
