#pragma once
// MAPI's library as the extension binds it: eighteen entry points looked up by their export names,
// each missing one setting its bit in the missing-functions word. The host's own library has all of
// them; a test host may leave some out, so the binding keeps its meaning.
#include "mail/host/mapi/MapiMessage.h"

#include <map>
#include <string>
#include <string_view>

namespace zxp::mail::mapi {

struct MapiEntryPoint
{
    std::string_view name;
    std::uint32_t missingBit;
};

inline constexpr MapiEntryPoint kMapiEntryPoints[] = {
    {"MAPILogonEx", 0x1},
    {"MAPIFreeBuffer", 0x2},
    {"MAPIInitialize", 0x4},
    {"MAPIUninitialize", 0x8},
    {"MAPIAllocateBuffer", 0x10},
    {"HrGetOneProp@12", 0x20},
    {"HrQueryAllRows@24", 0x40},
    {"FreePadrlist@4", 0x80},
    {"FreeProws@4", 0x100},
    {"MAPIAllocateMore", 0x200},
    {"HrAllocAdviseSink@12", 0x400},
    {"HexFromBin@12", 0x800},
    {"UlRelease@4", 0x1000},
    {"RTFSync", 0x2000},
    {"HrThisThreadAdviseSink@8", 0x4000},
    {"HrDispatchNotifications@4", 0x8000},
    {"WrapCompressedRTFStream", 0x10000},
    {"HrSetOneProp@8", 0x20000},
};

// The entry points' types in this host (the extension casts what it looks up to these).
using MAPIInitializeFn = HRESULT (*)();
using MAPIUninitializeFn = void (*)();
// Logs on to the host's default store (the session the host has open); flags are kept for callers.
using MAPILogonExFn = HRESULT (*)(std::uint32_t flags, MapiSession** session);
using MAPIAllocateBufferFn = HRESULT (*)(std::uint32_t size, void** buffer);
// A block freed together with `link`.
using MAPIAllocateMoreFn = HRESULT (*)(std::uint32_t size, void* link, void** buffer);
using MAPIFreeBufferFn = HRESULT (*)(void* buffer);
using HrGetOnePropFn = HRESULT (*)(MapiMessage* message, std::uint32_t tag, SPropValue* value);
using HrSetOnePropFn = HRESULT (*)(MapiMessage* message, const SPropValue* value);
// The entry ids of a folder's contents table.
using HrQueryAllRowsFn = HRESULT (*)(MapiSession* session, const std::vector<std::uint8_t>* folderId,
                                     std::vector<std::vector<std::uint8_t>>* rows);
using FreeRowsFn = void (*)(void* rows); // FreePadrlist, FreeProws: nothing to free here
using HexFromBinFn = void (*)(const std::uint8_t* bytes, int count, char* text); // 2·count + 1 chars
using UlReleaseFn = std::uint32_t (*)(om::IUnknown* object);
using RTFSyncFn = HRESULT (*)(MapiMessage* message, std::uint32_t flags, bool* updated);
// The body snapshot is opaque: the stream is handed back as it is.
using WrapCompressedRTFStreamFn = HRESULT (*)(IStream* stream, std::uint32_t flags, IStream** out);

class MapiLibrary
{
public:
    // The host's library over this application (its session is what MAPILogonEx gives).
    static MapiLibrary hostLibrary(om::HostApplication* application);
    // The same library without one export (a test host).
    MapiLibrary without(std::string_view name) const;
    void* find(std::string_view name) const;

private:
    std::map<std::string, void*, std::less<>> m_exports;
};

// What binding the library gives: 0 when all eighteen were found; otherwise the bits of the missing
// ones. With the profile's MAPI entry at 0 nothing is bound and the word stays 0 (`bound` false).
std::uint32_t bindMapi(const MapiLibrary* library, std::uint32_t profileMapi, bool& bound);

} // namespace zxp::mail::mapi
