// A test add-in as the host loads add-ins: a class factory behind DllGetClassObject, the connection
// interface, an ItemSend sink. It writes each call to the file ZXP_TEST_ADDIN_LOG names; with
// ZXP_TEST_ADDIN_MODE=cancel it cancels every send, otherwise it marks the subject, and armours the
// body of an item whose EncryptOnSend mark is set. DllRegisterServer writes its class entries.
#include "mail/host/exchext/ExchangeExtension.h"
#include "mail/host/om/ObjectModel.h"
#include "platform/registry/RegistryKey.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace zxp::mail;
using namespace zxp::mail::om;

// The registry functions below spell this same class id as text,
// {5A1E0001-1234-4321-8000-001122334455}: the bytes 0x80, 0x00 become the group 8000 and the last
// six bytes the final group. Change all three together, or the registered class will not be the
// one DllGetClassObject answers for.
constexpr Guid kClsid = makeGuid(0x5A1E0001, 0x1234, 0x4321, 0x80, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55);

// Opens, appends and closes on each call, so every line is in the file before the calling method
// goes on, and lines from several runs collect in order. Without the variable nothing is written.
void log(const std::string& line)
{
    if (const char* path = std::getenv("ZXP_TEST_ADDIN_LOG")) {
        if (std::FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }
}

// Two roles in one object: the host reaches the connection interface through QueryInterface, while
// the event sink is passed directly, as a pointer, in OnConnection. QueryInterface does not offer
// the sink.
class Addin final : public RefCounted<IDTExtensibility2>, public ApplicationEvents
{
public:
    HRESULT QueryInterface(const Guid& iid, void** out) override
    {
        if (iid != IID_IUnknown && iid != IID_IDTExtensibility2)
            return E_NOINTERFACE;
        // The caller receives its own reference; a refused interface returns earlier and leaves
        // both the count and *out untouched.
        AddRef();
        *out = static_cast<IDTExtensibility2*>(this);
        return S_OK;
    }
    // Keeps a counted reference to the application until OnDisconnection and reports the outcome
    // of subscribing as its own result. The cookie identifies the subscription when it is ended.
    HRESULT OnConnection(_Application* application, ext_ConnectMode mode, IUnknown*) override
    {
        log("OnConnection " + std::to_string(mode));
        m_app = application;
        m_app->AddRef();
        return m_app->AdviseApplicationEvents(this, &m_cookie);
    }
    HRESULT OnAddInsUpdate() override { return S_OK; }
    HRESULT OnStartupComplete() override
    {
        log("OnStartupComplete");
        return S_OK;
    }
    HRESULT OnBeginShutdown() override
    {
        log("OnBeginShutdown");
        return S_OK;
    }
    // Undoes OnConnection in reverse: the subscription ends while the application pointer is still
    // held, and then the reference is given up. It dereferences m_app unchecked, so it must follow
    // an OnConnection.
    HRESULT OnDisconnection(ext_DisconnectMode mode) override
    {
        log("OnDisconnection " + std::to_string(mode));
        (void)m_app->UnadviseApplicationEvents(m_cookie);
        m_app->Release();
        m_app = nullptr;
        return S_OK;
    }
    void ItemSend(_MailItem* item, bool& cancel) override
    {
        log("ItemSend");
        const char* mode = std::getenv("ZXP_TEST_ADDIN_MODE");
        // Cancelling returns before any edit, so the item keeps its subject and body. In the other
        // case a subject "Hi" becomes "[checked] Hi".
        if (mode != nullptr && std::string(mode) == "cancel") {
            cancel = true;
            return;
        }
        (void)item->put_Subject(u"[checked] " + item->Subject());
        PropertyData mark;
        // An item without the property, or with a value other than true, keeps its body as it was.
        // The marker lines go around the existing body, which is read at this point.
        if (item->GetUserProperty(u"EncryptOnSend", mark) == S_OK && mark == PropertyData{true})
            (void)item->put_Body(u"-----BEGIN TEST ARMOUR-----\r\n" + item->Body() + u"-----END TEST ARMOUR-----\r\n");
    }

private:
    _Application* m_app = nullptr;
    std::uint32_t m_cookie = 0;
};

class Factory final : public RefCounted<IClassFactory>
{
public:
    HRESULT QueryInterface(const Guid& iid, void** out) override
    {
        if (iid != IID_IUnknown && iid != IID_IClassFactory)
            return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    // Aggregation is refused. Otherwise QueryInterface takes the caller's reference and the
    // Release drops the one held since construction, so a refused iid leaves no object behind and
    // a granted one leaves the caller as sole owner.
    HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** out) override
    {
        if (outer != nullptr)
            return E_NOINTERFACE;
        auto* addin = new Addin();
        const HRESULT result = addin->QueryInterface(iid, out);
        addin->Release();
        return result;
    }
    // Accepts the request without keeping a lock count.
    HRESULT LockServer(bool) override { return S_OK; }
};

// Asks the dynamic loader which library contains the address of log(), which gives the path this
// very file was loaded from. The result is empty when the loader names none.
std::string selfPath()
{
    Dl_info info{};
    ::dladdr(reinterpret_cast<void*>(&log), &info);
    return info.dli_fname != nullptr ? info.dli_fname : "";
}

} // namespace

// Answers for the one class id and hands out a new factory each time, with the same reference
// handling as CreateInstance.
extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const Guid& clsid, const Guid& iid,
                                                                            void** out)
{
    if (clsid != kClsid)
        return E_NOINTERFACE;
    auto* factory = new Factory();
    const HRESULT result = factory->QueryInterface(iid, out);
    factory->Release();
    return result;
}

// Writes two links under the current user: the name Zxp.TestAddin to the class id, and the class
// id to this library's path. The chain of conditions stops at the first failure, and entries
// written before it stay in place.
extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer()
{
    using zxp::platform::RegistryKey;
    const std::u16string clsid = u"{5A1E0001-1234-4321-8000-001122334455}";
    RegistryKey prog, server;
    const std::string path = selfPath();
    if (prog.create(zxp::win::HKEY_CURRENT_USER, u"Software\\Classes\\Zxp.TestAddin\\CLSID") != 0 ||
        prog.writeString(u"", clsid) != 0 ||
        server.create(zxp::win::HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\" + clsid + u"\\InprocServer32") != 0 ||
        server.writeString(u"", std::u16string(path.begin(), path.end())) != 0)
        return MAPI_E_CALL_FAILED;
    return S_OK;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer()
{
    zxp::platform::RegistryKey classes;
    // A Classes key that cannot be opened counts as nothing to remove. The results of the
    // deletions are ignored too, so calling this twice, or without registering first, still
    // returns S_OK.
    if (classes.open(zxp::win::HKEY_CURRENT_USER, u"Software\\Classes", zxp::win::KEY_READ | zxp::win::KEY_WRITE) != 0)
        return S_OK;
    (void)classes.deleteTree(u"Zxp.TestAddin");
    (void)classes.deleteTree(u"CLSID\\{5A1E0001-1234-4321-8000-001122334455}");
    return S_OK;
}

// The same library as an extension: ExchEntryPoint gives a root that installs in compose contexts
// and armours the body in OnWriteComplete (or refuses the send in OnSubmit when asked to cancel).
namespace {

using namespace zxp::mail::exchext;
using zxp::mail::mapi::MapiMessage;
using zxp::mail::mapi::SPropValue;

// Both bases have their own AddRef and Release, so the overrides below send both to the single
// counter in RefCounted. QueryInterface must cast to the base that was asked for, because the two
// interface pointers may differ.
class Extension final : public RefCounted<IExchExt>, public IExchExtMessageEvents
{
public:
    HRESULT QueryInterface(const Guid& iid, void** out) override
    {
        if (iid == IID_IUnknown || iid == IID_IExchExt) {
            RefCounted<IExchExt>::AddRef();
            *out = static_cast<IExchExt*>(this);
            return S_OK;
        }
        if (iid == IID_IExchExtMessageEvents) {
            RefCounted<IExchExt>::AddRef();
            *out = static_cast<IExchExtMessageEvents*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    std::uint32_t AddRef() override { return RefCounted<IExchExt>::AddRef(); }
    std::uint32_t Release() override { return RefCounted<IExchExt>::Release(); }

    // S_OK keeps the extension for the send-note context and S_FALSE declines every other one, but
    // each offer is logged first. A version of 0x10 is written as 00000010, and it stays zero if
    // GetVersion does not set it. The longest line is 27 characters, well within the buffer.
    HRESULT Install(IExchExtCallback* callback, std::uint32_t context, std::uint32_t) override
    {
        std::uint32_t version = 0;
        callback->GetVersion(&version, EECBGV_GETBUILDVERSION);
        char text[64];
        std::snprintf(text, sizeof text, "Install %u %08X", context, version);
        log(text);
        return context == EECONTEXT_SENDNOTEMESSAGE ? S_OK : S_FALSE;
    }
    HRESULT OnRead(IExchExtCallback*) override { return S_FALSE; }
    HRESULT OnReadComplete(IExchExtCallback*, std::uint32_t) override { return S_FALSE; }
    HRESULT OnWrite(IExchExtCallback*) override
    {
        log("OnWrite");
        return S_FALSE;
    }
    // S_FALSE lets the host carry on, and E_ABORT reports that the message could not be fetched or
    // changed.
    HRESULT OnWriteComplete(IExchExtCallback* callback, std::uint32_t) override
    {
        log("OnWriteComplete");
        MapiMessage* message = nullptr;
        if (callback->GetObject(&message) != S_OK)
            return E_ABORT;
        std::vector<SPropValue> props;
        (void)message->GetProps({PR_BODY_W}, props);
        // A value that is not a string, such as an error in place of the property, is treated as
        // an empty body, so the message then holds just the marker line.
        std::string body =
            std::holds_alternative<std::string>(props[0].value) ? std::get<std::string>(props[0].value) : std::string();
        // The result is kept in a variable so that the message reference is released whether or
        // not the change succeeded.
        const HRESULT set = message->SetProps({{PR_BODY_W, "EXTENSION ARMOUR\r\n" + body}});
        message->Release();
        return set == S_OK ? S_FALSE : E_ABORT;
    }
    HRESULT OnCheckNames(IExchExtCallback*) override { return S_FALSE; }
    HRESULT OnCheckNamesComplete(IExchExtCallback*, std::uint32_t) override { return S_FALSE; }
    // Reads the same mode variable as the add-in's ItemSend, so one setting makes either kind of
    // plug-in stop a send.
    HRESULT OnSubmit(IExchExtCallback*) override
    {
        log("OnSubmit");
        const char* mode = std::getenv("ZXP_TEST_ADDIN_MODE");
        return mode != nullptr && std::string(mode) == "cancel" ? E_ABORT : S_FALSE;
    }
    HRESULT OnSubmitComplete(IExchExtCallback*, std::uint32_t flags) override
    {
        log("OnSubmitComplete " + std::to_string(flags));
        return S_FALSE;
    }
};

} // namespace

// Unlike DllGetClassObject there is no factory or interface query: the caller takes over the new
// object's first reference and must release it.
extern "C" __attribute__((visibility("default"))) IExchExt* ExchEntryPoint()
{
    return new Extension();
}
