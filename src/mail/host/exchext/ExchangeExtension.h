#pragma once
// The extension facade: the interfaces an extension written for the Exchange client extension model
// implements and the host's callback it is given. The host calls the library's ExchEntryPoint once
// for every context it opens, Installs the object it gets and asks it for the interfaces it needs.
#include "mail/host/mapi/MapiMessage.h"

namespace zxp::mail::exchext {

using om::Guid;
using om::makeGuid;

inline constexpr Guid IID_IExchExtCallback = makeGuid(0x00020D10, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID_IExchExt = makeGuid(0x00020D11, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID_IExchExtCommands = makeGuid(0x00020D12, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID_IExchExtUserEvents = makeGuid(0x00020D13, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID_IExchExtMessageEvents = makeGuid(0x00020D15, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID_IExchExtAttachedFileEvents = makeGuid(0x00020D16, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID_IExchExtPropertySheets = makeGuid(0x00020D17, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);

// The contexts the host opens.
inline constexpr std::uint32_t EECONTEXT_VIEWER = 2;
inline constexpr std::uint32_t EECONTEXT_SENDNOTEMESSAGE = 6;
inline constexpr std::uint32_t EECONTEXT_READNOTEMESSAGE = 7;
inline constexpr std::uint32_t EECONTEXT_PROPERTYSHEETS = 12;

// Install's flags: the context is opened for a modal window, or anew for an existing message.
inline constexpr std::uint32_t EE_MODAL = 0x1;

// GetVersion's flags and answers.
inline constexpr std::uint32_t EECBGV_GETBUILDVERSION = 0x1;
inline constexpr std::uint32_t EECBGV_GETACTUALVERSION = 0x2;
inline constexpr std::uint32_t EECBGV_GETVIRTUALVERSION = 0x4;
inline constexpr std::uint32_t EECBGV_BUILDVERSION_MAJOR = 0x000D0000;

// OnWriteComplete's and OnSubmitComplete's flag for an error the host met.
inline constexpr std::uint32_t EEME_FAILED = 0x1;
inline constexpr std::uint32_t EEME_COMPLETE_FAILED = 0x2;

struct IExchExtCallback : om::IUnknown
{
    // EECBGV_GETBUILDVERSION: 0x000D0000 | the build (the third part of the host's Version, e.g.
    // 8217 of "11.0.8217.0"); EECBGV_GETACTUALVERSION and EECBGV_GETVIRTUALVERSION: major << 24 |
    // minor << 16 | build.
    virtual HRESULT GetVersion(std::uint32_t* version, std::uint32_t flags) = 0;
    // The context's window handle; 0 for a headless host.
    virtual HRESULT GetWindow(std::uintptr_t* window) = 0;
    virtual HRESULT GetSession(mapi::MapiSession** session) = 0;
    // The context's message (compose and read contexts); MAPI_E_NOT_FOUND elsewhere.
    virtual HRESULT GetObject(mapi::MapiMessage** message) = 0;
};

struct IExchExt : om::IUnknown
{
    // S_OK to stay installed in the context; S_FALSE to decline.
    virtual HRESULT Install(IExchExtCallback* callback, std::uint32_t context, std::uint32_t flags) = 0;
};

struct IExchExtMessageEvents : om::IUnknown
{
    // S_FALSE lets the host do its own work; S_OK says the extension did it; an error stops it.
    virtual HRESULT OnRead(IExchExtCallback* callback) = 0;
    virtual HRESULT OnReadComplete(IExchExtCallback* callback, std::uint32_t flags) = 0;
    virtual HRESULT OnWrite(IExchExtCallback* callback) = 0;
    // E_ABORT stops the write (and with it a send).
    virtual HRESULT OnWriteComplete(IExchExtCallback* callback, std::uint32_t flags) = 0;
    virtual HRESULT OnCheckNames(IExchExtCallback* callback) = 0;
    virtual HRESULT OnCheckNamesComplete(IExchExtCallback* callback, std::uint32_t flags) = 0;
    // E_ABORT stops the send.
    virtual HRESULT OnSubmit(IExchExtCallback* callback) = 0;
    virtual HRESULT OnSubmitComplete(IExchExtCallback* callback, std::uint32_t flags) = 0;
};

// The library's one way in: a new root object for the next context.
using ExchEntryPointFn = IExchExt* (*)();

} // namespace zxp::mail::exchext
