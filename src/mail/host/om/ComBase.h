#pragma once
// The small interface base the mail host and its plug-ins share in place of COM: interfaces found by
// their ids through QueryInterface, lifetimes by reference counts. Plug-ins are built with the same
// compiler and standard library as the host, so interfaces are plain C++ classes with virtual calls.
#include "mail/host/MapiCodes.h"
#include "mail/host/PropertyHeader.h"

#include <atomic>
#include <cstdint>
#include <utility>

namespace zxp::mail::om {

using Guid = PropertySetId; // stored form: the first three fields little-endian

constexpr Guid makeGuid(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3, std::uint8_t a, std::uint8_t b,
                        std::uint8_t c, std::uint8_t d, std::uint8_t e, std::uint8_t f, std::uint8_t g, std::uint8_t h)
{
    return {static_cast<std::uint8_t>(d1),
            static_cast<std::uint8_t>(d1 >> 8),
            static_cast<std::uint8_t>(d1 >> 16),
            static_cast<std::uint8_t>(d1 >> 24),
            static_cast<std::uint8_t>(d2),
            static_cast<std::uint8_t>(d2 >> 8),
            static_cast<std::uint8_t>(d3),
            static_cast<std::uint8_t>(d3 >> 8),
            a,
            b,
            c,
            d,
            e,
            f,
            g,
            h};
}

inline constexpr Guid IID_IUnknown = makeGuid(0x00000000, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID_IClassFactory = makeGuid(0x00000001, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);

struct IUnknown
{
    virtual HRESULT QueryInterface(const Guid& iid, void** out) = 0;
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

struct IClassFactory : IUnknown
{
    virtual HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** out) = 0;
    virtual HRESULT LockServer(bool lock) = 0;
};

// A plug-in library's one way in: the class object of `clsid` asked for as `iid`.
using DllGetClassObjectFn = HRESULT (*)(const Guid& clsid, const Guid& iid, void** out);
using DllRegisterServerFn = HRESULT (*)();

// Reference counting for the host's own objects: the object deletes itself at the last Release.
template <typename Base> class RefCounted : public Base
{
public:
    std::uint32_t AddRef() override { return ++m_refs; }
    std::uint32_t Release() override
    {
        const std::uint32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    ~RefCounted() override = default;

private:
    std::atomic<std::uint32_t> m_refs{1};
};

// QueryInterface of an object that answers IUnknown only (and hands out itself for it).
template <typename T> HRESULT queryUnknownOnly(T* self, const Guid& iid, void** out)
{
    if (out == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (iid != IID_IUnknown)
        return E_NOINTERFACE;
    self->AddRef();
    *out = static_cast<IUnknown*>(self);
    return S_OK;
}

// An owning pointer to an interface: releases what it holds.
template <typename T> class ComPtr
{
public:
    ComPtr() = default;
    explicit ComPtr(T* adopted) : m_p(adopted) {}
    ComPtr(const ComPtr& other) : m_p(other.m_p)
    {
        if (m_p != nullptr)
            m_p->AddRef();
    }
    ComPtr& operator=(ComPtr other)
    {
        std::swap(m_p, other.m_p);
        return *this;
    }
    ~ComPtr()
    {
        if (m_p != nullptr)
            m_p->Release();
    }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    T** put()
    {
        *this = ComPtr();
        return &m_p;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }
    T* detach() { return std::exchange(m_p, nullptr); }

private:
    T* m_p = nullptr;
};

} // namespace zxp::mail::om
